#include "engine/pipeline/plan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "engine/file_ops.hpp"
#include "engine/journal_saver.hpp"
#include "engine/parallel.hpp"
#include "engine/paths.hpp"
#include "engine/rollback.hpp"
#include "engine/storage_calls.hpp"
#include "engine/storage_fd.hpp"
#include "text/utf8.hpp"

namespace vesk::pipeline {

namespace fs = std::filesystem;

namespace {

// Outcomes reach the journal about this often. A run that dies in between loses only their
// records: undo finds such moves and copies on disk by themselves.
constexpr std::chrono::seconds kSaveEvery{1};

// `base / name` as `std::filesystem::path` joins them, on text: a path object splits its text
// into components, which for thousands of targets costs more than the naming.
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
    std::span<const FileGroup> groups, std::span<const NamingEngine* const> engines) {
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
    constexpr std::size_t kMaxThreads = 8;
    parallel::for_ranges(total, kFilesPerThread, kMaxThreads, name_range);
    return names;
}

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

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names compared without ASCII case, for volumes that ignore it.
struct FoldedHash {
    std::size_t operator()(std::string_view s) const {
        std::size_t h = 14695981039346656037ull;
        for (char c : s) h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 1099511628211ull;
        return h;
    }
};
struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
        return true;
    }
};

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
    // One call to storage: a lookup, or a folder's listing and a lookup.
    bool exists(std::string_view path) {
        storage::Call call;
        const auto slash = path.rfind('/');
        const std::string_view name =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") return plain(path);
        const std::string_view parent = slash == std::string_view::npos ? std::string_view()
                                        : slash == 0                    ? std::string_view("/")
                                                                        : path.substr(0, slash);
        Folder& folder = folder_of(parent);
        if (!folder.fd.valid()) return plain(path);
        if (folder.listed && is_ascii(name) && !folder.names.contains(name)) return false;
        struct stat st;
        return ::fstatat(folder.fd.get(), std::string(name).c_str(), &st, 0) == 0;
    }

  private:
    struct Folder {
        storage::Fd fd;  // closed as a call when the check ends
        bool listed = false;
        std::string pool;  // the names one after another, which `names` views
        std::unordered_set<std::string_view, FoldedHash, FoldedEqual> names;
    };

    Folder& folder_of(std::string_view parent) {
        auto it = folders_.find(parent);
        if (it != folders_.end()) return it->second;
        // Listed in its place in the map: `names` views `pool`, which must not move.
        Folder& folder = folders_[std::string(parent)];
        const std::string dir = parent.empty() ? std::string(".") : std::string(parent);
        folder.fd = storage::Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.fd.valid()) {
            // A second descriptor: the listing consumes it.
            int list_fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr) {
                folder.listed = true;
                std::vector<std::size_t> ends;
                while (const dirent* e = ::readdir(d)) {
                    folder.pool.append(e->d_name);
                    ends.push_back(folder.pool.size());
                }
                ::closedir(d);
                folder.names.reserve(ends.size());
                std::size_t from = 0;
                for (std::size_t to : ends) {
                    folder.names.emplace(std::string_view(folder.pool).substr(from, to - from));
                    from = to;
                }
            } else if (list_fd >= 0) {
                ::close(list_fd);
            }
        }
        return folder;
    }

    static bool plain(std::string_view path) {
        struct stat st;
        return ::stat(std::string(path).c_str(), &st) == 0;
    }

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, Folder, Hash, std::equal_to<>> folders_;
};

}  // namespace

Result<std::vector<std::string>> plan_targets(std::span<const FileGroup> groups,
                                              std::span<const NamingEngine* const> engines,
                                              const std::optional<fs::path>& destination,
                                              bool in_place) {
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
            if (!in_place) {
                if (!destination)
                    return Error::InvalidPattern("Destination required unless in-place");
                targets.push_back(join_path(destination->native(), *name));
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
    return targets;
}

Result<std::vector<PlanItem>> build_plan(std::span<const FileGroup> groups,
                                         std::span<const NamingEngine* const> engines,
                                         const std::optional<fs::path>& destination,
                                         bool in_place) {
    auto targets = plan_targets(groups, engines, destination, in_place);
    if (!targets) return std::move(targets).error();
    std::vector<PlanItem> items;
    items.reserve(targets->size());
    std::size_t k = 0;
    for (std::size_t g = 0; g < engines.size(); ++g)
        for (const MxfFile& file : groups[g].files)
            items.push_back({file, fs::path(std::move((*targets)[k++]))});
    return items;
}

Result<std::vector<PlanItem>> build_plan(const std::vector<FileGroup>& groups,
                                         const NamingEngine& engine,
                                         const std::optional<fs::path>& destination,
                                         bool in_place) {
    const std::vector<const NamingEngine*> engines(groups.size(), &engine);
    return build_plan(std::span<const FileGroup>(groups), engines, destination, in_place);
}

TargetConflicts check_targets(std::span<const std::string_view> targets,
                              std::span<const fs::path* const> sources) {
    TargetConflicts out;
    out.marked.assign(targets.size(), false);
    // Keyed by the target itself where it already is its own component key (the usual case),
    // so thousands of keys are not copied.
    std::unordered_map<std::string_view, std::size_t> first_use;
    first_use.reserve(targets.size());
    std::deque<std::string> made_keys;
    ExistenceCheck fs_check;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const std::string_view target = targets[i];
        if (fs_check.exists(target) && !paths::same_components(fs::path(target), *sources[i])) {
            out.marked[i] = true;
            out.messages.push_back("target exists: " + text::lossy(target));
        }
        std::string_view key = target;
        if (target.find("//") != std::string_view::npos ||
            target.find("/.") != std::string_view::npos || target.ends_with('/'))
            key = made_keys.emplace_back(component_key(target));
        auto [it, fresh] = first_use.emplace(key, i);
        if (!fresh) {
            out.messages.push_back("duplicate target: " + text::lossy(target));
            out.marked[it->second] = true;
            out.marked[i] = true;
        }
    }
    return out;
}

std::vector<std::string> check_conflicts(const std::vector<PlanItem>& items) {
    std::vector<std::string_view> targets;
    std::vector<const fs::path*> sources;
    targets.reserve(items.size());
    sources.reserve(items.size());
    for (const auto& item : items) {
        targets.push_back(item.target.native());
        sources.push_back(&item.file.path);
    }
    return check_targets(targets, sources).messages;
}

Result<void> execute_file_operation(const fs::path& source, const fs::path& target,
                                    std::string_view operation) {
    // A file that already carries its planned name stays as it is.
    const bool in_place = paths::same_components(source, target);
    if (operation == "copy")
        return in_place ? Result<void>{} : file_ops::copy_no_replace(source, target);
    if (operation == "move")
        return in_place ? Result<void>{} : file_ops::move_no_replace(source, target);
    return Error::Other("Invalid operation: " + std::string(operation));
}

Result<ExecutionReport> execute_plan(const std::vector<PlanItem>& items, std::string_view operation,
                                     const fs::path& journal_folder,
                                     const ProgressCallback& progress) {
    if (operation != "copy" && operation != "move")
        return Error::InvalidPattern("Invalid operation: " + std::string(operation) +
                                     " (expected copy or move)");

    // Held until the run returns: another run or undo in this folder waits for it.
    auto journal = rollback::Journal::open(journal_folder);
    if (!journal) return std::move(journal).error();
    journal->remove_stale_temporaries();
    rollback::PathPairs pairs;
    pairs.reserve(items.size());
    for (const auto& item : items) pairs.emplace_back(item.file.path, item.target);
    auto rollback_path = journal->append_run(pairs, operation);
    if (!rollback_path) return std::move(rollback_path).error();
    pairs = {};

    ExecutionReport report;
    report.rollback_path = std::move(*rollback_path);
    report.operation = std::string(operation);

    // Outcomes are saved on a thread of the run's own while the next items are copied: a save's
    // fsync waits for whatever the file system commits with it, the copies' data included.
    rollback::JournalSaver saver(*journal, journal->history().runs.size() - 1, kSaveEvery);
    std::optional<std::string> not_saved;  // set once a save has failed: the run stops
    for (std::size_t i = 0; i < items.size(); ++i) {
        const fs::path& source = items[i].file.path;
        const fs::path& target = items[i].target;
        if (!not_saved)
            if (auto failed = saver.failure())
                not_saved =
                    "not done: the rollback file could not be saved (" + failed->display() + ")";
        std::optional<std::string> error;
        if (not_saved) {
            error = *not_saved;
            report.failed.emplace_back(source, *error);
        } else if (auto done = execute_file_operation(source, target, operation); done) {
            report.succeeded.emplace_back(source, target);
        } else {
            error = done.error().display();
            report.failed.emplace_back(source, *error);
        }
        // Handed over only now that the operation has returned (a copy is at its name), so the
        // journal never says Done before it is. Items not tried stay Planned. The run's entries
        // were made from the items in order, so entry i is item i's own (a repeated pair keeps an
        // outcome per item).
        if (!not_saved) saver.record(i, error);
        if (progress) progress(FileProgress{source, target, error, i + 1, items.size()});
    }

    // The last save is the run's own, durable before the run is reported; it follows a save
    // still under way, which must not replace it.
    saver.finish();
    auto saved = journal->save();
    if (!saved) return std::move(saved).error();
    report.verification = rollback::verify(journal->history().runs.back());
    return report;
}

}  // namespace vesk::pipeline
