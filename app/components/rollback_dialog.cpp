#include "app/components/rollback_dialog.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "app/components/parts/context.hpp"

namespace vesk::rollback_dialog {
namespace {

ui::Node option_row(bool selected, std::string key, std::string label, std::string sub,
                    std::function<void()> on_click) {
    ui::Node row = ui::el("div", selected ? "slash-option selected" : "slash-option")
                       .on_click(std::move(on_click))
                       .child(ui::el("div", "rollback-point")
                                  .child(ui::el("span", "rollback-point-label").add_text(label))
                                  .child(ui::el("span", "rollback-point-sub").add_text(sub)));
    if (!key.empty()) row.key_as(std::move(key));
    return row;
}

}  // namespace

ui::Node RollbackDialogModal() {
    auto state = parts::app_state();
    auto sender = parts::job_sender();
    if (!state.read().rollback_dialog) return ui::empty();
    const vesk::state::RollbackDialog dialog = *state.read().rollback_dialog;

    // Writes the choice of folder f, when the dialog and the folder are still there.
    auto choose = [state](std::size_t f, std::optional<std::size_t> point) {
        return [state, f, point] {
            auto s = state.write();
            if (s->rollback_dialog && f < s->rollback_dialog->folders.size())
                s->rollback_dialog->folders[f].selected = point;
        };
    };

    ui::Node modal = ui::el("div", "modal");
    modal.child(ui::el("div", "modal-title").add_text("Vesk rename history found"));
    modal.child(ui::el("div", "modal-sub")
                    .add_text("This folder has been renamed by Vesk before. Pick a rename point to "
                              "restore — rolling back to a point undoes it and every rename after "
                              "it — or continue with the current names."));
    for (std::size_t f = 0; f < dialog.folders.size(); ++f) {
        const auto& view = dialog.folders[f];
        ui::Node block = ui::el("div", "rollback-folder").key_as(parts::path_text(view.folder));
        block.child(ui::el("div", "rollback-folder-dir").add_text(parts::path_text(view.folder)));
        for (std::size_t i = view.points.size(); i-- > 0;) {
            const auto& p = view.points[i];
            std::string label = i == 0 ? fmt::format("Before {} — original names", p.when)
                                       : fmt::format("Before {}", p.when);
            std::string sub =
                fmt::format("{} files ({}, {} undoable) · restores e.g. {} (currently {})", p.files,
                            p.operation, p.undoable, p.example_original, p.example_current);
            block.child(option_row(view.selected == i, std::to_string(i), std::move(label),
                                   std::move(sub), choose(f, i)));
        }
        block.child(option_row(!view.selected, "keep", "Don't roll back", "Keep the current names",
                               choose(f, std::nullopt)));
        modal.child(std::move(block));
    }
    if (!dialog.pending.empty())
        modal.child(ui::el("div", "modal-note")
                        .add_text(fmt::format("{} more job(s) with rename history after this one — "
                                              "each gets the same choice.",
                                              dialog.pending.size())));
    modal.child(
        ui::el("div", "modal-actions")
            .child(ui::el("button", "btn option").add_text("Continue").on_click([state, sender] {
                worker::rollback_dialog_continue(state, sender);
            }))
            .child(ui::el("button", "btn primary").add_text("Roll Back").on_click([state, sender] {
                worker::rollback_dialog_rollback(state, sender);
            })));
    return ui::el("div", "modal-overlay").child(std::move(modal));
}

}  // namespace vesk::rollback_dialog
