/*
 * Asks, one package name at a time, how a slash in a name is handled, previewing the name each
 * mode would give. make_slash_dialog puts the first name up and keeps the rest in order; OK stores
 * the choice for that name and reopens the dialog for the next, carrying the choice forward.
 * Apply-all and remember store the choice for every remaining name at once, and remember also
 * makes it the default in the settings and persists them. Choices live per job in slash_choices,
 * keyed by package name.
 */
#include <algorithm>
#include <utility>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"

namespace vesk::worker {

state::SlashDialog make_slash_dialog(JobId job_id, const std::vector<MxfFile>& files,
                                     const Settings& settings, std::vector<std::string> names,
                                     std::optional<state::SlashChoice> previous) {
    state::SlashDialog dialog;
    // Names {a, b, c} give package a and remaining {b, c}.
    if (!names.empty()) {
        dialog.package = std::move(names.front());
        dialog.remaining.assign(std::make_move_iterator(names.begin() + 1),
                                std::make_move_iterator(names.end()));
    }
    // A choice carried over from the previous name wins over the settings' mode and separator.
    dialog.choice = previous ? std::move(*previous)
                             : state::SlashChoice{settings.slash_mode, settings.slash_separator};
    // The previews show the settings' separator, whatever separator the choice carries.
    dialog.preview_left = slash_preview(files, settings, dialog.package, "left");
    dialog.preview_right = slash_preview(files, settings, dialog.package, "right");
    dialog.preview_combine = slash_preview(files, settings, dialog.package, "combine");
    dialog.job_id = job_id;
    return dialog;
}

std::string slash_preview(const std::vector<MxfFile>& files, const Settings& settings,
                          std::string_view package, std::string_view mode) {
    // Groups are rebuilt from the files on every call, so each dialog groups them three times.
    const auto groups = grouping::group_files(files, detail::kThresholdMbps);
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const FileGroup& g) { return g.name == package; });
    // No group of that name, or an empty one, gives an empty preview.
    if (group == groups.end() || group->files.empty()) return {};
    // Only the copy's mode changes, so the preview applies this mode together with every other
    // current setting.
    Settings copy = settings;
    copy.slash_mode = mode;
    auto engine = make_naming_engine(copy);
    // Without an engine, or when generation fails, the package name itself is shown.
    if (!engine) return std::string(package);
    auto name = engine->generate_filename(group->files.front(), group->resolution);
    return name ? std::move(*name) : std::string(package);
}

namespace {

// Stores the dialog's choice for its package and, with `all`, for every remaining name.
void store_choice(AppState& s, const state::SlashDialog& dialog, bool all) {
    // A removed job stores nothing.
    Job* job = s.job(dialog.job_id);
    if (!job) return;
    // Overwrites any earlier choice for the same name.
    job->slash_choices[dialog.package] = dialog.choice;
    if (!all) return;
    for (const std::string& name : dialog.remaining) job->slash_choices[name] = dialog.choice;
}

}  // namespace

void slash_dialog_ok(const StateSignal& state) {
    auto s = state.write();
    if (!s->slash_dialog) return;
    state::SlashDialog dialog = std::move(*s->slash_dialog);
    s->slash_dialog.reset();
    store_choice(*s, dialog, false);
    const Job* job = s->job(dialog.job_id);
    // A job that vanished or lost its analysis drops the remaining names.
    if (dialog.remaining.empty() || !job || !job->analysis) return;
    // The next dialog starts from this choice, so the user's last pick is preselected for the next
    // name.
    s->slash_dialog = make_slash_dialog(dialog.job_id, job->analysis->files, s->settings,
                                        std::move(dialog.remaining), std::move(dialog.choice));
}

void slash_dialog_apply_all(const StateSignal& state) {
    auto s = state.write();
    if (!s->slash_dialog) return;
    state::SlashDialog dialog = std::move(*s->slash_dialog);
    s->slash_dialog.reset();
    store_choice(*s, dialog, true);
}

void slash_dialog_remember(const StateSignal& state) {
    auto s = state.write();
    if (!s->slash_dialog) return;
    state::SlashDialog dialog = std::move(*s->slash_dialog);
    s->slash_dialog.reset();
    store_choice(*s, dialog, true);
    // The choice is stored for every remaining name before it becomes the default.
    s->settings.slash_mode = dialog.choice.mode;
    s->settings.slash_separator = dialog.choice.separator;
    s->settings.slash_remembered = true;
    persist_settings(*s);
}

}  // namespace vesk::worker
