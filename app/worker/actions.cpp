#include <algorithm>
#include <utility>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/memory.hpp"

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

// Whether each job and each folder of the history being loaded is not answering at `now`, and
// whether each such folder waits for a reader, in order; the same list for equal states.
std::vector<bool> answers(const AppState& s, storage::Clock::time_point now) {
    std::vector<bool> out;
    for (const Job& job : s.jobs)
        out.push_back(storage::not_answering(state::storage_owner(job.id), now));
    if (s.project_history)
        for (const auto& load : s.project_history->loading) {
            out.push_back(storage::not_answering(load.reader, now));
            out.push_back(history_waiting_for_reader(load.reader));
        }
    return out;
}

std::vector<bool> shown(const AppState& s) {
    std::vector<bool> out;
    for (const Job& job : s.jobs) out.push_back(job.not_answering);
    if (s.project_history)
        for (const auto& load : s.project_history->loading) {
            out.push_back(load.not_answering);
            out.push_back(load.waiting_for_reader);
        }
    return out;
}

}  // namespace

void watch_storage(const StateSignal& state, storage::Clock::time_point now) {
    const std::vector<bool> late = answers(state.read(), now);
    if (late == shown(state.read())) return;
    auto guard = state.write();
    std::size_t i = 0;
    for (Job& job : guard->jobs) job.not_answering = late[i++];
    if (guard->project_history)
        for (auto& load : guard->project_history->loading) {
            load.not_answering = late[i++];
            load.waiting_for_reader = late[i++];
        }
}

void load_current_history(const StateSignal& state, const JobSender& sender) {
    std::string project;
    {
        const AppState& s = state.read();
        if (!s.current_project) return;
        if (s.project_history && s.project_history->project == *s.current_project) return;
        project = *s.current_project;
    }
    // The project's list of folders is in the local database; their journals may be on storage
    // that does not answer, so each is read on a worker.
    state::ProjectHistory history{project, {}, {}, {}, {}};
    if (auto store = MemoryStore::open()) {
        if (auto listed = store->list_folders(project))
            history.folders = std::move(*listed);
        else
            history.problems.push_back(listed.error().display());
    } else {
        history.problems.push_back(store.error().display());
    }
    // Before the record is shown: its folders' runs are applied after it, on this thread.
    history.loading = load_history_folders(sender, history.folders);
    state.write()->project_history = std::move(history);
}

}  // namespace vesk::worker
