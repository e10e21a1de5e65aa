/*
 * Renders the project manager modal: one row per project, a click on it switching to that project.
 * While the dialog state names a project as being renamed, deleted or reset, that row shows an
 * inline editor or question in place of its actions. Every action goes through a worker function
 * with the state signal. Row buttons and inline editors stop their clicks so they never also
 * switch project. The modal also shows a notice, a name collision prompt for imports, a media
 * mismatch note, the new-project field and the Import and Close actions.
 */
#include "app/components/project_dialog.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "text/utf8.hpp"
#include "ui/context.hpp"

namespace vesk::project_dialog {
namespace {

using worker::StateSignal;

// A button inside a row: its click never reaches the row, so it does not switch projects.
ui::Node row_button(std::string_view cls, std::string_view title, std::string_view text,
                    std::function<void()> action) {
    ui::Node button = ui::el("button", cls);
    // An empty title adds no title attribute, as for the inline confirm and Cancel buttons.
    if (!title.empty()) button.attr("title", title);
    return std::move(button).add_text(text).on_click(std::move(action), ui::kStopPropagation);
}

ui::Node inline_question(std::string question, std::string confirm, std::function<void()> yes,
                         std::function<void()> no) {
    // The wrapper also stops clicks that land between the buttons, so the open question never
    // switches project.
    return ui::el("div", "project-delete-row")
        .on("click", ui::noop_handler(), ui::kStopPropagation)
        .child(ui::el("span", "project-delete-label").add_text(question))
        .child(row_button("btn danger small", "", confirm, std::move(yes)))
        .child(row_button("btn small", "", "Cancel", std::move(no)));
}

ui::Node project_row(const StateSignal& state, const state::ProjectDialog& d,
                     const std::optional<std::string>& current, const std::string& n) {
    const std::string label = state::project_label(n);
    // With a current project the row matching its name is selected; with none, the row labelled
    // "Default" is.
    const bool selected = current ? *current == n : label == "Default";
    ui::Node row = ui::el("div", selected ? "slash-option project-option selected"
                                          : "slash-option project-option")
                       .key_as(n)
                       .on_click([state, n] { worker::switch_project(state, n); });

    // Rename wins over delete and reset for the same row, and delete over reset; only one inline
    // editor shows per row.
    if (d.renaming == n) {
        // A name that trims to nothing, such as "   ", disables Save; Enter still goes to the
        // worker's confirm.
        const bool empty = text::trim(d.rename_value).empty();
        return std::move(row).child(
            ui::el("div", "project-rename-row")
                .on("click", ui::noop_handler(), ui::kStopPropagation)
                .child(ui::el("input")
                           .attr("type", "text")
                           .val(d.rename_value)
                           .on("input",
                               [state](const ui::Event& e) {
                                   worker::project_dialog_rename_value(state, e.value);
                               })
                           .on("keydown",
                               [state](const ui::Event& e) {
                                   // Enter confirms and Escape cancels; any other key only updates
                                   // the value through the input handler.
                                   if (e.key == "Enter")
                                       worker::project_dialog_confirm_rename(state);
                                   else if (e.key == "Escape")
                                       worker::project_dialog_cancel_rename(state);
                               }))
                .child(row_button("btn icon success", "Save rename", "\u2713",
                                  [state] { worker::project_dialog_confirm_rename(state); })
                           .disable(empty))
                .child(row_button("btn icon", "Cancel rename", "\u2715",
                                  [state] { worker::project_dialog_cancel_rename(state); })));
    }
    // The question names the project by its label, for example "Delete Default?".
    if (d.deleting == n)
        return std::move(row).child(inline_question(
            fmt::format("Delete {}?", label), "Delete",
            [state, n] { worker::project_dialog_confirm_delete(state, n); },
            [state] { worker::project_dialog_cancel_delete(state); }));
    if (d.resetting == n)
        return std::move(row).child(inline_question(
            fmt::format("Reset {} to defaults?", label), "Reset",
            [state, n] { worker::project_dialog_confirm_reset(state, n); },
            [state] { worker::project_dialog_cancel_reset(state); }));

    ui::Node actions = ui::el("div", "project-actions");
    actions.child(row_button("btn icon", "Export profile (settings + audio labels)", "\u21e9",
                             [state, n] { worker::project_dialog_export_profile(state, n); }));
    actions.child(row_button("btn icon", "Reset settings to defaults", "\u21ba",
                             [state, n] { worker::project_dialog_start_reset(state, n); }));
    // The "_default" project can be exported and reset but gets no rename or delete buttons.
    if (n != "_default") {
        actions.child(row_button("btn icon", "Rename project", "\u270e",
                                 [state, n] { worker::project_dialog_start_rename(state, n); }));
        actions.child(row_button("btn icon danger", "Delete project", "\U0001f5d1",
                                 [state, n] { worker::project_dialog_start_delete(state, n); }));
    }
    return std::move(row).child(ui::el("div", "project-option-row")
                                    .child(ui::el("span", "project-option-name").add_text(label))
                                    .child(std::move(actions)));
}

}  // namespace

ui::Node ProjectDialogModal() {
    auto state = ui::use_context<StateSignal>();
    const AppState& s = state.read();
    // A closed dialog renders nothing, so none of the rows or handlers below exist.
    if (!s.project_dialog) return ui::empty();
    const state::ProjectDialog& d = *s.project_dialog;

    ui::Node modal = ui::el("div", "modal");
    modal.child(ui::el("div", "modal-title").add_text("Project"));
    modal.child(ui::el("div", "modal-sub")
                    .add_text("Each project remembers its naming settings \u2014 '/' side, "
                              "variables pattern and prefix. Settings changes save to the current "
                              "project automatically."));
    if (d.notice) modal.child(ui::el("div", "modal-note").add_text(*d.notice));
    // An import whose project name already exists offers three choices: overwrite that project,
    // import under c.copy_name, or cancel.
    if (d.import_collision) {
        const auto& c = *d.import_collision;
        modal.child(
            ui::el("div", "modal-note")
                .child(ui::el("div", "banner-title")
                           .add_text(fmt::format("A project named '{}' already exists here.",
                                                 c.profile.project)))
                .add_text(fmt::format(
                    "Overwrite its settings with the profile, or import as a copy named '{}'?",
                    c.copy_name))
                .child(
                    ui::el("div", "modal-actions")
                        .style("margin-top: 8px;")
                        .child(ui::el("button", "btn danger small")
                                   .add_text("Overwrite")
                                   .on_click(
                                       [state] { worker::project_dialog_import_overwrite(state); }))
                        .child(
                            ui::el("button", "btn primary small")
                                .add_text("Import as copy")
                                .on_click([state] { worker::project_dialog_import_copy(state); }))
                        .child(ui::el("button", "btn small").add_text("Cancel").on_click([state] {
                            worker::project_dialog_import_cancel(state);
                        }))));
    }
    // The mismatch note only advises; creating the project is left to the field below.
    if (d.media_mismatch)
        modal.child(ui::el("div", "modal-note")
                        .add_text("These files look different from what Default has processed "
                                  "before. Create a new project to keep its naming settings "
                                  "separate."));
    // Rows follow the order of d.projects, keyed by project name.
    for (const std::string& n : d.projects)
        modal.child(project_row(state, d, s.current_project, n));
    modal.child(ui::el("div", "project-new")
                    .child(ui::el("input")
                               .attr("type", "text")
                               .attr("placeholder", "New project name\u2026")
                               .val(d.new_name)
                               .on("input",
                                   [state](const ui::Event& e) {
                                       worker::project_dialog_new_name(state, e.value);
                                   }))
                    .child(ui::el("button", "btn primary")
                               .add_text("Create")
                               .disable(text::trim(d.new_name).empty())
                               .on_click([state] { worker::create_project(state); })));
    modal.child(ui::el("div", "modal-actions")
                    .child(ui::el("button", "btn")
                               .attr("title",
                                     "Load a .veskprofile.json exported from another Vesk instance")
                               .add_text("Import profile\u2026")
                               .on_click([state] { worker::project_dialog_import_profile(state); }))
                    .child(ui::el("button", "btn danger").add_text("Close").on_click([state] {
                        worker::close_project_dialog(state);
                    })));
    return ui::el("div", "modal-overlay").child(std::move(modal));
}

}  // namespace vesk::project_dialog
