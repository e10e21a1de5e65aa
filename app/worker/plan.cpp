#include <algorithm>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/paths.hpp"

namespace vesk::worker {

Result<NamingEngine> make_naming_engine(const Settings& settings) {
    NamingConfig config;
    config.mode = settings.mode;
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
    if (!engine) return std::string(package_name);
    return engine->resolve_package_name(package_name);
}

std::vector<std::string> slash_package_names(const std::vector<MxfFile>& files) {
    std::vector<std::string> names;
    for (const MxfFile& f : files) {
        const std::string& name = f.metadata.package_name;
        if (name.find('/') == std::string::npos) continue;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

Result<std::vector<pipeline::PlanItem>> plan_for_groups(const std::vector<FileGroup>& groups,
                                                        const Settings& settings,
                                                        const SlashChoices& choices) {
    std::vector<pipeline::PlanItem> items;
    std::vector<FileGroup> one(1);
    for (const FileGroup& group : groups) {
        // One engine per group: each package may carry its own slash decision.
        Settings copy = settings;
        if (auto it = choices.find(group.name); it != choices.end()) {
            copy.slash_mode = it->second.mode;
            copy.slash_separator = it->second.separator;
        }
        auto engine = make_naming_engine(copy);
        if (!engine) return std::move(engine).error();
        one[0] = group;
        auto planned =
            pipeline::build_plan(one, *engine, settings.output_folder, settings.in_place);
        if (!planned) return std::move(planned).error();
        for (auto& item : *planned) items.push_back(std::move(item));
    }
    return items;
}

Result<JobPlan> build_job_plan(const std::vector<MxfFile>& files, const Settings& settings,
                               const SlashChoices& choices) {
    auto groups = grouping::group_files(files, detail::kThresholdMbps);
    auto items = plan_for_groups(groups, settings, choices);
    if (!items) return std::move(items).error();
    JobPlan plan;
    plan.conflicts = pipeline::check_conflicts(*items);
    plan.items = std::move(*items);
    return plan;
}

namespace {

struct ComponentLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
        return paths::compare_components(a, b) < 0;
    }
};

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

PlanView compute_plan_view(const pipeline::Analysis& analysis, const Settings& settings,
                           const SlashChoices& choices, bool check_conflicts) {
    PlanView view;
    for (const auto& [path, message] : analysis.failures)
        view.failures.push_back(fmt::format("{}: {}", paths::display(path), message));
    auto groups = grouping::group_files(analysis.files, detail::kThresholdMbps);
    auto planned = plan_for_groups(groups, settings, choices);
    if (!planned) {
        view.problems.push_back(planned.error().display());
        return view;
    }
    const auto& items = *planned;
    if (check_conflicts) view.problems = pipeline::check_conflicts(items);
    std::map<std::filesystem::path, std::size_t, ComponentLess> uses;
    if (check_conflicts)
        for (const auto& item : items) ++uses[item.target];
    auto gaps = grouping::missing_essences(groups, analysis.files);

    std::size_t k = 0;
    view.groups.reserve(groups.size());
    for (const FileGroup& group : groups) {
        GroupView g;
        g.package = group.name;
        g.resolution = std::string(group.resolution.display());
        g.resolution_class = std::string(resolution_class(group.resolution));
        if (const MxfFile* video = group.video_file()) g.codec = video->metadata.codec;
        for (const EssenceGap& gap : gaps) {
            if (gap.package_name == group.name && gap.resolution == group.resolution) {
                g.gap_warning = fmt::format("{} of {} essences missing", gap.missing_ids.size(),
                                            gap.referenced);
                break;
            }
        }
        g.items.reserve(group.files.size());
        for (std::size_t n = 0; n < group.files.size() && k < items.size(); ++n, ++k) {
            const auto& item = items[k];
            PlanItemView row;
            row.track = item.file.track.track_identifier();
            row.current_name = item.file.file_name;
            std::filesystem::path last = item.target.filename();
            if (!last.empty()) row.new_name = paths::display(last);
            if (check_conflicts) {
                if (uses[item.target] >= 2) {
                    row.conflict = true;
                } else {
                    std::error_code ec;
                    auto st = std::filesystem::status(item.target, ec);
                    row.conflict = !ec && std::filesystem::exists(st) &&
                                   !paths::same_components(item.target, item.file.path);
                }
            }
            g.items.push_back(std::move(row));
        }
        view.groups.push_back(std::move(g));
    }
    return view;
}

const std::optional<PlanView>& PlanViewCache::get(const AppState& state) {
    const Job* job = state.selected();
    if (!job || !job->analysis) {
        key_.reset();
        view_.reset();
        return view_;
    }
    Key key{job->id, job->analysis_serial, job->state.is(JobState::Kind::Ready), state.settings,
            job->slash_choices};
    if (key_ && *key_ == key && view_) return view_;
    view_ = compute_plan_view(*job->analysis, state.settings, job->slash_choices, key.ready);
    ++computations_;
    key_ = std::move(key);
    return view_;
}

}  // namespace vesk::worker
