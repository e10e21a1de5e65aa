#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "engine/paths.hpp"

namespace vesk::worker {

bool process_selected(const StateSignal& state, const JobSender& sender) {
    const AppState& now = state.read();
    const Job* job = now.selected();
    // A second click or Enter finds the job already Processing.
    if (!job || !job->state.is(JobState::Kind::Ready) || !job->analysis) return false;
    const Settings& settings = now.settings;
    std::string operation = settings.in_place ? std::string("move") : settings.operation;
    std::filesystem::path folder;
    if (settings.in_place) {
        if (job->sources.empty()) return false;
        folder = job->sources.front();
        std::error_code ec;
        const auto status = std::filesystem::status(folder, ec);
        if (std::filesystem::is_regular_file(status)) {
            // A dropped file keeps its journal in the folder that holds it.
            folder = folder.parent_path();
            if (folder.empty()) folder = ".";
        } else if (!std::filesystem::is_directory(status)) {
            // Renamed or removed since the analysis: its parent is not the job's folder, and
            // nothing may be journalled there.
            std::string reason = fmt::format("Source folder not found: {}", paths::display(folder));
            JobId id = job->id;
            if (Job* j = state.write()->job(id)) j->state = JobState::Failed(std::move(reason));
            return false;
        }
    } else {
        if (!settings.output_folder) return false;
        folder = *settings.output_folder;
    }
    // A plan error or an empty plan is on screen already: the view plans the same way.
    auto plan = build_job_plan(job->analysis->files, settings, job->slash_choices);
    if (!plan || plan->items.empty()) return false;
    if (!plan->conflicts.empty()) {
        // The view was checked against the disk before it changed: check it again, so the
        // conflicts that stop this run are on screen.
        ++state.write()->disk_generation;
        return false;
    }

    JobId job_id = job->id;
    std::string project = now.project_key();
    std::size_t total = plan->items.size();
    {
        auto guard = state.write();
        // Until the engine lets it at its journal folder the run shows as waiting at 0/N.
        if (Job* j = guard->job(job_id)) {
            j->state = JobState::Processing(0, total);
            j->run_project = std::move(project);
        }
        persist_settings(*guard);
    }
    start_processing(sender, job_id, std::move(plan->items), std::move(operation),
                     std::move(folder));
    return true;
}

bool rollback_job(const StateSignal& state, const JobSender& sender, JobId job_id) {
    const Job* job = state.read().job(job_id);
    if (!job || !job->report || job->rolling_back || !job->state.is(JobState::Kind::Done))
        return false;
    std::filesystem::path file = job->report->rollback_path;
    {
        auto guard = state.write();
        guard->job(job_id)->rolling_back = true;
    }
    start_rollback(sender, job_id, std::move(file));
    return true;
}

void recheck_disk(const StateSignal& state) {
    ++state.write()->disk_generation;
}

}  // namespace vesk::worker
