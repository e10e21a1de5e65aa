#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/paths.hpp"
#include "engine/unique_fd.hpp"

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
    // Every package may carry its own slash decision, so the engine is chosen per group; groups
    // that need the same engine share one, and a run of them is planned in one call. A deque keeps
    // the engines in place as more are added, so the pointers handed out stay valid.
    std::deque<std::pair<state::SlashChoice, NamingEngine>> engines;
    auto engine_for = [&](const FileGroup& group) -> Result<const NamingEngine*> {
        state::SlashChoice wanted{settings.slash_mode, settings.slash_separator};
        if (auto it = choices.find(group.name); it != choices.end()) wanted = it->second;
        for (const auto& [choice, engine] : engines)
            if (choice == wanted) return &engine;
        Settings copy = settings;
        copy.slash_mode = wanted.mode;
        copy.slash_separator = wanted.separator;
        auto engine = make_naming_engine(copy);
        if (!engine) return std::move(engine).error();
        engines.emplace_back(std::move(wanted), std::move(*engine));
        return &engines.back().second;
    };
    if (choices.empty()) {
        if (groups.empty()) return std::vector<pipeline::PlanItem>{};
        auto engine = engine_for(groups.front());
        if (!engine) return std::move(engine).error();
        return pipeline::build_plan(groups, **engine, settings.output_folder, settings.in_place);
    }
    std::vector<pipeline::PlanItem> items;
    std::vector<FileGroup> run;
    for (std::size_t i = 0; i < groups.size();) {
        auto engine = engine_for(groups[i]);
        if (!engine) return std::move(engine).error();
        run.clear();
        for (; i < groups.size(); ++i) {
            auto next = engine_for(groups[i]);
            if (!next) {
                if (run.empty()) return std::move(next).error();
                break;  // planned first: an earlier group's error comes first
            }
            if (*next != *engine) break;
            run.push_back(groups[i]);
        }
        auto planned =
            pipeline::build_plan(run, **engine, settings.output_folder, settings.in_place);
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

// A text equal for two paths exactly when they have the same components: repeated and trailing
// separators and "." after the start add nothing.
std::string component_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    bool start = true;
    if (!path.empty() && path.front() == '/') key.push_back('/');
    bool first = true;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const auto part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        const bool at_start = std::exchange(start, false);
        if (part.empty() || (part == "." && !at_start)) continue;
        if (!first) key.push_back('/');
        key.append(part);
        first = false;
    }
    return key;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Whether `path` names something, following links; any failure counts as absent. A plan's
// targets are thousands of fresh names in a few folders, and looking up a name that is not there
// is the slow case of a file-system lookup: each folder is listed once instead, and only names
// found in the listing (compared without ASCII case, for volumes that ignore it) or names outside
// ASCII (whose form a volume may change) are looked up one by one.
class ExistenceCheck {
  public:
    bool exists(const std::filesystem::path& path) {
        const std::filesystem::path name = path.filename();
        if (name.empty() || name == "." || name == "..") return plain(path);
        Folder& folder = folder_of(path.parent_path());
        if (!folder.fd.valid()) return plain(path);
        if (folder.listed && is_ascii(name.native()) &&
            !folder.names.contains(ascii_lower(name.native())))
            return false;
        struct stat st;
        return ::fstatat(folder.fd.get(), name.c_str(), &st, 0) == 0;
    }

  private:
    struct Folder {
        UniqueFd fd;
        bool listed = false;
        std::unordered_set<std::string> names;  // ASCII lower case
    };

    Folder& folder_of(const std::filesystem::path& parent) {
        auto it = folders_.find(parent.native());
        if (it != folders_.end()) return it->second;
        Folder folder;
        const char* dir = parent.empty() ? "." : parent.c_str();
        folder.fd = UniqueFd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.fd.valid()) {
            // A second descriptor: the listing consumes it.
            int list_fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr) {
                folder.listed = true;
                while (const dirent* e = ::readdir(d)) folder.names.insert(ascii_lower(e->d_name));
                ::closedir(d);
            } else if (list_fd >= 0) {
                ::close(list_fd);
            }
        }
        return folders_.emplace(parent.native(), std::move(folder)).first->second;
    }

    static bool plain(const std::filesystem::path& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    std::unordered_map<std::string, Folder> folders_;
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
    auto groups = grouping::group_files(analysis.files, detail::kThresholdMbps);
    auto gaps = grouping::missing_essences(groups, analysis.files);
    return detail::plan_view_of(analysis, groups, gaps, settings, choices, check_conflicts);
}

PlanView detail::plan_view_of(const pipeline::Analysis& analysis,
                              const std::vector<FileGroup>& groups,
                              const std::vector<EssenceGap>& gaps, const Settings& settings,
                              const SlashChoices& choices, bool check_conflicts) {
    PlanView view;
    for (const auto& [path, message] : analysis.failures)
        view.failures.push_back(fmt::format("{}: {}", paths::display(path), message));
    auto planned = plan_for_groups(groups, settings, choices);
    if (!planned) {
        view.problems.push_back(planned.error().display());
        return view;
    }
    const auto& items = *planned;
    // The two rules of the engine's conflict check, with one look at the file system per item
    // shared by the messages and the row marks.
    std::vector<char> marked(items.size(), 0);
    if (check_conflicts) {
        std::unordered_map<std::string, std::size_t> first_use;
        std::vector<char> taken(items.size(), 0);
        ExistenceCheck fs_check;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            if (fs_check.exists(item.target) &&
                !paths::same_components(item.target, item.file.path)) {
                taken[i] = 1;
                view.problems.push_back("target exists: " + paths::display(item.target));
            }
            auto [it, fresh] = first_use.emplace(component_key(item.target.native()), i);
            if (!fresh) {
                view.problems.push_back("duplicate target: " + paths::display(item.target));
                marked[it->second] = 1;
                marked[i] = 1;
            }
        }
        for (std::size_t i = 0; i < items.size(); ++i) marked[i] = marked[i] || taken[i];
    }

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
            row.conflict = marked[k] != 0;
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
    const std::pair<JobId, std::uint64_t> grouped{job->id, job->analysis_serial};
    if (grouped_for_ != grouped) {
        groups_ = grouping::group_files(job->analysis->files, detail::kThresholdMbps);
        gaps_ = grouping::missing_essences(groups_, job->analysis->files);
        grouped_for_ = grouped;
    }
    view_ = detail::plan_view_of(*job->analysis, groups_, gaps_, state.settings, job->slash_choices,
                                 key.ready);
    ++computations_;
    key_ = std::move(key);
    return view_;
}

}  // namespace vesk::worker
