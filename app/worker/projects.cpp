/*
 * Runs the project dialog. It lists the projects kept in the memory store, creates, switches,
 * renames, deletes and resets them, and exports and imports profiles. Dialog edits go through
 * `edit_dialog` and do nothing while the dialog is closed. The confirming calls open the store and
 * act, then bring the jobs, the current project and the settings in line with what the store did,
 * and refresh the list. An import whose project name is already stored waits in `import_collision`
 * until the user overwrites, copies or cancels, and overwriting or copying ends in
 * `finish_profile_import`.
 */
#include <fmt/format.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/memory.hpp"
#include "engine/naming.hpp"
#include "engine/profile.hpp"
#include "text/utf8.hpp"
#include "ui/dialog.hpp"

namespace vesk::worker {

namespace {

std::vector<std::string> stored_projects() {
    auto store = MemoryStore::open();
    // Gives an empty list when the store cannot be opened or listed.
    if (!store) return {};
    auto list = store->list_projects();
    if (!list) return {};
    return std::move(*list);
}

ui::DialogOptions profile_dialog_options() {
    ui::DialogOptions options;
    options.filter = ui::FileFilter{"Vesk profile", {"*.veskprofile.json", "*.json"}};
    return options;
}

// Applies `edit` to the open dialog; nothing while it is closed.
template <typename F>
void edit_dialog(const StateSignal& state, F&& edit) {
    auto s = state.write();
    if (s->project_dialog) edit(*s->project_dialog);
}

}  // namespace

state::ProjectDialog fresh_project_dialog() {
    state::ProjectDialog dialog;
    dialog.projects = stored_projects();
    return dialog;
}

void open_project_dialog(const StateSignal& state) {
    // The dialog is built before the write is taken, so the store is read without holding the
    // write.
    auto dialog = fresh_project_dialog();
    state.write()->project_dialog = std::move(dialog);
}

void close_project_dialog(const StateSignal& state) {
    state.write()->project_dialog.reset();
}

void refresh_project_list(AppState& state) {
    // Runs inside the caller's write and does nothing while the dialog is closed.
    if (state.project_dialog) state.project_dialog->projects = stored_projects();
}

void set_profile_notice(const StateSignal& state, std::string text) {
    edit_dialog(state, [&](state::ProjectDialog& d) { d.notice = std::move(text); });
}

void project_dialog_new_name(const StateSignal& state, std::string text) {
    edit_dialog(state, [&](state::ProjectDialog& d) { d.new_name = std::move(text); });
}

void project_dialog_rename_value(const StateSignal& state, std::string text) {
    edit_dialog(state, [&](state::ProjectDialog& d) { d.rename_value = std::move(text); });
}

void create_project(const StateSignal& state) {
    auto s = state.write();
    if (!s->project_dialog) return;
    std::string name(text::trim(s->project_dialog->new_name));
    // A blank name does nothing, and the dialog stays open.
    if (name.empty()) return;
    // The dialog closes, the project becomes current, the current settings are saved under its
    // name, and then set-up is offered.
    s->project_dialog.reset();
    set_current_project(*s, name);
    persist_settings_as(*s, name);
    detail::offer_setup(*s, name);
}

void switch_project(const StateSignal& state, const std::string& name) {
    auto s = state.write();
    s->project_dialog.reset();
    set_current_project(*s, name);
}

void project_dialog_start_rename(const StateSignal& state, const std::string& name) {
    edit_dialog(state, [&](state::ProjectDialog& d) {
        d.renaming = name;
        d.rename_value = name;
        // Starting a rename drops a pending delete.
        d.deleting.reset();
    });
}

void project_dialog_cancel_rename(const StateSignal& state) {
    edit_dialog(state, [](state::ProjectDialog& d) {
        d.renaming.reset();
        d.rename_value.clear();
    });
}

void project_dialog_confirm_rename(const StateSignal& state) {
    auto s = state.write();
    if (!s->project_dialog || !s->project_dialog->renaming) return;
    std::string old_name = *s->project_dialog->renaming;
    std::string new_name(text::trim(s->project_dialog->rename_value));
    // An empty or unchanged name keeps the rename open for another try.
    if (new_name.empty() || new_name == old_name) return;
    bool renamed = false;
    if (auto store = MemoryStore::open()) {
        auto r = store->rename(old_name, new_name);
        // The project counts as renamed only when the store opened, the call succeeded and the
        // store reported a rename.
        renamed = r && *r;
    }
    if (renamed) {
        // A run still going is recorded under the new name.
        for (Job& job : s->jobs)
            if (job.run_project == old_name) job.run_project = new_name;
        // The current project follows the rename.
        if (s->current_project == old_name) set_current_project(*s, new_name);
        refresh_project_list(*s);
    }
    // The rename ends whether or not the store renamed, with no notice.
    s->project_dialog->renaming.reset();
    s->project_dialog->rename_value.clear();
}

void project_dialog_start_delete(const StateSignal& state, const std::string& name) {
    edit_dialog(state, [&](state::ProjectDialog& d) {
        d.deleting = name;
        d.renaming.reset();
    });
}

void project_dialog_cancel_delete(const StateSignal& state) {
    edit_dialog(state, [](state::ProjectDialog& d) { d.deleting.reset(); });
}

void project_dialog_confirm_delete(const StateSignal& state, const std::string& name) {
    auto s = state.write();
    bool deleted = false;
    if (auto store = MemoryStore::open()) {
        auto r = store->delete_project(name);
        // The project counts as deleted only when the store opened, the call succeeded and the
        // store reported a deletion; otherwise only the pending delete changes.
        deleted = r && *r;
    }
    if (deleted) {
        // A run still going is recorded nowhere: its project is gone.
        for (Job& job : s->jobs)
            if (job.run_project == name) job.run_project.reset();
        if (s->current_project == name) {
            set_current_project(*s, std::nullopt);
            // Keeping the deleted project's values would save them over the default's next edit:
            // Default gets its own row, or the defaults where it has none.
            auto folder = std::move(s->settings.output_folder);
            s->settings = Settings::defaults();
            s->settings.output_folder = std::move(folder);
            // Without an openable store or a Default row, the plain defaults stay, with the output
            // folder kept.
            if (auto store = MemoryStore::open())
                if (auto row = store->get(memory::kDefaultProject); row && *row)
                    s->settings.apply_memory(**row);
        }
        refresh_project_list(*s);
    }
    // The dialog is checked, as this call does not require an open dialog.
    if (s->project_dialog) s->project_dialog->deleting.reset();
}

void project_dialog_start_reset(const StateSignal& state, const std::string& name) {
    edit_dialog(state, [&](state::ProjectDialog& d) {
        d.resetting = name;
        d.renaming.reset();
        d.deleting.reset();
    });
}

void project_dialog_cancel_reset(const StateSignal& state) {
    edit_dialog(state, [](state::ProjectDialog& d) { d.resetting.reset(); });
}

void project_dialog_confirm_reset(const StateSignal& state, const std::string& name) {
    auto s = state.write();
    bool reset = false;
    if (auto store = MemoryStore::open()) {
        auto r = store->reset(name);
        reset = r && *r;
    }
    // Only the project in use reloads its reset values into the settings.
    if (reset && s->project_key() == name) apply_project_memory(*s, name);
    if (s->project_dialog) s->project_dialog->resetting.reset();
}

void project_dialog_export_profile(const StateSignal& state, const std::string& name) {
    std::optional<ProjectProfile> profile;
    {
        // The store is opened in a block, so it is released before the save dialog is shown.
        auto store = MemoryStore::open();
        if (!store) {
            set_profile_notice(state, fmt::format("Export failed: {}", store.error().display()));
            return;
        }
        auto exported = store->export_profile(name);
        if (!exported) {
            set_profile_notice(state, fmt::format("Export failed: {}", exported.error().display()));
            return;
        }
        profile = std::move(*exported);
    }
    // An empty answer means the project has no stored settings.
    if (!profile) {
        set_profile_notice(state, fmt::format("'{}' has no settings to export.", name));
        return;
    }
    auto options = profile_dialog_options();
    // The proposal must be one plain file name whatever the project is called.
    options.proposed_name = naming::sanitize_filename(name) + ".veskprofile.json";
    auto path = ui::save_file(options);
    // A cancelled save dialog leaves no notice.
    if (!path) return;
    if (auto saved = profile->save(*path); !saved) {
        set_profile_notice(state, fmt::format("Export failed: {}", saved.error().display()));
        return;
    }
    set_profile_notice(state, fmt::format("Exported {} to {}", name, path->string()));
}

void project_dialog_import_profile(const StateSignal& state) {
    auto path = ui::open_file(profile_dialog_options());
    if (!path) return;
    auto profile = ProjectProfile::load(*path);
    if (!profile) {
        set_profile_notice(state, fmt::format("Could not import {}: {}", path->string(),
                                              profile.error().display()));
        return;
    }
    // The store keeps names trimmed: check and offer a copy under the name it would store.
    std::string name(text::trim(profile->project));
    bool taken = false;
    if (auto store = MemoryStore::open()) {
        auto row = store->get(name);
        // A store that cannot be opened counts as not taken; the import then reports the store's
        // error.
        taken = row && *row;
    }
    if (!taken) {
        finish_profile_import(state, std::move(*profile));
        return;
    }
    // This name is used when the store cannot be opened or gives no fresh name.
    std::string copy_name = fmt::format("{} (2)", name);
    if (auto store = MemoryStore::open()) {
        if (auto fresh = store->fresh_project_name(name)) copy_name = std::move(*fresh);
    }
    edit_dialog(state, [&](state::ProjectDialog& d) {
        // The profile waits here with the name a copy would take, and the other pending modes end.
        d.import_collision = state::ImportCollision{std::move(*profile), std::move(copy_name)};
        d.renaming.reset();
        d.deleting.reset();
        d.resetting.reset();
    });
}

void project_dialog_import_overwrite(const StateSignal& state) {
    std::optional<ProjectProfile> profile;
    {
        const auto& dialog = state.read().project_dialog;
        if (!dialog || !dialog->import_collision) return;
        // The profile is copied, so the waiting import stays in the dialog until
        // `finish_profile_import` clears it.
        profile = dialog->import_collision->profile;
    }
    finish_profile_import(state, std::move(*profile));
}

void project_dialog_import_copy(const StateSignal& state) {
    std::optional<ProjectProfile> profile;
    {
        const auto& dialog = state.read().project_dialog;
        if (!dialog || !dialog->import_collision) return;
        profile = dialog->import_collision->profile;
        // The copy is stored under the name proposed when the collision was found.
        profile->project = dialog->import_collision->copy_name;
    }
    finish_profile_import(state, std::move(*profile));
}

void project_dialog_import_cancel(const StateSignal& state) {
    edit_dialog(state, [](state::ProjectDialog& d) {
        // Without a waiting import there is nothing to cancel, and no notice is shown.
        if (!d.import_collision) return;
        d.import_collision.reset();
        d.notice = "Import cancelled.";
    });
}

void finish_profile_import(const StateSignal& state, ProjectProfile profile) {
    // The store is written before the state's write is taken.
    Result<std::string> stored = [&]() -> Result<std::string> {
        auto store = MemoryStore::open();
        if (!store) return std::move(store).error();
        return store->import_profile(profile);
    }();
    auto s = state.write();
    if (!stored) {
        if (s->project_dialog) {
            s->project_dialog->import_collision.reset();
            // A failed import drops the waiting collision and says why.
            s->project_dialog->notice = fmt::format("Import failed: {}", stored.error().display());
        }
        return;
    }
    if (s->project_dialog) {
        s->project_dialog->import_collision.reset();
        s->project_dialog->notice = fmt::format(
            "Imported '{}' — naming, slash handling and audio labels included.", *stored);
    }
    refresh_project_list(*s);
    // `*stored` is the name the store kept; when that is the project in use, its settings reload.
    if (s->project_key() == *stored) apply_project_memory(*s, *stored);
}

// Returns false when the store cannot be opened or read, or when the default project has no stored
// signature, so no mismatch is claimed without one.
bool detail::default_media_mismatch(const AnalysisGroups& groups) {
    auto store = MemoryStore::open();
    if (!store) return false;
    auto stored = store->media_signature(memory::kDefaultProject);
    if (!stored || !*stored) return false;
    return media_signature(groups.groups) != **stored;
}

}  // namespace vesk::worker
