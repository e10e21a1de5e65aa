/*
 * Turns an analysis's file groups into rename plans, and into the view of them that the window
 * shows, with one naming engine per slash choice. Engines come from the settings, and each group's
 * own entry in `SlashChoices` overrides the settings' slash mode and separator.
 * `with_group_engines` makes the engines and runs a pipeline planner over the groups they were
 * made for. `plan_view_of` lays the planned targets out row by row under their groups,
 * `check_plan_now` checks the same targets against the disk, and `mark_plan_view` copies its marks
 * onto the rows. `PlanViewCache` rebuilds the selected job's view only when the inputs of its
 * names or its check change, and counts a version for each change.
 */
#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/paths.hpp"
#include "text/utf8.hpp"

namespace vesk::worker {

Result<NamingEngine> make_naming_engine(const Settings& settings) {
    NamingConfig config;
    config.mode = settings.mode;
    // The pattern is passed only in "variables" mode and the prefix only when set; the fields
    // below are fixed, not taken from the settings.
    if (settings.mode == "variables") config.pattern = settings.pattern;
    if (!settings.prefix.empty()) config.prefix = settings.prefix;
    config.date_format = "YYMMDD";
    config.package_regex = std::nullopt;
    config.resolution_variable = true;
    config.original_head = 0;
    config.original_tail = 0;
    config.res_marker = settings.res_marker;
    config.slash_mode = settings.slash_mode;
    config.slash_separator = settings.slash_separator;
    config.convention = settings.convention;
    config.audio_channel_labels = settings.audio_labels;
    config.audio_camera_keys = settings.audio_camera_keys;
    config.use_audio_labels = settings.use_audio_labels;
    return NamingEngine::create(std::move(config));
}

std::string resolved_name(const Settings& settings, std::string_view package_name) {
    auto engine = make_naming_engine(settings);
    // When the settings give no engine, the package name comes back unchanged.
    if (!engine) return std::string(package_name);
    return engine->resolve_package_name(package_name);
}

std::vector<std::string> slash_package_names(const std::vector<MxfFile>& files) {
    // Collects the distinct names that hold a slash, in the order first met; each name is checked
    // against those already kept by a linear search.
    std::vector<std::string> names;
    for (const MxfFile& f : files) {
        const std::string& name = f.metadata.package_name;
        if (name.find('/') == std::string::npos) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

namespace {

// The naming engine of each group: every package may carry its own slash decision. Groups that
// need the same engine share one; a deque keeps the engines in place as more are added, so the
// pointers handed out stay valid.
class EngineChooser {
  public:
    EngineChooser(const Settings& settings, const SlashChoices& choices)
        : settings_(settings), choices_(choices) {}

    Result<const NamingEngine*> engine_for(const FileGroup& group) {
        // Uses the settings' slash mode and separator, unless `choices` holds an entry under the
        // group's name.
        state::SlashChoice wanted{settings_.slash_mode, settings_.slash_separator};
        if (auto it = choices_.find(group.name); it != choices_.end()) wanted = it->second;
        // This is a linear search, so groups that want an equal choice get the same engine.
        for (const auto& [choice, engine] : engines_)
            if (choice == wanted) return &engine;
        Settings copy = settings_;
        copy.slash_mode = wanted.mode;
        copy.slash_separator = wanted.separator;
        auto engine = make_naming_engine(copy);
        // A failure is not kept, so a later group with the same choice tries again.
        if (!engine) return std::move(engine).error();
        engines_.emplace_back(std::move(wanted), std::move(*engine));
        return &engines_.back().second;
    }

  private:
    // Held by reference, not copied: the settings and choices must outlive the chooser.
    const Settings& settings_;
    const SlashChoices& choices_;
    std::deque<std::pair<state::SlashChoice, NamingEngine>> engines_;
};

// The engines of the groups in order, up to the first group whose engine cannot be made; that
// error comes after the plan of the groups before it.
struct GroupEngines {
    EngineChooser chooser;
    std::vector<const NamingEngine*> engines;
    std::optional<Error> error;

    GroupEngines(const std::vector<FileGroup>& groups, const Settings& settings,
                 const SlashChoices& choices)
        : chooser(settings, choices) {
        engines.reserve(groups.size());
        for (const FileGroup& group : groups) {
            auto engine = chooser.engine_for(group);
            // Stops at the first failure, so `engines` holds one engine for each group before it.
            if (!engine) {
                error = std::move(engine).error();
                break;
            }
            engines.push_back(*engine);
        }
    }
};

// `plan` (the engine's targets or items) of the groups with each group's engine; a group whose
// engine cannot be made fails the plan, after any error of the groups before it.
template <typename Plan>
auto with_group_engines(const std::vector<FileGroup>& groups, const Settings& settings,
                        const SlashChoices& choices, Plan plan) {
    GroupEngines chosen(groups, settings, choices);
    // Only the groups that got an engine are planned: with three groups and the second group's
    // engine failing, the planner sees the first group alone.
    auto planned = plan(std::span<const FileGroup>(groups).first(chosen.engines.size()),
                        std::span<const NamingEngine* const>(chosen.engines),
                        settings.output_folder, settings.in_place);
    // An error of the planner comes back as it is; only a plan that succeeded is replaced by the
    // engine's error.
    if (planned && chosen.error) return decltype(planned)(std::move(*chosen.error));
    return planned;
}

}  // namespace

Result<std::vector<pipeline::PlanItem>> plan_for_groups(const std::vector<FileGroup>& groups,
                                                        const Settings& settings,
                                                        const SlashChoices& choices) {
    return with_group_engines(groups, settings, choices, [](auto&&... args) {
        return pipeline::build_plan(std::forward<decltype(args)>(args)...);
    });
}

Result<JobPlan> build_job_plan(const std::vector<MxfFile>& files, const Settings& settings,
                               const SlashChoices& choices) {
    auto groups = grouping::group_files(files, detail::kThresholdMbps);
    auto items = plan_for_groups(groups, settings, choices);
    if (!items) return std::move(items).error();
    JobPlan plan;
    // Conflicts are checked on the items before the items are moved into the plan.
    plan.conflicts = pipeline::check_conflicts(*items);
    plan.items = std::move(*items);
    return plan;
}

namespace {

std::string_view resolution_class(Resolution r) {
    switch (r) {
        case Resolution::HiRes:
            return "hires";
        case Resolution::LoRes:
            return "lores";
        default:
            return "unknown";
    }
}

}  // namespace

namespace {

// Every file's target in plan order, as `plan_for_groups` plans it, kept as text and without a
// copy of each file: the view needs nothing more.
Result<std::vector<std::string>> plan_targets(const std::vector<FileGroup>& groups,
                                              const Settings& settings,
                                              const SlashChoices& choices) {
    return with_group_engines(groups, settings, choices, [](auto&&... args) {
        return pipeline::plan_targets(std::forward<decltype(args)>(args)...);
    });
}

// The last component of a target, as `std::filesystem::path::filename` gives it.
std::string_view file_name_of(std::string_view target) {
    // Takes everything after the last '/': "a/b/c.mxf" gives "c.mxf", a target without '/' is its
    // own name, and a target ending in '/' gives an empty name.
    const auto slash = target.rfind('/');
    return slash == std::string_view::npos ? target : target.substr(slash + 1);
}

}  // namespace

PlanView detail::plan_view_of(const pipeline::Analysis& analysis,
                              const std::vector<FileGroup>& groups,
                              const std::vector<EssenceGap>& gaps, const Settings& settings,
                              const SlashChoices& choices) {
    PlanView view;
    // Files the analysis could not read are listed even when the plan fails.
    for (const auto& [path, message] : analysis.failures)
        view.failures.push_back(fmt::format("{}: {}", paths::display(path), message));
    auto planned = plan_targets(groups, settings, choices);
    // A plan that could not be made shows its error and no groups.
    if (!planned) {
        view.problems.push_back(planned.error().display());
        return view;
    }
    const std::vector<std::string>& targets = *planned;

    // `k` runs through the targets across all groups, which are planned group by group and file by
    // file in the same order as these rows.
    std::size_t k = 0;
    view.groups.reserve(groups.size());
    for (const FileGroup& group : groups) {
        GroupView g;
        g.package = group.name;
        g.resolution = std::string(group.resolution.display());
        g.resolution_class = std::string(resolution_class(group.resolution));
        if (const MxfFile* video = group.video_file()) g.codec = video->metadata.codec;
        // Only the first gap with the group's package name and resolution gives a warning, such as
        // "2 of 5 essences missing" for two missing ids out of five referenced.
        for (const EssenceGap& gap : gaps) {
            if (gap.package_name == group.name && gap.resolution == group.resolution) {
                g.gap_warning = fmt::format("{} of {} essences missing", gap.missing_ids.size(),
                                            gap.referenced);
                break;
            }
        }
        g.items.reserve(group.files.size());
        // Rows stop when the targets run out, so a group may show fewer rows than it has files.
        for (std::size_t n = 0; n < group.files.size() && k < targets.size(); ++n, ++k) {
            const MxfFile& file = group.files[n];
            PlanItemView row;
            row.track = file.track.track_identifier();
            row.current_name = file.file_name;
            const std::string_view last = file_name_of(targets[k]);
            // An empty last component leaves the new name unset.
            if (!last.empty()) row.new_name = text::lossy(last);
            g.items.push_back(std::move(row));
        }
        view.groups.push_back(std::move(g));
    }
    return view;
}

void detail::mark_plan_view(PlanView& view, const state::PlanCheck& check) {
    std::size_t rows = 0;
    for (const GroupView& g : view.groups) rows += g.items.size();
    // A plan that could not be made has no rows, and its error stays.
    if (rows == 0 || check.marked.size() != rows) return;
    // A check whose mark count differs from the rows was turned away above. When it fits, its
    // messages become the problems, and `marked` maps onto the rows in order, group by group and
    // file by file.
    view.problems = check.messages;
    std::size_t k = 0;
    for (GroupView& g : view.groups)
        for (PlanItemView& item : g.items) item.conflict = check.marked[k++];
}

state::PlanCheck check_plan_now(const PlanCheckRequest& request) {
    state::PlanCheck out;
    // The key goes back with the answer, so `current_check` can tell when the answer is out of
    // date.
    out.key = request.key;
    if (!request.groups) return out;
    const auto& groups = request.groups->groups;
    // A plan that cannot be made shows its error instead, and has nothing to check.
    auto planned = plan_targets(groups, request.key.settings, request.key.choices);
    if (!planned) return out;
    const std::vector<std::string>& targets = *planned;
    std::vector<std::string_view> texts(targets.begin(), targets.end());
    // Gathers each target's source file, in the same order as the targets and never more of them;
    // the pointers point into the request's groups, which live at least as long as the request.
    std::vector<const std::filesystem::path*> sources;
    sources.reserve(targets.size());
    for (const FileGroup& group : groups)
        for (const MxfFile& file : group.files)
            if (sources.size() < targets.size()) sources.push_back(&file.path);
    auto conflicts = pipeline::check_targets(texts, sources);
    out.messages = std::move(conflicts.messages);
    out.marked = std::move(conflicts.marked);
    return out;
}

PlanView compute_plan_view(const pipeline::Analysis& analysis, const Settings& settings,
                           const SlashChoices& choices, bool check_conflicts) {
    // The files are grouped afresh on each call, with no cache.
    auto groups = std::make_shared<const AnalysisGroups>(group_analysis(analysis.files));
    PlanView view = detail::plan_view_of(analysis, groups->groups, groups->gaps, settings, choices);
    // The key's serial and disk generation are 0: the answer is used at once and never compared.
    if (check_conflicts)
        detail::mark_plan_view(
            view, check_plan_now({state::PlanCheckKey{0, settings, choices, 0}, groups}));
    return view;
}

state::PlanCheckKey plan_check_key(const AppState& state, const Job& job) {
    return {job.analysis_serial, state.settings, job.slash_choices, state.disk_generation};
}

const state::PlanCheck* current_check(const AppState& state, const Job& job) {
    if (!job.check) return nullptr;
    // The check is stale once the analysis, the settings, the slash choices or the disk generation
    // changes.
    const state::PlanCheckKey& key = job.check->key;
    // Field by field, so that no key is copied for each render.
    if (key.analysis_serial != job.analysis_serial ||
        key.disk_generation != state.disk_generation || key.settings != state.settings ||
        key.choices != job.slash_choices)
        return nullptr;
    return &*job.check;
}

// Returns the selected job's plan view, remaking as little as it can. The names are remade only
// when the job, its analysis, the settings or its slash choices change, and the marks only when
// the job's readiness or its check changes. `version_` grows each time the returned view changes.
const std::optional<PlanView>& PlanViewCache::get(const AppState& state) {
    const Job* job = state.selected();
    if (!job || !job->analysis) {
        key_.reset();
        unmarked_.reset();
        // The version grows only when a shown view goes away.
        if (view_) ++version_;
        view_.reset();
        return view_;
    }
    const bool ready = job->state.is(JobState::Kind::Ready);
    // A check counts only while the job is Ready; otherwise the view is unmarked.
    const state::PlanCheck* check = ready ? current_check(state, *job) : nullptr;
    const bool same_names = key_ && unmarked_ && key_->job == job->id &&
                            key_->analysis_serial == job->analysis_serial &&
                            key_->settings == state.settings && key_->choices == job->slash_choices;
    // When nothing that shapes the view has changed, the same view is returned without counting a
    // computation.
    if (same_names && view_ && key_->ready == ready &&
        (check ? key_->check && *key_->check == *check : !key_->check))
        return view_;
    Key key{job->id,        job->analysis_serial, ready,
            state.settings, job->slash_choices,   check ? std::optional(*check) : std::nullopt};
    // The names follow from the settings alone: an answer of the check only marks them.
    if (!same_names) {
        const std::pair<JobId, std::uint64_t> grouped{job->id, job->analysis_serial};
        // Groups are kept for one job and analysis serial, so a change of settings alone does not
        // regroup.
        if (grouped_for_ != grouped || !groups_) {
            groups_ = detail::groups_of(*job);
            grouped_for_ = grouped;
        }
        unmarked_ = detail::plan_view_of(*job->analysis, groups_->groups, groups_->gaps,
                                         state.settings, job->slash_choices);
    }
    // Marks go on a copy, so `unmarked_` stays ready for the next answer of the check.
    PlanView next = *unmarked_;
    if (check) detail::mark_plan_view(next, *check);
    // A rebuilt view equal to the last one keeps the version unchanged.
    if (view_ != next) {
        view_ = std::move(next);
        ++version_;
    }
    ++computations_;
    key_ = std::move(key);
    return view_;
}

}  // namespace vesk::worker
