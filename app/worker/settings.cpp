/*
 * Builds the starting state from the stored defaults and the last project, and keeps the settings
 * in step with the memory store per project. Each function opens the store anew and leaves the
 * in-memory settings as they are when it cannot be opened. A project's own row replaces the
 * settings through apply_memory; a project without a row takes only mode, pattern, prefix and
 * convention from the default project's row, or from the built-in defaults, and keeps its other
 * settings.
 */
#include <algorithm>
#include <utility>

#include "app/worker.hpp"
#include "engine/memory.hpp"

namespace vesk::worker {

AppState initial_state() {
    AppState state;
    state.settings = Settings::defaults();
    std::optional<std::string> last;
    bool exists = false;
    {
        // The store is held only in this block; apply_project_memory below opens its own.
        auto store = MemoryStore::open();
        if (!store) return state;
        if (auto row = store->get(memory::kDefaultProject); row && *row)
            state.settings.apply_memory(**row);
        auto last_entry = store->last_project();
        // No last project recorded, or one recorded as none, leaves the current project unset.
        if (!last_entry || !*last_entry) return state;
        last = **last_entry;
        auto projects = store->list_projects();
        // The last project counts only if it is listed as a project or, failing that, still has at
        // least one folder recorded.
        if (projects && std::find(projects->begin(), projects->end(), *last) != projects->end()) {
            exists = true;
        } else {
            auto folders = store->list_folders(*last);
            exists = folders && !folders->empty();
        }
    }
    if (exists) {
        state.current_project = *last;
        apply_project_memory(state, *last);
    }
    return state;
}

void persist_settings(const AppState& state) {
    persist_settings_as(state, state.project_key());
}

void persist_settings_as(const AppState& state, std::string_view project) {
    auto store = MemoryStore::open();
    if (!store) return;
    (void)store->save(project, state::project_settings_from(state.settings));
}

void set_current_project(AppState& state, const std::optional<std::string>& project) {
    // Setting the same project again keeps the loaded history and settings untouched.
    if (state.current_project == project) return;
    state.current_project = project;
    // The history shown belongs to the previous project and is dropped.
    state.project_history.reset();
    if (project) apply_project_memory(state, *project);
    if (auto store = MemoryStore::open()) (void)store->set_last_project(project);
}

void apply_project_memory(AppState& state, std::string_view project) {
    auto store = MemoryStore::open();
    if (!store) return;
    auto row = store->get(project);
    if (row && *row) {
        state.settings.apply_memory(**row);
        return;
    }
    ProjectSettings source = ProjectSettings::defaults();
    if (auto fallback = store->get(memory::kDefaultProject); fallback && *fallback)
        source = std::move(**fallback);
    state.settings.mode = std::move(source.mode);
    state.settings.pattern = std::move(source.pattern);
    state.settings.prefix = std::move(source.prefix);
    state.settings.convention = std::move(source.convention);
}

}  // namespace vesk::worker
