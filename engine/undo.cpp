#include "engine/undo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "engine/file_ops.hpp"
#include "engine/journal_reader.hpp"
#include "engine/paths.hpp"
#include "engine/storage_calls.hpp"
#include "engine/unique_fd.hpp"
#include "text/utf8.hpp"

namespace vesk::rollback {

namespace fs = std::filesystem;

namespace {

// The text an entry's undo may add at most: an error member whose text holds one of the paths
// and a fixed phrase (or a system error text), and the longer status name.
std::size_t undo_growth_bound(const RollbackEntry& entry) {
    const auto escaped_size = [](const std::string& s) {
        std::size_t n = s.size();
        for (unsigned char c : s)
            if (c < 0x20)
                n += 5;
            else if (c == '"' || c == '\\')
                n += 1;
        return n;
    };
    return 100 + std::max(escaped_size(entry.original_path), escaped_size(entry.new_path));
}

bool path_exists(const char* path) {
    storage::Call call;
    struct stat st {};
    return ::stat(path, &st) == 0;
}

bool is_folder(const char* path) {
    storage::Call call;
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether both paths reach one and the same file (then a "copy" of it is the original).
bool same_file(const fs::path& a, const fs::path& b) {
    if (paths::same_components(a, b)) return true;
    storage::Call call;
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A journal travels with its media, so its paths are outside input: only absolute paths
// without ".." and without NUL bytes are acted on.
bool unsafe_path(const fs::path& path) {
    if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return true;
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

// Whether `path` lies at or below `folder` (canonical), its folder's links resolved.
bool inside(const fs::path& folder, const fs::path& path) {
    storage::Call call;
    std::error_code ec;
    const fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec || path.filename().empty() || path.filename() == ".") return false;
    auto f = folder.begin();
    auto p = parent.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == parent.end() || *f != *p) return false;
    return true;
}

// Same size, then same bytes.
bool identical_files(const fs::path& a, const fs::path& b) {
    std::optional<storage::Call> opening(std::in_place);
    UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    // A share answers a close too.
    struct Closing {
        UniqueFd& a;
        UniqueFd& b;
        ~Closing() {
            storage::call([&] {
                a = UniqueFd();
                b = UniqueFd();
            });
        }
    } closing{fa, fb};
    if (!fa.valid() || !fb.valid()) return false;
    struct stat sa {};
    struct stat sb {};
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
    opening.reset();
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return false;  // one file, not a copy
    // Uninitialised buffers no larger than the files: most media entries are compared once.
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(sa.st_size + 1, 1 << 20));
    const std::unique_ptr<char[]> ba(new char[chunk]);
    const std::unique_ptr<char[]> bb(new char[chunk]);
    // Each part of each file is one call to storage.
    const auto fill = [chunk](int fd, char* buffer) -> ssize_t {
        storage::Call call;
        std::size_t got = 0;
        while (got < chunk) {
            const ssize_t n = ::read(fd, buffer + got, chunk - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(got);
    };
    for (;;) {
        const ssize_t na = fill(fa.get(), ba.get());
        const ssize_t nb = fill(fb.get(), bb.get());
        if (na < 0 || nb < 0 || na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.get(), bb.get(), static_cast<std::size_t>(na)) != 0) return false;
    }
}

// `folder` is the journal's folder (canonical), or empty where none is known.
std::optional<std::string> undo_entry(const RollbackEntry& entry, bool is_copy,
                                      const fs::path& folder) {
    const fs::path original(entry.original_path);
    const fs::path target(entry.new_path);
    for (const fs::path* path : {&original, &target})
        if (unsafe_path(*path)) return "refusing unsafe path " + paths::display(*path);
    if (!path_exists(target.c_str())) {
        // An undo that died after this rename but before its save.
        if (!is_copy && path_exists(original.c_str())) return std::nullopt;
        return paths::display(target) + " does not exist";
    }
    if (!folder.empty() && !inside(folder, target))
        return paths::display(target) + " is outside the journal's folder, refusing it";
    if (is_folder(target.c_str())) return paths::display(target) + " is a folder, refusing it";
    if (is_copy) {
        // A copy onto itself made nothing new; deleting it would delete the only file.
        if (same_file(target, original)) return std::nullopt;
        if (storage::call([&] { return ::unlink(target.c_str()); }) != 0)
            return os_error_text(errno);
        return std::nullopt;
    }
    if (path_exists(original.c_str()))
        return "original " + paths::display(original) + " already exists, refusing to overwrite";
    if (auto moved = file_ops::move_no_replace(target, original); !moved)
        return moved.error().message();
    return std::nullopt;
}

// A Planned entry whose operation was carried out by a run that died before its outcome reached
// the journal: a move whose file sits at its new path while its original name is free, or a
// finished copy identical to its original. Anything else is left alone.
bool done_before_crash(const RollbackEntry& entry, bool is_copy, const fs::path& folder) {
    if (entry.status != EntryStatus::Planned) return false;
    const fs::path original(entry.original_path);
    const fs::path target(entry.new_path);
    if (unsafe_path(original) || unsafe_path(target)) return false;
    if (!folder.empty() && !inside(folder, target)) return false;
    if (!path_exists(target.c_str())) return false;
    if (!is_copy) return !path_exists(original.c_str());
    return identical_files(original, target);
}

}  // namespace

std::vector<std::string> verify(const RollbackRecord& record) {
    std::vector<std::string> problems;
    const bool is_copy = record.operation == "copy";
    for (const auto& entry : record.entries) {
        const std::string original = text::lossy(entry.original_path);
        const std::string target = text::lossy(entry.new_path);
        if (entry.status == EntryStatus::Planned) {
            problems.push_back(original + " was never processed (still Planned)");
        } else if (entry.status == EntryStatus::Done) {
            if (!path_exists(entry.new_path.c_str()))
                problems.push_back(original + " marked Done but " + target + " does not exist");
            // A file that already had its name was left where it is: its original is the result.
            if (!is_copy && path_exists(entry.original_path.c_str()) &&
                !paths::same_components(fs::path(entry.original_path), fs::path(entry.new_path)))
                problems.push_back(target + " marked Done but original " + original +
                                   " still exists");
        }
    }
    return problems;
}

UndoResults undo_runs(std::vector<RollbackRecord>& runs, std::size_t start) {
    return undo_runs_within(runs, start, fs::path());
}

UndoResults undo_runs_within(std::vector<RollbackRecord>& runs, std::size_t start,
                             const fs::path& folder) {
    UndoResults results;
    if (start >= runs.size()) return results;
    for (std::size_t r = runs.size(); r-- > start;) {
        RollbackRecord& run = runs[r];
        const bool is_copy = run.operation == "copy";
        for (auto e = run.entries.rbegin(); e != run.entries.rend(); ++e) {
            RollbackEntry& entry = *e;
            const bool attempt =
                entry.status == EntryStatus::Done || done_before_crash(entry, is_copy, folder);
            if (!attempt) continue;
            if (auto failure = undo_entry(entry, is_copy, folder)) {
                entry.status = EntryStatus::Done;
                entry.error = failure;
            } else {
                entry.status = EntryStatus::RolledBack;
                entry.error.reset();
            }
            results.push_back({entry, entry.error});
        }
    }
    return results;
}

std::uintmax_t undo_growth_bound(const std::vector<RollbackRecord>& runs, std::size_t start) {
    std::uintmax_t bound = 0;
    for (std::size_t r = start; r < runs.size(); ++r)
        for (const auto& entry : runs[r].entries)
            if (entry.status == EntryStatus::Done || entry.status == EntryStatus::Planned)
                bound += undo_growth_bound(entry);
    return bound;
}

Result<void> check_undo_fits(const fs::path& path, std::size_t size,
                             const std::vector<RollbackRecord>& runs, std::size_t start) {
    if (size + undo_growth_bound(runs, start) > kMaxJournalBytes)
        return Error::Io(paths::display(path) + " is too large for a rollback file");
    return {};
}

fs::path canonical_folder(const fs::path& folder) {
    storage::Call call;
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    return ec ? fs::absolute(folder, ec).lexically_normal() : canonical;
}

}  // namespace vesk::rollback
