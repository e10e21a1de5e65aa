#include "app/components/wizard_dialog.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "app/components/parts/check_row.hpp"
#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/context.hpp"

namespace vesk::wizard_dialog {
namespace {

std::string_view role_label(SegmentRole role) {
    switch (role) {
        case SegmentRole::Project:
            return "Project";
        case SegmentRole::Series:
            return "Series";
        case SegmentRole::Date:
            return "Date";
        case SegmentRole::Camera:
            return "Camera";
        case SegmentRole::Rx:
            return "RX/EP";
        case SegmentRole::Timecode:
            return "Timecode";
        case SegmentRole::Take:
            return "Take";
        case SegmentRole::Ignore:
            return "Ignore";
    }
    return "Ignore";
}

ui::Node angle_choice(const worker::StateSignal& state, const state::WizardDialog& dialog) {
    ui::Node modal = ui::el("div", "modal");
    modal.child(ui::el("div", "modal-title").add_text("Project Wizard — files to analyse"));
    modal.child(ui::el("div", "modal-sub")
                    .add_text("Choose which camera angles the wizard should look at. One angle is "
                              "usually enough to work out the naming — the convention applies to "
                              "the whole project."));
    bool any = false;
    for (std::size_t i = 0; i < dialog.angles->size(); ++i) {
        const state::WizardAngle& angle = (*dialog.angles)[i];
        any = any || angle.selected;
        auto toggle = [state, i] { worker::wizard_toggle_angle(state, i); };
        std::vector<ui::Node> content;
        content.push_back(
            ui::el("span", "project-option-name").add_text(fmt::format("Camera {}", angle.camera)));
        content.push_back(ui::el("span", "wizard-angle-count")
                              .add_text(fmt::format("{} name(s)", angle.names.size())));
        modal.child(parts::check_row(
            angle.selected, toggle, [toggle](const ui::Event&) { toggle(); }, std::move(content)));
    }
    modal.child(ui::el("div", "modal-actions")
                    .child(ui::el("button", "btn primary")
                               .add_text("Continue")
                               .disable(!any)
                               .on_click([state] { worker::wizard_confirm_selection(state); }))
                    .child(ui::el("button", "btn").add_text("Cancel").on_click([state] {
                        worker::wizard_dialog_skip(state);
                    })));
    return modal;
}

ui::Node naming_step(const worker::StateSignal& state, const state::WizardDialog& dialog) {
    ui::Node modal = ui::el("div", "modal");
    modal.child(ui::el("div", "modal-title").add_text("New naming convention"));
    modal.child(ui::el("div", "modal-sub")
                    .add_text("Vesk can't read this package name. Confirm what each part means — "
                              "click a part's label to change it."));
    modal.child(ui::el("div", "modal-sub").add_text(dialog.package));
    for (std::size_t i = 0; i < dialog.segments.size(); ++i) {
        const state::WizardSegment& segment = dialog.segments[i];
        modal.child(ui::el("div", "slash-option selected")
                        .child(ui::el("button", "btn option")
                                   .attr("title", "Click to change what this part means")
                                   .add_text(role_label(segment.role))
                                   .on_click([state, i] { worker::wizard_cycle_role(state, i); }))
                        .child(ui::el("span", "slash-preview").add_text(segment.text)));
    }
    modal.child(ui::el("div", "modal-sub").add_text(fmt::format("Preview: {}", dialog.preview)));
    if (!dialog.remaining.empty())
        modal.child(ui::el("div", "modal-note")
                        .add_text(fmt::format("{} more unreadable package name(s) after this one — "
                                              "OK steps through them, Skip leaves this one as-is.",
                                              dialog.remaining.size())));
    modal.child(
        ui::el("div", "modal-actions")
            .child(ui::el("label", "modal-sub")
                       .style("display: flex; align-items: center; gap: 6px; margin-right: auto;")
                       .child(ui::el("input")
                                  .attr("type", "checkbox")
                                  .check(dialog.remember)
                                  .on("change",
                                      [state](const ui::Event& e) {
                                          worker::wizard_set_remember(state, e.checked);
                                      }))
                       .child(ui::text("Remember for this show")))
            .child(ui::el("button", "btn primary").add_text("OK").on_click([state] {
                worker::wizard_dialog_ok(state);
            }))
            .child(ui::el("button", "btn").add_text("Skip").on_click([state] {
                worker::wizard_dialog_skip(state);
            })));
    return modal;
}

}  // namespace

ui::Node WizardDialogModal() {
    auto state = ui::use_context<worker::StateSignal>();
    if (!state.read().wizard_dialog) return ui::empty();
    const state::WizardDialog dialog = *state.read().wizard_dialog;
    return ui::el("div", "modal-overlay")
        .child(dialog.angles ? angle_choice(state, dialog) : naming_step(state, dialog));
}

}  // namespace vesk::wizard_dialog
