#include <utility>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/paths.hpp"
#include "engine/rollback.hpp"

namespace vesk::worker {

namespace {

std::string file_name_text(const std::filesystem::path& path) {
    std::filesystem::path name = path.filename();
    return name.empty() ? std::string() : paths::display(name);
}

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
        if (!history || history->runs.empty()) continue;
        state::RollbackFolderView view;
        view.selected = 0;
        view.folder = path;
        for (const auto& run : history->runs) view.points.push_back(point_of(run));
        views.push_back(std::move(view));
    }
    return views;
}

std::optional<state::RollbackDialog> take_rollback_dialog(AppState& state) {
    if (!state.rollback_dialog) return std::nullopt;
    state::RollbackDialog removed = std::move(*state.rollback_dialog);
    state.rollback_dialog.reset();
    for (std::size_t i = 0; i < removed.pending.size(); ++i) {
        const Job* job = state.job(removed.pending[i]);
        if (!job) continue;
        auto views = rollback_folder_views(job->sources);
        if (views.empty()) continue;
        state::RollbackDialog next;
        next.folders = std::move(views);
        next.pending.assign(removed.pending.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                            removed.pending.end());
        next.job_id = removed.pending[i];
        state.rollback_dialog = std::move(next);
        break;
    }
    return removed;
}

void rollback_dialog_continue(const StateSignal& state, const JobSender& sender) {
    std::vector<std::filesystem::path> paths;
    JobId job_id = 0;
    {
        auto guard = state.write();
        auto removed = take_rollback_dialog(*guard);
        if (!removed) return;
        job_id = removed->job_id;
        Job* job = guard->job(job_id);
        if (!job) return;
        job->state = JobState::Analyzing(0, 0);
        paths = job->sources;
    }
    start_analysis(sender, job_id, std::move(paths));
}

void rollback_dialog_rollback(const StateSignal& state, const JobSender& sender) {
    std::vector<std::filesystem::path> paths;
    std::optional<state::RollbackDialog> removed;
    {
        auto guard = state.write();
        removed = take_rollback_dialog(*guard);
        if (!removed) return;
        const Job* job = guard->job(removed->job_id);
        if (!job) return;
        paths = job->sources;
    }
    detail::start_rollback_then_analysis(sender, removed->job_id, std::move(removed->folders),
                                         std::move(paths));
}

}  // namespace vesk::worker
