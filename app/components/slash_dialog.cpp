#include "app/components/slash_dialog.hpp"

#include <fmt/format.h>

#include <string>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/context.hpp"

namespace vesk::slash_dialog {
namespace {

struct Option {
    const char* mode;
    const char* label;
    std::string state::SlashDialog::*preview;
};

constexpr Option kOptions[] = {
    {"left", "Take Left", &state::SlashDialog::preview_left},
    {"right", "Take Right", &state::SlashDialog::preview_right},
    {"combine", "Combine", &state::SlashDialog::preview_combine},
};

}  // namespace

ui::Node SlashDialogModal() {
    auto state = ui::use_context<worker::StateSignal>();
    if (!state.read().slash_dialog) return ui::empty();
    const state::SlashDialog dialog = *state.read().slash_dialog;

    ui::Node modal = ui::el("div", "modal");
    modal.child(ui::el("div", "modal-title").add_text("'/' found in package name"));
    modal.child(ui::el("div", "modal-sub").add_text(dialog.package));
    for (const Option& option : kOptions) {
        const bool selected = dialog.choice.mode == option.mode;
        // Picks the way only; the separator of the choice stays and nothing is saved.
        auto choose = [state, mode = option.mode] {
            auto s = state.write();
            if (s->slash_dialog) s->slash_dialog->choice.mode = mode;
        };
        modal.child(ui::el("div", selected ? "slash-option selected" : "slash-option")
                        .child(ui::el("button", "btn option")
                                   .add_text(option.label)
                                   .on_click(std::move(choose)))
                        .child(ui::el("span", "slash-preview").add_text(dialog.*option.preview)));
    }
    if (!dialog.remaining.empty())
        modal.child(ui::el("div", "modal-note")
                        .add_text(fmt::format(
                            "{} more package name(s) with '/' after this one — OK steps through "
                            "them, Apply to All uses this choice for everything, Remember also "
                            "saves it as this show's default.",
                            dialog.remaining.size())));
    modal.child(
        ui::el("div", "modal-actions")
            .child(ui::el("button", "btn primary").add_text("OK").on_click([state] {
                worker::slash_dialog_ok(state);
            }))
            .child(ui::el("button", "btn primary").add_text("Apply to All").on_click([state] {
                worker::slash_dialog_apply_all(state);
            }))
            .child(ui::el("button", "btn primary")
                       .attr("title",
                             "Use for all '/' names in this job and remember as this show's "
                             "default (VES-0014)")
                       .add_text("Remember")
                       .on_click([state] { worker::slash_dialog_remember(state); })));
    return ui::el("div", "modal-overlay").child(std::move(modal));
}

}  // namespace vesk::slash_dialog
