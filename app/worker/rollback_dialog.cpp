/*
 * Turns each folder's rollback history into the views a rollback question shows, and answers that
 * question. rollback_folder_views loads every folder's history, keeps only folders with at least
 * one run, and summarises each run through point_of. Both answers first take the dialog out of the
 * state under the write lock through take_rollback_dialog, which also moves jobs waiting behind
 * the question back to looking for history. Threads start only after the lock is released:
 * continuing analyses the job as it stands, while rolling back undoes the selected points and then
 * analyses the job's sources if the job still exists.
 */
#include <utility>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/paths.hpp"
#include "engine/rollback.hpp"

namespace vesk::worker {

namespace {

// Gives an empty string for a path with no file name part, such as one ending in a separator,
// instead of displaying an empty path.
std::string file_name_text(const std::filesystem::path& path) {
    std::filesystem::path name = path.filename();
    return name.empty() ? std::string() : paths::display(name);
}

// Summarises one run: the example names come from its first entry only, and undoable counts
// entries whose status is Done, so a run of 5 entries with 3 Done shows 5 files and 3 undoable.
state::RenamePointView point_of(const rollback::RollbackRecord& run) {
    state::RenamePointView p;
    p.when = run.created_utc;
    p.operation = run.operation;
    if (!run.entries.empty()) {
        p.example_original = file_name_text(run.entries.front().original_path);
        p.example_current = file_name_text(run.entries.front().new_path);
    }
    p.files = run.entries.size();
    p.undoable = run.count_status(rollback::EntryStatus::Done);
    return p;
}

}  // namespace

std::vector<state::RollbackFolderView> rollback_folder_views(
    const std::vector<std::filesystem::path>& paths) {
    std::vector<state::RollbackFolderView> views;
    for (const auto& path : paths) {
        auto history = rollback::load_history(path);
        // A folder whose history cannot be loaded or holds no runs is left out, so the result may
        // be shorter than paths, or empty.
        if (!history || history->runs.empty()) continue;
        state::RollbackFolderView view;
        // Point 0 starts selected; a folder left with no selection is skipped when the undo runs.
        view.selected = 0;
        view.folder = path;
        for (const auto& run : history->runs) view.points.push_back(point_of(run));
        views.push_back(std::move(view));
    }
    return views;
}

std::optional<state::RollbackDialog> take_rollback_dialog(AppState& state,
                                                          std::vector<JobToAnalyse>& look_up) {
    if (!state.rollback_dialog) return std::nullopt;
    // Moving the dialog out and resetting the optional means a second answer finds nothing and
    // returns.
    state::RollbackDialog removed = std::move(*state.rollback_dialog);
    state.rollback_dialog.reset();
    // Jobs removed meanwhile are skipped; the caller starts the lookups of the rest once the lock
    // is released.
    for (JobId id : removed.pending) {
        Job* job = state.job(id);
        if (!job) continue;
        job->state = JobState::LookingForHistory();
        look_up.emplace_back(job->id, job->sources);
    }
    return removed;
}

void rollback_dialog_continue(const StateSignal& state, const JobSender& sender) {
    std::vector<JobToAnalyse> look_up;
    std::optional<JobToAnalyse> analyse;
    {
        auto guard = state.write();
        auto removed = take_rollback_dialog(*guard, look_up);
        if (!removed) return;
        // If the job was removed while the question was open, nothing is analysed, but the pending
        // lookups still start.
        if (Job* job = guard->job(removed->job_id)) {
            job->state = JobState::Analyzing(0, 0);
            analyse.emplace(job->id, job->sources);
        }
    }
    // Started outside the write lock, once every state change above is made.
    if (analyse) start_analysis(sender, analyse->first, std::move(analyse->second));
    start_history_lookups(sender, std::move(look_up));
}

void rollback_dialog_rollback(const StateSignal& state, const JobSender& sender) {
    std::vector<JobToAnalyse> look_up;
    std::vector<std::filesystem::path> paths;
    std::optional<state::RollbackDialog> removed;
    {
        auto guard = state.write();
        removed = take_rollback_dialog(*guard, look_up);
        if (!removed) return;
        // A job removed while its question was open still gets the undo the user chose; there is
        // nothing to analyse afterwards.
        if (const Job* job = guard->job(removed->job_id)) paths = job->sources;
    }
    detail::start_rollback_then_analysis(sender, removed->job_id, std::move(removed->folders),
                                         std::move(paths));
    start_history_lookups(sender, std::move(look_up));
}

}  // namespace vesk::worker
