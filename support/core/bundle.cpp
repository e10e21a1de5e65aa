#include "support/core/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/unique_fd.hpp"
#include "support/core/minisign.hpp"
#include "support/core/release.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

// Link chains longer than this are refused, as the kernel refuses them.
constexpr int kMaxLinkHops = 40;

std::optional<fs::path> bundle_of_executable(const fs::path& exe) {
    if (exe.filename() != "vesk" || exe.parent_path().filename() != "bin") return std::nullopt;
    return exe.parent_path().parent_path();
}

std::optional<fs::path> read_self_exe() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return bundle_of_executable(exe);
}

// Recorded before main so that a later replacement of the bundle cannot change the answer.
const std::optional<fs::path> g_running_bundle = read_self_exe();

struct ReadArchive {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Splits an entry name into its components, without "." parts; nullopt when it is absolute or
// has a ".." part.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    for (auto& part : split(name)) {
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    }
    return parts;
}

// What the archive has made so far, keyed by components below the destination.
enum class Kind { Folder, File, Link };
struct Made {
    Kind kind;
    std::string target;  // of a link
};
using Tree = std::map<std::vector<std::string>, Made>;

// Follows `target` from the folder `at` through the tree made so far, leaving the result in `at`.
// Fails when it leaves the top-level folder, when it climbs out of a name that does not exist
// yet (a later entry could make that name a link), or after too many links. `unknown` tells
// whether the walk has passed such a name, also inside a link it followed.
bool resolve(const Tree& tree, std::vector<std::string>& at, std::string_view target, int& hops,
             bool& unknown) {
    if (target.empty() || target.front() == '/') return false;
    for (const auto& part : split(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (unknown || at.size() <= 1) return false;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        if (unknown) continue;
        const auto it = tree.find(at);
        if (it == tree.end() || it->second.kind == Kind::File) {
            unknown = true;  // nothing below a file or a missing name can be checked
        } else if (it->second.kind == Kind::Link) {
            if (++hops > kMaxLinkHops) return false;
            at.pop_back();
            if (!resolve(tree, at, it->second.target, hops, unknown)) return false;
        }
    }
    return true;
}

Error archive_error(archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return Error::Other(fmt::format("Failed to unpack the update archive: {}{}{}", what,
                                    text ? ": " : "", text ? text : ""));
}

Error unpack_failed(std::string_view what) {
    return Error::Other(fmt::format("Failed to unpack the update archive: {}", what));
}

Error refused(std::string_view name, std::string_view why) {
    return Error::Other(fmt::format("The update archive entry '{}' was refused: {}", name, why));
}

Error write_error(std::string_view name, int err) {
    return Error::Other(fmt::format("Failed to unpack the update archive: {}: {}", name,
                                    Error::from_errno(err).display()));
}

bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Opens the folder `parts[0..count)` below `root` without following links, making missing
// folders (which the tree then records).
Result<UniqueFd> open_folder(int root, const std::vector<std::string>& parts, std::size_t count,
                             Tree& tree, std::string_view name) {
    UniqueFd fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) return write_error(name, errno);
    std::vector<std::string> prefix;
    for (std::size_t i = 0; i < count; ++i) {
        prefix.push_back(parts[i]);
        const auto it = tree.find(prefix);
        if (it == tree.end()) {
            if (::mkdirat(fd.get(), parts[i].c_str(), 0755) != 0) return write_error(name, errno);
            tree.emplace(prefix, Made{Kind::Folder, {}});
        } else if (it->second.kind != Kind::Folder) {
            return refused(name, "path through a link or file");
        }
        UniqueFd next(
            ::openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return write_error(name, errno);
        fd = std::move(next);
    }
    return fd;
}

bool pwrite_all(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Writes the data of a regular file entry; holes stay holes.
Result<void> write_file(archive* in, int folder, const std::string& leaf, archive_entry* entry,
                        std::uint64_t declared, std::string_view name) {
    UniqueFd fd(
        ::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return write_error(name, errno);
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return archive_error(in, name);
        if (offset < 0 || static_cast<std::uint64_t>(offset) > declared ||
            size > declared - static_cast<std::uint64_t>(offset)) {
            return refused(name, "data beyond its declared size");
        }
        if (!pwrite_all(fd.get(), static_cast<const char*>(block), size, offset)) {
            return write_error(name, errno);
        }
    }
    if (::ftruncate(fd.get(), static_cast<off_t>(declared)) != 0) return write_error(name, errno);
    if (::fchmod(fd.get(), archive_entry_perm(entry) & 0777) != 0) return write_error(name, errno);
    if (archive_entry_mtime_is_set(entry)) {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
        (void)::futimens(fd.get(), times);
    }
    if (fd.close() != 0) return write_error(name, errno);
    return {};
}

// The names in the open folder, without "." and "..".
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> names;
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!d) {
        if (listing >= 0) ::close(listing);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

// Removes `name` in `dir` and everything below it without following links.
void remove_tree_at(int dir, const char* name) {
    {
        const UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            ::unlinkat(dir, name, 0);
            return;
        }
        for (const auto& n : names_in(fd.get())) remove_tree_at(fd.get(), n.c_str());
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

std::optional<fs::path> running_bundle() {
    return g_running_bundle;
}

namespace {

// The marker is a short list; anything larger is not one.
constexpr std::size_t kMaxMarkerBytes = 1 << 20;

Error not_a_bundle(const fs::path& bundle) {
    return Error::Other(fmt::format(
        "{} is not a Vesk bundle; reinstall Vesk (make install, see its README) to update it",
        bundle.string()));
}

bool is_allowed_text(const fs::path& bundle) {
    if (!bundle.is_absolute()) return false;
    const fs::path normal = bundle.lexically_normal();
    if (normal != bundle && normal / "" != bundle) return false;
    std::vector<std::string> parts;
    for (const auto& part : normal.relative_path()) {
        if (part.empty()) continue;
        if (part == ".." || part == ".") return false;
        parts.push_back(part.string());
    }
    if (parts.size() < 2) return false;  // "/" and the top-level folders themselves
    // /usr belongs to the system's packages; /usr/local is the administrator's.
    if (parts[0] == "usr") return parts.size() >= 3 && parts[1] == "local";
    return true;
}

}  // namespace

// Judged on the text and on where it leads: /lib/vesk is /usr/lib/vesk where /lib links to
// /usr/lib.
bool is_allowed_place(const fs::path& bundle) {
    if (!is_allowed_text(bundle)) return false;
    const fs::path dir = bundle.filename().empty() ? bundle.parent_path() : bundle;
    std::error_code ec;
    const fs::path parent = fs::weakly_canonical(dir.parent_path(), ec);
    return !ec && is_allowed_text(parent / dir.filename());
}

Result<std::vector<std::string>> owned_files_at(int bundle_fd) {
    const std::string marker(kMarkerName);
    UniqueFd fd(
        ::openat(bundle_fd, marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return Error::Other(fmt::format("no {}", marker));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxMarkerBytes) {
        return Error::Other(fmt::format("{} is not a marker file", marker));
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    std::vector<std::string> files;
    bool header = true;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (header) {
            if (line != kMarkerHeader)
                return Error::Other(fmt::format("{} is not a marker", marker));
            header = false;
            continue;
        }
        if (line.empty()) continue;
        const auto parts = safe_components(line);
        if (!parts || parts->empty()) {
            return Error::Other(fmt::format("{} names '{}' outside the bundle", marker, line));
        }
        std::string joined;
        for (const auto& part : *parts) joined += (joined.empty() ? "" : "/") + part;
        files.push_back(std::move(joined));
    }
    if (header) return Error::Other(fmt::format("{} is not a marker", marker));
    return files;
}

Result<void> require_bundle(const fs::path& bundle) {
    if (!is_allowed_place(bundle)) return not_a_bundle(bundle);
    UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return not_a_bundle(bundle);
    struct stat bin {};
    struct stat exe {};
    if (!owned_files_at(fd.get()) || ::fstatat(fd.get(), "bin", &bin, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(bin.st_mode) || ::fstatat(fd.get(), "bin/vesk", &exe, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(exe.st_mode)) {
        return not_a_bundle(bundle);
    }
    return {};
}

bool is_replaceable_location(const fs::path& bundle) {
    return require_bundle(bundle).ok();
}

bool holds_executable(const fs::path& bundle) {
    struct stat st {};
    return is_real_dir(bundle) && ::lstat((bundle / "bin" / "vesk").c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

Result<std::string> unpack_at(int archive_fd, int dest_fd, const UnpackBudget& budget) {
    std::unique_ptr<archive, ReadArchive> in(archive_read_new());
    if (!in) return unpack_failed("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    if (archive_read_open_fd(in.get(), archive_fd, 1 << 16) != ARCHIVE_OK) {
        return archive_error(in.get(), "cannot open");
    }

    Tree tree;
    std::set<std::string> tops;
    std::uint64_t entries = 0, bytes = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return archive_error(in.get(), "damaged archive");
        if (++entries > budget.max_entries) {
            return unpack_failed(
                fmt::format("too many entries (more than {})", budget.max_entries));
        }
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        const auto parts = safe_components(name);
        if (!parts) return refused(name, "absolute path or '..'");
        if (parts->empty()) continue;  // the archive's own "./"

        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return refused(name, "not a file, folder or link");
        }
        if (parts->size() == 1 && type != AE_IFDIR) return refused(name, "not inside a folder");
        tops.insert(parts->front());
        if (tops.size() > 1) {
            return Error::Other("The update archive must hold exactly one top-level folder");
        }
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0) return refused(name, "no size");
        // Declared sizes, not the bytes that follow: a hole or a compressed run costs nothing
        // in the archive but its full size on disk.
        if (static_cast<std::uint64_t>(size) > budget.max_bytes - bytes) {
            return unpack_failed(
                fmt::format("too large (more than {} bytes unpacked)", budget.max_bytes));
        }
        bytes += static_cast<std::uint64_t>(size);

        if (const auto it = tree.find(*parts); it != tree.end()) {
            // Replacing an entry would change what earlier links were checked against.
            if (type == AE_IFDIR && !hardlink && it->second.kind == Kind::Folder) continue;
            return refused(name, "made twice");
        }
        const std::string& leaf = parts->back();
        auto folder = open_folder(dest_fd, *parts, parts->size() - 1, tree, name);
        if (!folder) return std::move(folder).error();
        const int at = folder->get();

        if (hardlink) {
            const auto target = safe_components(hardlink);
            if (!target || target->empty() || target->front() != parts->front()) {
                return refused(name, "hard link outside the bundle");
            }
            const auto it = tree.find(*target);
            if (it == tree.end() || it->second.kind != Kind::File) {
                return refused(name, "hard link to no file unpacked before it");
            }
            auto target_folder = open_folder(dest_fd, *target, target->size() - 1, tree, name);
            if (!target_folder) return std::move(target_folder).error();
            if (::linkat(target_folder->get(), target->back().c_str(), at, leaf.c_str(), 0) != 0) {
                return write_error(name, errno);
            }
            tree.emplace(*parts, Made{Kind::File, {}});
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            std::vector<std::string> resolved(parts->begin(), parts->end() - 1);
            int hops = 0;
            bool unknown = false;
            if (!target || !resolve(tree, resolved, target, hops, unknown)) {
                return refused(name, "link outside the bundle");
            }
            if (::symlinkat(target, at, leaf.c_str()) != 0) return write_error(name, errno);
            tree.emplace(*parts, Made{Kind::Link, target});
        } else if (type == AE_IFDIR) {
            if (::mkdirat(at, leaf.c_str(), 0700) != 0) return write_error(name, errno);
            tree.emplace(*parts, Made{Kind::Folder, {}});
            UniqueFd made(
                ::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // Later entries must be able to land inside.
            if (made.get() < 0 ||
                ::fchmod(made.get(), (archive_entry_perm(entry) & 0777) | 0700) != 0) {
                return write_error(name, errno);
            }
        } else {
            if (auto written =
                    write_file(in.get(), at, leaf, entry, static_cast<std::uint64_t>(size), name);
                !written) {
                return std::move(written).error();
            }
            tree.emplace(*parts, Made{Kind::File, {}});
        }
    }
    if (tops.size() != 1) {
        return Error::Other("The update archive must hold exactly one top-level folder");
    }
    const std::string top = *tops.begin();
    const auto bin = tree.find({top, "bin"});
    const auto exe = tree.find({top, "bin", "vesk"});
    if (bin == tree.end() || bin->second.kind != Kind::Folder || exe == tree.end() ||
        exe->second.kind != Kind::File) {
        return Error::Other("The update archive holds no bin/vesk in its top-level folder");
    }
    return top;
}

Result<fs::path> unpack(const fs::path& archive_path, const fs::path& dest,
                        const UnpackBudget& budget) {
    UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return unpack_failed(fmt::format("cannot open: {}", Error::from_errno(errno).display()));
    UniqueFd out(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.get() < 0) return write_error(dest.string(), errno);
    auto top = unpack_at(in.get(), out.get(), budget);
    if (!top) return std::move(top).error();
    return dest / *top;
}

namespace {

// Opens (making what is missing) the folder `rel` below `root` without following links; -1 when
// a part of it is not a folder.
UniqueFd open_or_make(int root, const std::string& rel) {
    UniqueFd fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (rel.empty()) return fd;
    for (const auto& part : split(rel)) {
        UniqueFd next(
            ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0 && errno == ENOENT && ::mkdirat(fd.get(), part.c_str(), 0755) == 0) {
            next = UniqueFd(
                ::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.get() < 0) return UniqueFd();
        fd = std::move(next);
    }
    return fd;
}

struct Owned {
    std::set<std::string> files;
    std::set<std::string> folders;  // every folder that holds an owned file
};

void settle_folder(int dir, const std::string& rel, int new_root, const Owned& owned) {
    const std::vector<std::string> names = names_in(dir);
    for (const auto& name : names) {
        if (rel.empty() && name == kMarkerName) continue;  // removed last, by the caller
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) && owned.folders.count(path)) {
            UniqueFd sub(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) continue;
            settle_folder(sub.get(), path, new_root, owned);
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);  // only when nothing is left in it
        } else if (!S_ISDIR(st.st_mode) && owned.files.count(path)) {
            ::unlinkat(dir, name.c_str(), 0);
        } else {
            // The user's: it moves over as a whole, unless the new bundle has that path.
            const UniqueFd target = open_or_make(new_root, rel);
            if (target.get() >= 0 &&
                ::renameat2(dir, name.c_str(), target.get(), name.c_str(), RENAME_NOREPLACE) == 0) {
                crash_point("settling");
            }
        }
    }
}

}  // namespace

bool settle_at(int aside_fd, const std::string& old_name, int new_fd) {
    struct stat st {};
    {
        UniqueFd old(
            ::openat(aside_fd, old_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (old.get() < 0) return errno == ENOENT;
        auto files = owned_files_at(old.get());
        // Without its list nothing in it is known to be the bundle's own: keep all of it.
        if (!files) return false;
        Owned owned;
        for (auto& file : *files) {
            for (auto slash = file.find('/'); slash != std::string::npos;
                 slash = file.find('/', slash + 1)) {
                owned.folders.insert(file.substr(0, slash));
            }
            owned.files.insert(std::move(file));
        }
        // The marker goes last, so that an interrupted run still knows what is the bundle's.
        settle_folder(old.get(), "", new_fd, owned);
        ::unlinkat(old.get(), std::string(kMarkerName).c_str(), 0);
    }
    ::unlinkat(aside_fd, old_name.c_str(), AT_REMOVEDIR);
    return ::fstatat(aside_fd, old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::optional<std::string> keep_beside(int aside_fd, const std::string& old_name, int parent_fd,
                                       const std::string& name) {
    for (int n = 1; n <= 100; ++n) {
        const std::string kept =
            n == 1 ? name + ".previous" : fmt::format("{}.previous-{}", name, n);
        if (::renameat2(aside_fd, old_name.c_str(), parent_fd, kept.c_str(), RENAME_NOREPLACE) ==
            0) {
            return kept;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

void crash_point(std::string_view step) {
    static const std::string at = [] {
        const char* value = std::getenv("VESK_TEST_CRASH_AT");
        return std::string(value ? value : "");
    }();
    if (!at.empty() && step == at) ::kill(::getpid(), SIGKILL);
}

Result<void> sync_tree_at(int dir_fd) {
    std::vector<std::string> folders;
    for (const auto& name : names_in(dir_fd)) {
        struct stat st {};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return Error::from_errno(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            folders.push_back(name);
        } else if (S_ISREG(st.st_mode)) {
            const UniqueFd fd(
                ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (fd.get() < 0 || ::fsync(fd.get()) != 0) return Error::from_errno(errno);
        }
    }
    for (const auto& name : folders) {
        const UniqueFd fd(
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return Error::from_errno(errno);
        if (auto synced = sync_tree_at(fd.get()); !synced) return synced;
    }
    if (::fsync(dir_fd) != 0) return Error::from_errno(errno);
    return {};
}

bool lock_stage(int stage_fd) {
    return ::flock(stage_fd, LOCK_EX | LOCK_NB) == 0;
}

std::string kept_note(const fs::path& path) {
    return fmt::format("Files you added that the new version also ships are kept in {}.",
                       path.string());
}

namespace {

// Written into the staging folder before the exchange: which folder is the new bundle, so that
// a later run can tell whether the exchange happened.
constexpr const char* kFreshId = "fresh-id";
constexpr const char* kArchiveName = "update.tar.gz";

struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

std::optional<FolderId> folder_id(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return FolderId{st.st_dev, st.st_ino};
}

bool write_fresh_id(int stage, const FolderId& id) {
    const std::string text = fmt::format("{} {}\n", static_cast<std::uint64_t>(id.dev),
                                         static_cast<std::uint64_t>(id.ino));
    UniqueFd fd(
        ::openat(stage, kFreshId, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.get() >= 0 && write_all(fd.get(), text.data(), text.size()) &&
           ::fsync(fd.get()) == 0 && fd.close() == 0 && ::fsync(stage) == 0;
}

std::optional<FolderId> read_fresh_id(int stage) {
    UniqueFd fd(::openat(stage, kFreshId, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    char text[64] = {};
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    unsigned long long dev = 0, ino = 0;
    if (n <= 0 || std::sscanf(text, "%llu %llu", &dev, &ino) != 2) return std::nullopt;
    return FolderId{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
}

// A whole bundle holds its program and every file its marker lists (a bundle without a marker,
// only its program).
bool is_whole(int dir, const char* name) {
    const UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstatat(fd.get(), "bin/vesk", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
        return false;
    }
    if (::fstatat(fd.get(), std::string(kMarkerName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    const auto files = owned_files_at(fd.get());
    if (!files) return false;
    for (const auto& file : *files) {
        if (::fstatat(fd.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            S_ISDIR(st.st_mode)) {
            return false;
        }
    }
    return true;
}

void sync_folder(int dir) {
    (void)::fsync(dir);
}

// The previous bundle `old_name` in the staging folder gives the user's files to the bundle in
// place; what the new bundle also ships is kept beside it. Fails, with the previous bundle left
// where it is, when even that cannot be done.
Result<Replaced> settle_previous(int parent, const std::string& name, int stage,
                                 const std::string& old_name, const fs::path& stage_path) {
    const UniqueFd installed(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool gone = installed.get() >= 0 && settle_at(stage, old_name, installed.get());
    crash_point("settled");
    if (gone) return Replaced{};
    if (auto kept = keep_beside(stage, old_name, parent, name)) {
        sync_folder(parent);
        return Replaced{std::move(kept)};
    }
    return Error::Other(
        fmt::format("The new version is in place, but files you added to the previous one could "
                    "not be moved beside it ({}); they are still in {}",
                    std::strerror(errno), (stage_path / old_name).string()));
}

}  // namespace

Result<Replaced> replace_at(int parent_fd, const std::string& name, int stage_fd,
                            const fs::path& stage_path) {
    const std::string staged(kStagedName);
    const auto failed = [&](const Error& why) -> Error {
        remove_tree_at(stage_fd, staged.c_str());
        return Error::Other(
            fmt::format("Failed to move the new app into place: {}", why.display()));
    };
    {
        const UniqueFd fresh(
            ::openat(stage_fd, staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fresh.get() < 0) return failed(Error::from_errno(errno));
        // Nothing of the installed bundle goes before every file of the new one is on disk.
        if (auto synced = sync_tree_at(fresh.get()); !synced) return failed(synced.error());
    }
    const auto id = folder_id(stage_fd, staged.c_str());
    if (!id || !write_fresh_id(stage_fd, *id)) return failed(Error::from_errno(errno));
    crash_point("synced");
    struct stat st {};
    const bool had_one = ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // One step: the path holds the old bundle or the new one, never nothing.
    if (::renameat2(stage_fd, staged.c_str(), parent_fd, name.c_str(),
                    had_one ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
        return failed(Error::from_errno(errno));
    }
    sync_folder(parent_fd);
    sync_folder(stage_fd);
    crash_point("exchanged");
    (void)::utimensat(parent_fd, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    if (!had_one) return Replaced{};
    return settle_previous(parent_fd, name, stage_fd, staged, stage_path);
}

void clear_stage(int parent_fd, const std::string& stage) {
    {
        const UniqueFd fd(
            ::openat(parent_fd, stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) return;
        ::unlinkat(fd.get(), kArchiveName, 0);
        remove_tree_at(fd.get(), "unpacked");
        // While a previous bundle waits here, the note of which folder is which stays with it.
        if (!folder_id(fd.get(), std::string(kStagedName).c_str())) {
            ::unlinkat(fd.get(), kFreshId, 0);
        }
    }
    ::unlinkat(parent_fd, stage.c_str(), AT_REMOVEDIR);
}

namespace {

// Finishes or undoes what one staging folder holds. Earlier releases left the previous bundle
// as "previous" or "old" and an unplaced new one as "vesk".
void recover_stage(int parent, const fs::path& parent_path, const std::string& name, int stage,
                   const fs::path& stage_path, std::string_view what,
                   std::vector<std::string>& notes) {
    const auto fresh = read_fresh_id(stage);
    const fs::path bundle_path = parent_path / name;
    for (const char* candidate : {"bundle", "previous", "old", "vesk"}) {
        const auto id = folder_id(stage, candidate);
        if (!id) continue;
        const auto installed = folder_id(parent, name.c_str());
        if (candidate == kStagedName && (!fresh || *fresh == *id)) {
            // The new bundle never took the place: it goes, with everything the archive put in it.
            remove_tree_at(stage, candidate);
            notes.push_back(
                installed ? fmt::format("{} that was cut off was undone; the app from before it "
                                        "is in place.",
                                        what)
                          : fmt::format("{} that was cut off was undone.", what));
            continue;
        }
        // `candidate` is the bundle that was replaced.
        if (!installed) {
            if (is_whole(stage, candidate) &&
                ::renameat2(stage, candidate, parent, name.c_str(), RENAME_NOREPLACE) == 0) {
                sync_folder(parent);
                notes.push_back(
                    fmt::format("{} that was cut off left no app at {}; the app from "
                                "before it was put back.",
                                what, bundle_path.string()));
            }
            continue;
        }
        const bool exchanged = fresh && *fresh == *installed;
        if (!is_whole(parent, name.c_str()) && is_whole(stage, candidate) &&
            ::renameat2(stage, candidate, parent, name.c_str(), RENAME_EXCHANGE) == 0) {
            sync_folder(parent);
            sync_folder(stage);
            notes.push_back(
                fmt::format("{} that was cut off left an incomplete app at {}; the "
                            "app from before it was put back.",
                            what, bundle_path.string()));
        } else if (exchanged) {
            notes.push_back(fmt::format("{} that was cut off was finished.", what));
        } else {
            notes.push_back(fmt::format("{} that was cut off was cleared up.", what));
        }
        auto settled = settle_previous(parent, name, stage, candidate, stage_path);
        if (!settled) {
            notes.push_back(settled.error().display() + ".");
        } else if (settled->kept) {
            notes.push_back(kept_note(parent_path / *settled->kept));
        }
    }
}

}  // namespace

std::vector<std::string> recover_at(int parent_fd, const fs::path& parent_path,
                                    const std::string& name) {
    std::vector<std::string> notes;
    for (const auto& entry : names_in(parent_fd)) {
        const bool update = entry.starts_with(kUpdateStagePrefix);
        if (!update && !entry.starts_with(kInstallStagePrefix)) continue;
        {
            const UniqueFd stage(::openat(parent_fd, entry.c_str(),
                                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat st {};
            if (stage.get() < 0 || ::fstat(stage.get(), &st) != 0 || st.st_uid != ::geteuid()) {
                continue;
            }
            // A running update or install holds its folder.
            if (!lock_stage(stage.get())) continue;
            recover_stage(parent_fd, parent_path, name, stage.get(), parent_path / entry,
                          update ? "An update" : "An install", notes);
            clear_stage(parent_fd, entry);
        }
        struct stat st {};
        if (::fstatat(parent_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            notes.push_back(fmt::format("{} that was cut off left {}, which could not be cleared.",
                                        update ? "An update" : "An install",
                                        (parent_path / entry).string()));
        }
    }
    return notes;
}

std::vector<std::string> recover(const fs::path& bundle) {
    if (!is_allowed_place(bundle)) return {};
    const fs::path dir = bundle.filename().empty() ? bundle.parent_path() : bundle;
    const UniqueFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return {};
    return recover_at(parent.get(), dir.parent_path(), dir.filename());
}

Result<void> touch(const fs::path& bundle) {
    if (::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0) != 0) return Error::from_errno(errno);
    return {};
}

namespace {

int helper_failed(std::string_view what) {
    std::fprintf(stderr, "vesk-update-helper: %.*s\n", static_cast<int>(what.size()), what.data());
    return 1;
}

// Makes a fresh folder only root can enter, beside the installed bundle.
std::optional<std::string> make_private_folder(int parent) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        randombytes_buf(random, sizeof random);
        std::string name(kUpdateStagePrefix);
        for (const unsigned char c : random) name += fmt::format("{:02x}", c);
        if (::mkdirat(parent, name.c_str(), 0700) == 0) return name;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Copies at most `max_bytes` of the archive the user handed over into a file of our own.
Result<void> copy_archive(const fs::path& from, int to, std::uint64_t max_bytes) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return Error::Other("the archive is not a file");
    std::uint64_t copied = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        if (copied > max_bytes) return Error::Other("The update archive is too large");
        if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) {
            return Error::from_errno(errno);
        }
    }
    if (::lseek(to, 0, SEEK_SET) != 0) return Error::from_errno(errno);
    return {};
}

void print_note(const std::string& note) {
    std::fprintf(stdout, "%s\n", note.c_str());
}

// Everything after the arguments were accepted; works relative to the folder of the bundle.
int install_privileged(int parent, const fs::path& parent_path, const std::string& bundle_name,
                       const fs::path& archive_path, std::string_view signature_text,
                       std::string_view public_key) {
    const ClientOptions limits;
    for (const auto& note : recover_at(parent, parent_path, bundle_name)) print_note(note);
    const auto stage = make_private_folder(parent);
    if (!stage) return helper_failed(fmt::format("staging folder: {}", std::strerror(errno)));
    UniqueFd stage_fd(
        ::openat(parent, stage->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int code = 1;
    [&] {
        if (stage_fd.get() < 0 || !lock_stage(stage_fd.get())) {
            helper_failed(fmt::format("staging folder: {}", std::strerror(errno)));
            return;
        }
        UniqueFd archive(::openat(stage_fd.get(), kArchiveName,
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (archive.get() < 0) {
            helper_failed(fmt::format("archive: {}", std::strerror(errno)));
            return;
        }
        if (auto copied = copy_archive(archive_path, archive.get(), limits.max_archive_bytes);
            !copied) {
            helper_failed(fmt::format("archive: {}", copied.error().display()));
            return;
        }
        // Only the copy, which the user cannot reach, is verified and unpacked.
        auto key = minisign::decode_public_key(public_key);
        if (!key) {
            helper_failed(key.error().display());
            return;
        }
        auto signature = minisign::decode_signature(signature_text);
        if (!signature) {
            helper_failed(signature.error().display());
            return;
        }
        if (auto ok =
                minisign::verify_fd(*key, *signature, archive.get(), limits.max_archive_bytes);
            !ok) {
            helper_failed(ok.error().display());
            return;
        }
        if (::mkdirat(stage_fd.get(), "unpacked", 0700) != 0) {
            helper_failed(fmt::format("unpack: {}", std::strerror(errno)));
            return;
        }
        UniqueFd unpacked(
            ::openat(stage_fd.get(), "unpacked", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (unpacked.get() < 0) {
            helper_failed(fmt::format("unpack: {}", std::strerror(errno)));
            return;
        }
        auto top = unpack_at(archive.get(), unpacked.get(),
                             {limits.max_unpacked_bytes, limits.max_unpacked_entries});
        if (!top) {
            helper_failed(top.error().display());
            return;
        }
        if (::renameat2(unpacked.get(), top->c_str(), stage_fd.get(),
                        std::string(kStagedName).c_str(), RENAME_NOREPLACE) != 0) {
            helper_failed(fmt::format("unpack: {}", std::strerror(errno)));
            return;
        }
        crash_point("unpacked");
        auto replaced = replace_at(parent, bundle_name, stage_fd.get(), parent_path / *stage);
        if (!replaced) {
            // Still there after a failure: the previous bundle, with the new one in place.
            if (folder_id(stage_fd.get(), std::string(kStagedName).c_str())) {
                print_note(replaced.error().display() + ".");
                code = 3;
            } else {
                helper_failed(replaced.error().display());
            }
            return;
        }
        if (replaced->kept) print_note(kept_note(parent_path / *replaced->kept));
        code = 0;
    }();
    // Cleared while still held, so that no recovery takes it for a cut-off update.
    clear_stage(parent, *stage);
    return code;
}

}  // namespace

int privileged_swap_main(int argc, char** argv, std::string_view public_key) {
    if (argc != 4) {
        std::fputs("usage: vesk-update-helper <installed bundle> <archive> <signature>\n", stderr);
        return 2;
    }
    const fs::path installed = argv[1];
    const fs::path archive = argv[2];
    const std::string_view signature = argv[3];
    const auto refuse = [](std::string_view why) {
        std::fprintf(stderr, "vesk-update-helper: refused: %.*s\n", static_cast<int>(why.size()),
                     why.data());
        return 2;
    };
    if (!archive.is_absolute() || signature.empty()) {
        return refuse("not an installed bundle, an archive and its signature");
    }
    if (auto ok = require_bundle(installed); !ok) return refuse(ok.error().display());
    const fs::path bundle = installed.lexically_normal();
    const std::string name = (bundle.filename().empty() ? bundle.parent_path() : bundle).filename();
    const fs::path parent_path =
        (bundle.filename().empty() ? bundle.parent_path() : bundle).parent_path();
    // From here on the folder is reached through its descriptor, whatever happens to the path.
    UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0) {
        return refuse("the installed bundle's folder cannot be opened");
    }
    // In a folder that others may write, the staging folder and the bundle could be swapped
    // under us.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse("the installed bundle's folder is writable by others");
    }
    UniqueFd own(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat exe {};
    if (own.get() < 0 || !owned_files_at(own.get()) ||
        ::fstatat(own.get(), "bin/vesk", &exe, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(exe.st_mode)) {
        return refuse(not_a_bundle(bundle).display());
    }
    own = UniqueFd();
    return install_privileged(parent.get(), parent_path, name, archive, signature, public_key);
}

}  // namespace vesk::updater::bundle
