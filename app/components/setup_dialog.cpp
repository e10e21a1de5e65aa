#include "app/components/setup_dialog.hpp"

#include <utility>
#include <vector>

#include "app/components/parts/check_row.hpp"
#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/context.hpp"

namespace vesk::setup_dialog {
namespace {

ui::Node option(bool ticked, void (*set)(const worker::StateSignal&, bool),
                const worker::StateSignal& state, const char* name, const char* sub) {
    std::vector<ui::Node> content;
    content.push_back(ui::el("div", "setup-option-text")
                          .child(ui::el("span", "project-option-name").add_text(name))
                          .child(ui::el("span", "setup-option-sub").add_text(sub)));
    return parts::check_row(
        ticked, [state, set, ticked] { set(state, !ticked); },
        [state, set](const ui::Event& e) { set(state, e.checked); }, std::move(content));
}

}  // namespace

ui::Node SetupDialogModal() {
    auto state = ui::use_context<worker::StateSignal>();
    if (!state.read().setup_dialog) return ui::empty();
    const state::SetupDialog offer = *state.read().setup_dialog;

    return ui::el("div", "modal-overlay")
        .child(ui::el("div", "modal")
                   .child(ui::el("div", "modal-title").add_text("Set up " + offer.project))
                   .child(ui::el("div", "modal-sub")
                              .add_text("New project created. Set it up now, or skip and do it "
                                        "later from the header."))
                   .child(option(offer.wizard, worker::setup_set_wizard, state,
                                 "Set up Metadata Wizard",
                                 "Work out the naming convention from your files — one camera "
                                 "angle is enough."))
                   .child(option(offer.learn, worker::setup_set_learn, state, "Set up Audio Labels",
                                 "Label each camera's audio channels (Mix, Iso, …) for naming."))
                   .child(ui::el("div", "modal-actions")
                              .child(ui::el("button", "btn primary")
                                         .add_text("Continue")
                                         .on_click([state] { worker::setup_continue(state); }))
                              .child(ui::el("button", "btn").add_text("Skip").on_click([state] {
                                  worker::setup_skip(state);
                              }))));
}

}  // namespace vesk::setup_dialog
