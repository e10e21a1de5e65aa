#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/paths.hpp"
#include "engine/unique_fd.hpp"
#include "text/utf8.hpp"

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

namespace {

// The naming engine of each group: every package may carry its own slash decision. Groups that
// need the same engine share one; a deque keeps the engines in place as more are added, so the
// pointers handed out stay valid.
class EngineChooser {
  public:
    EngineChooser(const Settings& settings, const SlashChoices& choices)
        : settings_(settings), choices_(choices) {}

    Result<const NamingEngine*> engine_for(const FileGroup& group) {
        state::SlashChoice wanted{settings_.slash_mode, settings_.slash_separator};
        if (auto it = choices_.find(group.name); it != choices_.end()) wanted = it->second;
        for (const auto& [choice, engine] : engines_)
            if (choice == wanted) return &engine;
        Settings copy = settings_;
        copy.slash_mode = wanted.mode;
        copy.slash_separator = wanted.separator;
        auto engine = make_naming_engine(copy);
        if (!engine) return std::move(engine).error();
        engines_.emplace_back(std::move(wanted), std::move(*engine));
        return &engines_.back().second;
    }

  private:
    const Settings& settings_;
    const SlashChoices& choices_;
    std::deque<std::pair<state::SlashChoice, NamingEngine>> engines_;
};

}  // namespace

Result<std::vector<pipeline::PlanItem>> plan_for_groups(const std::vector<FileGroup>& groups,
                                                        const Settings& settings,
                                                        const SlashChoices& choices) {
    // A run of groups that share an engine is planned in one call.
    EngineChooser chooser(settings, choices);
    if (choices.empty()) {
        if (groups.empty()) return std::vector<pipeline::PlanItem>{};
        auto engine = chooser.engine_for(groups.front());
        if (!engine) return std::move(engine).error();
        return pipeline::build_plan(groups, **engine, settings.output_folder, settings.in_place);
    }
    std::vector<pipeline::PlanItem> items;
    std::vector<FileGroup> run;
    for (std::size_t i = 0; i < groups.size();) {
        auto engine = chooser.engine_for(groups[i]);
        if (!engine) return std::move(engine).error();
        run.clear();
        for (; i < groups.size(); ++i) {
            auto next = chooser.engine_for(groups[i]);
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
    // `path` as text: a target is made as text, and splitting it into a path object for every
    // row costs more than the look-up itself.
    bool exists(const std::string& path) {
        const auto slash = path.rfind('/');
        const std::string_view name = slash == std::string::npos
                                          ? std::string_view(path)
                                          : std::string_view(path).substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return plain(path);
        const std::string_view parent = slash == std::string::npos ? std::string_view()
                                        : slash == 0               ? std::string_view("/")
                                                     : std::string_view(path).substr(0, slash);
        Folder& folder = folder_of(parent);
        if (!folder.fd.valid()) return plain(path);
        if (folder.listed && is_ascii(name) && !folder.names.contains(ascii_lower(name)))
            return false;
        struct stat st;
        return ::fstatat(folder.fd.get(), std::string(name).c_str(), &st, 0) == 0;
    }

  private:
    struct Folder {
        UniqueFd fd;
        bool listed = false;
        std::unordered_set<std::string> names;  // ASCII lower case
    };

    Folder& folder_of(std::string_view parent) {
        auto it = folders_.find(parent);
        if (it != folders_.end()) return it->second;
        Folder folder;
        const std::string dir = parent.empty() ? std::string(".") : std::string(parent);
        folder.fd = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
        return folders_.emplace(std::string(parent), std::move(folder)).first->second;
    }

    static bool plain(const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0;
    }

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders_;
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

namespace {

// `base / name` as `std::filesystem::path` joins them, on text.
std::string join_path(std::string_view base, std::string_view name) {
    if (base.empty() || (!name.empty() && name.front() == '/')) return std::string(name);
    std::string out;
    out.reserve(base.size() + 1 + name.size());
    out.append(base);
    if (out.back() != '/') out += '/';
    out.append(name);
    return out;
}

// Every file's name, by its place in the flattened groups. A plan of thousands of files is made
// again on every keystroke in the naming settings, and the names are most of it: they are made
// on a few threads at once (an engine keeps no state between calls).
std::vector<std::optional<Result<std::string>>> name_files(
    const std::vector<FileGroup>& groups, const std::vector<const NamingEngine*>& engines) {
    std::vector<std::size_t> start(engines.size() + 1, 0);
    for (std::size_t g = 0; g < engines.size(); ++g)
        start[g + 1] = start[g] + groups[g].files.size();
    const std::size_t total = start.back();
    std::vector<std::optional<Result<std::string>>> names(total);

    auto name_range = [&](std::size_t from, std::size_t to) {
        std::size_t g = static_cast<std::size_t>(
            std::upper_bound(start.begin(), start.end(), from) - start.begin() - 1);
        for (std::size_t i = from; i < to; ++i) {
            while (i >= start[g + 1]) ++g;
            names[i].emplace(
                engines[g]->generate_filename(groups[g].files[i - start[g]], groups[g].resolution));
        }
    };
    constexpr std::size_t kFilesPerThread = 1024;
    constexpr std::size_t kMaxThreads = 4;
    const std::size_t hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t parts =
        std::min({kMaxThreads, hardware, (total + kFilesPerThread - 1) / kFilesPerThread});
    if (parts <= 1) {
        name_range(0, total);
        return names;
    }
    std::vector<std::exception_ptr> failures(parts);
    std::vector<std::thread> helpers;
    helpers.reserve(parts - 1);
    for (std::size_t p = 1; p < parts; ++p) {
        helpers.emplace_back([&, p] {
            try {
                name_range(total * p / parts, total * (p + 1) / parts);
            } catch (...) {
                failures[p] = std::current_exception();
            }
        });
    }
    try {
        name_range(0, total / parts);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    for (auto& t : helpers) t.join();
    for (auto& f : failures)
        if (f) std::rethrow_exception(f);
    return names;
}

// Every file's target in plan order, as `plan_for_groups` plans it (the same names, folders and
// first error), kept as text and without a copy of each file: the view needs nothing more.
Result<std::vector<std::string>> plan_targets(const std::vector<FileGroup>& groups,
                                              const Settings& settings,
                                              const SlashChoices& choices) {
    // Engines in group order; planning stops at the first group whose engine cannot be made.
    EngineChooser chooser(settings, choices);
    std::vector<const NamingEngine*> engines;
    std::optional<Error> engine_error;
    for (const FileGroup& group : groups) {
        auto engine = chooser.engine_for(group);
        if (!engine) {
            engine_error = std::move(engine).error();
            break;
        }
        engines.push_back(*engine);
    }
    auto names = name_files(groups, engines);

    std::vector<std::string> targets;
    targets.reserve(names.size());
    std::string_view last_folder;  // the source folder `parent` was made for
    std::string parent;
    std::size_t k = 0;
    for (std::size_t g = 0; g < engines.size(); ++g) {
        for (const MxfFile& file : groups[g].files) {
            auto& name = *names[k++];
            if (!name) return std::move(name).error();
            if (!settings.in_place) {
                if (!settings.output_folder)
                    return Error::InvalidPattern("Destination required unless in-place");
                targets.push_back(join_path(settings.output_folder->native(), *name));
                continue;
            }
            const std::string& source = file.path.native();
            const auto slash = source.rfind('/');
            const std::string_view folder = slash == std::string::npos
                                                ? std::string_view()
                                                : std::string_view(source).substr(0, slash + 1);
            if (folder.empty() || folder != last_folder) {
                if (!file.path.has_parent_path())
                    return Error::InvalidPattern("No parent folder for " +
                                                 paths::display(file.path));
                parent = file.path.parent_path().native();
                last_folder = folder;
            }
            targets.push_back(join_path(parent, *name));
        }
    }
    if (engine_error) return std::move(*engine_error);
    return targets;
}

// The last component of a target, as `std::filesystem::path::filename` gives it.
std::string_view file_name_of(std::string_view target) {
    const auto slash = target.rfind('/');
    return slash == std::string_view::npos ? target : target.substr(slash + 1);
}

}  // namespace

PlanView detail::plan_view_of(const pipeline::Analysis& analysis,
                              const std::vector<FileGroup>& groups,
                              const std::vector<EssenceGap>& gaps, const Settings& settings,
                              const SlashChoices& choices, bool check_conflicts) {
    PlanView view;
    for (const auto& [path, message] : analysis.failures)
        view.failures.push_back(fmt::format("{}: {}", paths::display(path), message));
    auto planned = plan_targets(groups, settings, choices);
    if (!planned) {
        view.problems.push_back(planned.error().display());
        return view;
    }
    const std::vector<std::string>& targets = *planned;
    // The two rules of the engine's conflict check, with one look at the file system per item
    // shared by the messages and the row marks.
    std::vector<char> marked(targets.size(), 0);
    if (check_conflicts) {
        // Keyed by the target itself where it already is its own component key (the usual
        // case), so thousands of keys are not copied.
        std::unordered_map<std::string_view, std::size_t> first_use;
        first_use.reserve(targets.size());
        std::deque<std::string> made_keys;
        std::vector<char> taken(targets.size(), 0);
        ExistenceCheck fs_check;
        std::size_t i = 0;
        for (const FileGroup& group : groups) {
            for (const MxfFile& file : group.files) {
                if (i >= targets.size()) break;
                const std::string& target = targets[i];
                if (fs_check.exists(target) &&
                    !paths::same_components(std::filesystem::path(target), file.path)) {
                    taken[i] = 1;
                    view.problems.push_back("target exists: " + text::lossy(target));
                }
                std::string_view key = target;
                if (target.find("//") != std::string::npos ||
                    target.find("/.") != std::string::npos || target.ends_with('/'))
                    key = made_keys.emplace_back(component_key(target));
                auto [it, fresh] = first_use.emplace(key, i);
                if (!fresh) {
                    view.problems.push_back("duplicate target: " + text::lossy(target));
                    marked[it->second] = 1;
                    marked[i] = 1;
                }
                ++i;
            }
        }
        for (std::size_t k = 0; k < targets.size(); ++k) marked[k] = marked[k] || taken[k];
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
        for (std::size_t n = 0; n < group.files.size() && k < targets.size(); ++n, ++k) {
            const MxfFile& file = group.files[n];
            PlanItemView row;
            row.track = file.track.track_identifier();
            row.current_name = file.file_name;
            const std::string_view last = file_name_of(targets[k]);
            if (!last.empty()) row.new_name = text::lossy(last);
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
    const bool ready = job->state.is(JobState::Kind::Ready);
    Key key{job->id,        job->analysis_serial, ready,
            state.settings, job->slash_choices,   ready ? state.disk_generation : 0};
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
