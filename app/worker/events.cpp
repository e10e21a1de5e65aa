#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/convention.hpp"
#include "engine/memory.hpp"
#include "engine/mxf/types.hpp"
#include "text/utf8.hpp"
#include "ui/runtime.hpp"

namespace vesk::worker {

namespace {

using state::EssenceGapView;

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// An answer came: whether the job's storage still has a call out a while is looked at again now,
// rather than at the watch's next tick.
void refresh_answering(Job& job) {
    job.not_answering = storage::not_answering(state::storage_owner(job.id));
}

std::vector<EssenceGapView> essence_gap_views(const std::vector<EssenceGap>& gaps) {
    std::vector<EssenceGapView> views;
    for (const EssenceGap& gap : gaps)
        views.push_back({gap.package_name, std::string(gap.resolution.display()),
                         gap.missing_ids.size(), gap.referenced});
    return views;
}

// Steps 4 to 7 after an analysis: each may open a dialog. Their dialogs arrive with their own
// records; until then these leave the state as it is (and `ask_project` stays set).

// A new question replaces an open one, also another job's. The analysis of a job removed
// meanwhile asks nothing and leaves an open question alone: its answers are still wanted.
void open_slash_dialog(AppState& state, JobId job_id, std::vector<std::string> slash_names) {
    if (slash_names.empty() || state.settings.slash_remembered) return;
    const Job* job = state.job(job_id);
    if (!job || !job->analysis) return;
    state.slash_dialog = make_slash_dialog(job_id, job->analysis->files, state.settings,
                                           std::move(slash_names), std::nullopt);
}

// First come, first shown; a job is never queued twice.
void open_essence_warning(AppState& state, JobId job_id) {
    const Job* job = state.job(job_id);
    if (!job || job->essence_gaps.empty()) return;
    if (!state.essence_dialog) {
        state.essence_dialog = state::EssenceDialog{job_id, {}};
        return;
    }
    auto& pending = state.essence_dialog->pending;
    if (state.essence_dialog->job_id == job_id ||
        std::find(pending.begin(), pending.end(), job_id) != pending.end())
        return;
    pending.push_back(job_id);
}
// Names that have a delimiter but neither the built-in parser nor the learned convention reads.
// `package_names` holds each name once; the learned convention may still map two onto one.
std::vector<std::string> unreadable_package_names(const std::vector<std::string>& package_names,
                                                  const Settings& settings) {
    auto engine = make_naming_engine(settings);
    std::unordered_set<std::string> seen;
    std::vector<std::string> unreadable;
    for (const std::string& raw : package_names) {
        std::string name = engine ? engine->resolve_package_name(raw) : raw;
        if (!seen.insert(name).second) continue;
        if (!convention::detect_delimiter(name)) continue;
        if (types::parse_package_components_from(name)) continue;
        if (settings.convention) {
            auto parts = convention::parse_with_convention(name, *settings.convention);
            if (parts && *parts != ConventionComponents{}) continue;
        }
        unreadable.push_back(std::move(name));
    }
    return unreadable;
}

// Variables mode only; an open wizard is left alone.
void open_wizard_for_unreadable(AppState& state, JobId job_id) {
    if (state.wizard_dialog || state.settings.mode != "variables") return;
    const Job* job = state.job(job_id);
    auto groups = job ? detail::groups_of(*job) : nullptr;
    if (!groups) return;
    auto names = unreadable_package_names(groups->package_names, state.settings);
    if (names.empty()) return;
    state.wizard_dialog =
        make_wizard_dialog(job_id, job->analysis->files, state.settings, std::move(names));
}
// Waits, with `ask_project` kept, while another dialog holds the screen.
void open_project_chooser(AppState& state, JobId job_id) {
    if (!state.ask_project) return;
    if (state.slash_dialog || state.rollback_dialog || state.essence_dialog ||
        state.wizard_dialog || state.learn_dialog || state.project_dialog)
        return;
    state::ProjectDialog dialog = fresh_project_dialog();
    const Job* job = state.job(job_id);
    auto groups = job ? detail::groups_of(*job) : nullptr;
    dialog.media_mismatch = groups && detail::default_media_mismatch(*groups);
    state.project_dialog = std::move(dialog);
    state.ask_project = false;
}

void analyzed(AppState& state, JobId job_id, pipeline::Analysis analysis,
              std::shared_ptr<const AnalysisGroups> groups) {
    if (!groups) groups = std::make_shared<const AnalysisGroups>(group_analysis(analysis.files));
    std::vector<std::string> slash_names;
    if (state.settings.mode == "package_name") slash_names = groups->slash_names;
    if (Job* job = state.job(job_id)) {
        job->essence_gaps = essence_gap_views(groups->gaps);
        job->analysis = std::move(analysis);
        job->groups = std::move(groups);
        job->groups_serial = ++job->analysis_serial;
        job->state = JobState::Ready();
    }
    open_slash_dialog(state, job_id, std::move(slash_names));
    open_essence_warning(state, job_id);
    open_wizard_for_unreadable(state, job_id);
    open_project_chooser(state, job_id);
}

void processed(AppState& state, Processed& ev) {
    // Whatever became of the job, its run changed the files under every plan.
    ++state.disk_generation;
    Job* job = state.job(ev.job_id);
    if (!job) return;
    refresh_answering(*job);
    job->waiting_for_folder.reset();
    // The project the run was accepted under, under its present name; none once deleted.
    std::optional<std::string> project = std::exchange(job->run_project, std::nullopt);
    if (auto* text = std::get_if<std::string>(&ev.result)) {
        job->state = JobState::Failed(std::move(*text));
        return;
    }
    auto& report = std::get<pipeline::ExecutionReport>(ev.result);
    std::filesystem::path folder = report.rollback_path.parent_path();
    if (!folder.empty()) {
        if (project)
            if (auto store = MemoryStore::open()) (void)store->record_folder(*project, folder);
        if (state.current_project) state.project_history.reset();
    }
    if (job->analysis && project) {
        if (auto store = MemoryStore::open())
            (void)store->set_media_signature(
                *project, detail::media_signature(detail::groups_of(*job)->groups));
    }
    job->report = std::move(report);
    job->state = JobState::Done();
    // A new run supersedes the text of an earlier undo.
    job->message.reset();
    job->undo_failed = 0;
}

void rollback_done(AppState& state, RollbackDone& ev) {
    ++state.disk_generation;
    if (Job* job = state.job(ev.job_id)) {
        refresh_answering(*job);
        job->waiting_for_folder.reset();
        job->rolling_back = false;
        job->undo_failed = ev.failed;
        if (ev.is_error) {
            job->message = fmt::format("Rollback failed: {}", ev.message);
        } else {
            // Files that could not be undone still carry the new names: a later undo retries
            // them, so the job stays where it was.
            if (ev.failed == 0) job->state = JobState::RolledBack();
            job->message = std::move(ev.message);
        }
    }
    if (state.project_history && state.project_history->project == state.project_key())
        state.project_history.reset();
}

// The history found in a dropped job's folders: its question opens, or waits behind the open
// one in the order the jobs were dropped; without history the job is being analysed already.
void history_looked(AppState& state, HistoryLooked& ev) {
    Job* job = state.job(ev.job_id);
    // A removed job asks nothing.
    if (!job || !job->state.is(JobState::Kind::LookingForHistory)) return;
    refresh_answering(*job);
    const std::string project = state.project_key();
    if (ev.views.empty()) {
        job->state = JobState::Analyzing(0, 0);
        if (project == memory::kDefaultProject) state.ask_project = true;
        return;
    }
    job->state = JobState::RollbackFound();
    if (auto store = MemoryStore::open())
        for (const auto& p : job->sources) (void)store->record_folder(project, p);
    if (!state.rollback_dialog) {
        state.rollback_dialog = state::RollbackDialog{std::move(ev.views), {}, ev.job_id};
        return;
    }
    auto& pending = state.rollback_dialog->pending;
    pending.insert(std::upper_bound(pending.begin(), pending.end(), ev.job_id), ev.job_id);
}

// An answer for a plan no longer shown (the settings, the analysis or the disk moved on since it
// was asked for) is dropped: the check of the plan shown is asked for, or out, already.
void plan_checked(AppState& state, PlanChecked& ev) {
    Job* job = state.job(ev.job_id);
    if (!job) return;
    refresh_answering(*job);
    if (job->check_asked == ev.check.key) job->check_asked.reset();
    if (ev.check.key == plan_check_key(state, *job)) job->check = std::move(ev.check);
}

void run_refused(AppState& state, RunRefused& ev) {
    Job* job = state.job(ev.job_id);
    if (!job || !job->state.is(JobState::Kind::Processing)) return;
    job->run_project.reset();
    refresh_answering(*job);
    if (ev.reason) {
        job->state = JobState::Failed(std::move(*ev.reason));
        return;
    }
    // The plan shown was checked against the disk before it changed: check it again, so the
    // conflicts that stopped this run are on screen.
    job->state = JobState::Ready();
    ++state.disk_generation;
}

// One folder's runs join the history shown while it reads that folder as the event's owner, in
// order: newest first, equal times in the order of the recorded folders. A read under way when the
// history was loaded again, or another project's loaded, serves the history shown then; runs no
// history shown is reading change nothing.
void history_folder(AppState& state, History& ev) {
    auto& history = state.project_history;
    if (!history) return;
    auto& loading = history->loading;
    auto load = std::find_if(loading.begin(), loading.end(),
                             [&](const auto& l) { return l.owner == ev.owner; });
    if (load == loading.end()) return;
    loading.erase(load);
    const auto& folders = history->folders;
    const auto place = [&](const std::filesystem::path& folder) {
        return std::find(folders.begin(), folders.end(), folder) - folders.begin();
    };
    auto& entries = history->entries;
    entries.insert(entries.end(), std::make_move_iterator(ev.entries.begin()),
                   std::make_move_iterator(ev.entries.end()));
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        if (a.when != b.when) return a.when > b.when;
        return place(a.folder) < place(b.folder);
    });
    for (auto& problem : ev.problems) history->problems.push_back(std::move(problem));
}

}  // namespace

void apply_event(AppState& state, JobEvent event) {
    std::visit(Overload{
                   [&](AnalyzeProgress& ev) {
                       if (Job* job = state.job(ev.job_id)) {
                           job->state = JobState::Analyzing(ev.done, ev.total);
                           job->waiting_for_reader = false;
                       }
                   },
                   [&](Analyzed& ev) {
                       if (Job* job = state.job(ev.job_id)) {
                           job->waiting_for_reader = false;
                           refresh_answering(*job);
                       }
                       if (auto* text = std::get_if<std::string>(&ev.result)) {
                           if (Job* job = state.job(ev.job_id))
                               job->state = JobState::Failed(std::move(*text));
                           return;
                       }
                       analyzed(state, ev.job_id,
                                std::move(std::get<pipeline::Analysis>(ev.result)),
                                std::move(ev.groups));
                   },
                   // Progress says nothing of whether the storage answers: the watch does.
                   [&](ProcessProgress& ev) {
                       if (Job* job = state.job(ev.job_id))
                           job->state = JobState::Processing(ev.done, ev.total);
                   },
                   [&](Processed& ev) { processed(state, ev); },
                   [&](RollbackDone& ev) { rollback_done(state, ev); },
                   [&](History& ev) { history_folder(state, ev); },
                   [&](HistoryLooked& ev) { history_looked(state, ev); },
                   [&](PlanChecked& ev) { plan_checked(state, ev); },
                   [&](RunRefused& ev) { run_refused(state, ev); },
                   [&](FolderWaiting& ev) {
                       if (Job* job = state.job(ev.job_id))
                           job->waiting_for_folder = std::move(ev.folder);
                   },
                   [&](AnalysisWaiting& ev) {
                       Job* job = state.job(ev.job_id);
                       if (job && job->state.is(JobState::Kind::Analyzing))
                           job->waiting_for_reader = ev.waiting;
                   },
               },
               event);
}

void apply_event(const StateSignal& state, JobEvent event) {
    auto guard = state.write();
    apply_event(*guard, std::move(event));
}

void start_event_pump(JobReceiver receiver, StateSignal state) {
    ui::Runtime* rt = ui::Runtime::current();
    if (!rt) throw std::logic_error("worker: event pump outside a runtime");
    rt->pump<JobEvent>(std::move(receiver),
                       [state](JobEvent event) { apply_event(state, std::move(event)); });
}

namespace {

std::string sorted_unique_joined(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    items.erase(std::unique(items.begin(), items.end()), items.end());
    return fmt::format("{}", fmt::join(items, ","));
}

}  // namespace

std::string media_signature(const pipeline::Analysis& analysis) {
    return detail::media_signature(grouping::group_files(analysis.files, detail::kThresholdMbps));
}

std::string detail::media_signature(const std::vector<FileGroup>& groups) {
    std::vector<std::string> names, letters;
    for (const FileGroup& g : groups) {
        names.push_back(g.name);
        const MxfFile* video = g.video_file();
        // Track numbers go up to 255, past the single-byte range.
        if (video && video->track.number != 0)
            letters.push_back(text::encode(static_cast<char32_t>(64 + video->track.number)));
    }
    return fmt::format("{}|{}", sorted_unique_joined(std::move(names)),
                       sorted_unique_joined(std::move(letters)));
}

std::shared_ptr<const AnalysisGroups> detail::groups_of(const Job& job) {
    if (!job.analysis) return nullptr;
    if (job.groups && job.groups_serial == job.analysis_serial) return job.groups;
    return std::make_shared<const AnalysisGroups>(group_analysis(job.analysis->files));
}

AnalysisGroups group_analysis(const std::vector<MxfFile>& files) {
    AnalysisGroups out;
    out.groups = grouping::group_files(files, detail::kThresholdMbps);
    out.gaps = grouping::missing_essences(out.groups, files);
    out.slash_names = slash_package_names(files);
    std::unordered_set<std::string_view> seen;
    for (const MxfFile& file : files)
        if (seen.insert(file.metadata.package_name).second)
            out.package_names.push_back(file.metadata.package_name);
    return out;
}

}  // namespace vesk::worker
