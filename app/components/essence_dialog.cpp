/*
 * Renders the modal warning for one job's incomplete packages from the application state reached
 * through the StateSignal context. It draws nothing while no essence dialog is open. Otherwise it
 * lists the gaps the job holds now and says how many further jobs wait with their own warnings.
 * The OK button leaves closing or moving to the next job to worker::essence_dialog_ok.
 */
#include "app/components/essence_dialog.hpp"

#include <fmt/format.h>

#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/context.hpp"

namespace vesk::essence_dialog {

ui::Node EssenceDialogModal() {
    auto state = ui::use_context<worker::StateSignal>();
    const AppState& s = state.read();
    if (!s.essence_dialog) return ui::empty();
    const state::EssenceDialog dialog = *s.essence_dialog;
    // The job's gaps as they are now; a job removed meanwhile shows none.
    std::vector<state::EssenceGapView> gaps;
    // Gaps are read from the live job at each render, so they follow any change to
    // job->essence_gaps; a missing job leaves the list empty but still shows the dialog.
    if (const Job* job = s.job(dialog.job_id)) gaps = job->essence_gaps;

    ui::Node modal = ui::el("div", "modal");
    modal.child(ui::el("div", "modal-title").add_text("Incomplete packages"));
    modal.child(ui::el("div", "modal-sub")
                    .add_text("These packages reference essence files that aren't in the dropped "
                              "folders. Renaming an incomplete package leaves it offline in Avid "
                              "— check for missing files before processing."));
    for (const auto& gap : gaps)
        modal.child(ui::el("div", "essence-gap")
                        .key_as(fmt::format("{}-{}", gap.package, gap.resolution))
                        .child(ui::el("span", "essence-gap-name").add_text(gap.package))
                        .child(ui::el("span", "essence-gap-detail")
                                   .add_text(fmt::format("{} — {} of {} essences missing",
                                                         gap.resolution, gap.missing, gap.total))));
    // The note appears only while other jobs wait; with two pending it reads "2 more job(s) with
    // incomplete packages after this one."
    if (!dialog.pending.empty())
        modal.child(
            ui::el("div", "modal-note")
                .add_text(fmt::format("{} more job(s) with incomplete packages after this one.",
                                      dialog.pending.size())));
    modal.child(ui::el("div", "modal-actions")
                    .child(ui::el("button", "btn primary").add_text("OK").on_click([state] {
                        worker::essence_dialog_ok(state);
                    })));
    return ui::el("div", "modal-overlay").child(std::move(modal));
}

}  // namespace vesk::essence_dialog
