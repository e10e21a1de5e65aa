#include "app/components/variables_help_dialog.hpp"

#include <string>
#include <utility>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/context.hpp"

namespace vesk::variables_help_dialog {
namespace {

struct Placeholder {
    const char* text;
    const char* description;
};

constexpr Placeholder kPlaceholders[] = {
    {"{prefix}", "Static prefix typed above"},
    {"{date}", "Encoded date or package date"},
    {"{timecode_in}", "Start timecode"},
    {"{camera}", "Camera / angle identifier"},
    {"{project}", "Project segment from Wizard"},
    {"{series}", "Series segment from Wizard"},
    {"{rx}", "Record / episode segment from Wizard"},
    {"{group}", "Group from package regex"},
    {"{package_prefix}", "Project, regex prefix, or EVS prefix"},
    {"{take}", "Take from Wizard or EVS"},
    {"{original_8}", "Legacy prefix_camera identifier"},
    {"{resolution}", "HiRes / LoRes / etc."},
    {"{track}", "Track identifier, e.g. V01 / A01"},
};

}  // namespace

ui::Node VariablesHelpDialogModal() {
    auto state = ui::use_context<worker::StateSignal>();
    if (!state.read().variables_help) return ui::empty();
    const std::string pattern = *state.read().variables_help;

    ui::Node rows =
        ui::el("div", "learn-channels-list").style("margin-top: 12px; max-height: 260px;");
    for (const Placeholder& p : kPlaceholders)
        rows.child(
            ui::el("div", "learn-channel-row")
                .child(ui::el("code").add_text(p.text))
                .child(ui::el("span", "learn-hint").add_text(p.description))
                .child(ui::el("button", "btn").add_text("Insert").on_click([state, text = p.text] {
                    worker::variables_help_insert(state, text);
                })));

    return ui::el("div", "modal-overlay")
        .child(
            ui::el("div", "modal modal-learn")
                .child(ui::el("div", "modal-title").add_text("Variables help"))
                .child(ui::el("div", "modal-sub")
                           .add_text("Click a placeholder to append it to the pattern."))
                .child(ui::el("div", "learn-field")
                           .child(ui::el("label").add_text("Pattern"))
                           .child(ui::el("input")
                                      .attr("type", "text")
                                      .val(pattern)
                                      .on("input",
                                          [state](const ui::Event& e) {
                                              worker::variables_help_pattern(state, e.value);
                                          })))
                .child(std::move(rows))
                .child(ui::el("div", "modal-actions")
                           .child(ui::el("button", "btn primary").add_text("OK").on_click([state] {
                               worker::variables_help_apply(state);
                           }))
                           .child(ui::el("button", "btn").add_text("Cancel").on_click([state] {
                               worker::variables_help_cancel(state);
                           }))));
}

}  // namespace vesk::variables_help_dialog
