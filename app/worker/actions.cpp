#include <algorithm>
#include <utility>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"

namespace vesk::worker {

bool process_selected(const StateSignal& state, const JobSender& sender) {
    const AppState& now = state.read();
    const Job* job = now.selected();
    // A second click or Enter finds the job already Processing.
    if (!job || !job->state.is(JobState::Kind::Ready) || !job->analysis) return false;
    const Settings& settings = now.settings;
    std::string operation = settings.in_place ? std::string("move") : settings.operation;
    // In place, the run's thread finds the job's folder from its first source: a look at media
    // storage, which never happens on this thread.
    std::filesystem::path folder;
    if (settings.in_place) {
        if (job->sources.empty()) return false;
        folder = job->sources.front();
    } else {
        if (!settings.output_folder) return false;
        folder = *settings.output_folder;
    }
    // A plan error or an empty plan is on screen already: the view plans the same way.
    auto groups = detail::groups_of(*job);
    auto items = plan_for_groups(groups->groups, settings, job->slash_choices);
    if (!items || items->empty()) return false;
    // Conflicts known for this plan are on screen already.
    if (const state::PlanCheck* check = current_check(now, *job); check && !check->messages.empty())
        return false;

    JobId job_id = job->id;
    std::string project = now.project_key();
    std::size_t total = items->size();
    const bool in_place = settings.in_place;
    {
        auto guard = state.write();
        // Until the engine lets it at its journal folder the run shows as waiting at 0/N.
        if (Job* j = guard->job(job_id)) {
            j->state = JobState::Processing(0, total);
            j->run_project = std::move(project);
        }
        persist_settings(*guard);
    }
    detail::start_checked_run(sender, job_id, std::move(*items), std::move(operation),
                              std::move(folder), in_place);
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

void check_selected_plan(const StateSignal& state, const JobSender& sender) {
    const AppState& now = state.read();
    const Job* job = now.selected();
    if (!job || !job->state.is(JobState::Kind::Ready) || !job->analysis) return;
    if (current_check(now, *job)) return;
    state::PlanCheckKey key = plan_check_key(now, *job);
    if (job->check_asked == key) return;
    PlanCheckRequest request{key, detail::groups_of(*job)};
    const JobId job_id = job->id;
    if (Job* j = state.write()->job(job_id)) j->check_asked = std::move(key);
    request_plan_check(sender, job_id, std::move(request));
}

namespace {

// Waiting on its storage: its history lookup, the check of the plan last asked for, or its run is
// out. A run's word (its progress) starts the count again.
bool waits_on_storage(const Job& job) {
    return job.state.is(JobState::Kind::LookingForHistory) ||
           job.state.is(JobState::Kind::Processing) ||
           (job.state.is(JobState::Kind::Ready) && job.check_asked);
}

std::uint32_t next_waits(const Job& job) {
    if (!waits_on_storage(job)) return 0;
    return std::min(job.storage_waits + 1, state::kStorageLateTicks);
}

}  // namespace

void watch_storage(const StateSignal& state) {
    const AppState& now = state.read();
    if (std::none_of(now.jobs.begin(), now.jobs.end(),
                     [](const Job& job) { return next_waits(job) != job.storage_waits; }))
        return;
    auto guard = state.write();
    for (Job& job : guard->jobs) job.storage_waits = next_waits(job);
}

}  // namespace vesk::worker
