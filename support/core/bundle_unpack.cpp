/*
 * Unpacks a gzip tar under an open destination folder, creating each entry with
 * descriptor-relative calls that never follow links. unpack opens the two paths and hands them to
 * unpack_at, which reads headers in order, checks each one against the budget and the
 * single-top-folder rule, then creates it. A Tree records every folder, file and link made so far.
 * open_folder consults it to walk into parents, resolve uses it to check where a link leads, and
 * the hard-link branch uses it to find its target. Entries are only checked against entries before
 * them, so the order of checks and creation matters.
 */
#include "support/core/bundle_unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_fs.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

// Link chains longer than this are refused, as the kernel refuses them.
constexpr int kMaxLinkHops = 40;

// Deleter for the unique_ptr around the libarchive reader, so every early return frees it.
struct ReadArchive {
    void operator()(archive* a) const { archive_read_free(a); }
};

// What the archive has made so far, keyed by components below the destination.
enum class Kind { Folder, File, Link };
// One made entry. The Tree key is its components below the destination, such as
// {"top","bin","vesk"}.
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
    // `at` starts as the link's own folder. For "top/lib/l" → "../share", `at` is {top,lib}, ".."
    // gives {top}, then {top,share}.
    if (target.empty() || target.front() == '/') return false;
    for (const auto& part : split(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // From {top}, ".." would leave the bundle. After an unknown name, ".." is refused
            // because that name's real target cannot be known yet.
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
            // A link inside the target is replaced by its own target, resolved from the link's
            // folder. `hops` is shared through the recursion, so a cycle stops after 40.
            if (++hops > kMaxLinkHops) return false;
            at.pop_back();
            if (!resolve(tree, at, it->second.target, hops, unknown)) return false;
        }
    }
    return true;
}

// libarchive's message is appended only when it gives one.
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

// Opens the folder `parts[0..count)` below `root` without following links, making missing
// folders (which the tree then records).
Result<UniqueFd> open_folder(int root, const std::vector<std::string>& parts, std::size_t count,
                             Tree& tree, std::string_view name) {
    // Uses a duplicate, so the walk can replace `fd` at each step without closing the caller's
    // `root`.
    UniqueFd fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (fd.get() < 0) return write_error(name, errno);
    std::vector<std::string> prefix;
    for (std::size_t i = 0; i < count; ++i) {
        prefix.push_back(parts[i]);
        const auto it = tree.find(prefix);
        // A name not yet in the tree is created and recorded as a folder. A name already on disk
        // but absent from the tree makes mkdirat fail, and that error is returned.
        if (it == tree.end()) {
            if (::mkdirat(fd.get(), parts[i].c_str(), 0755) != 0) return write_error(name, errno);
            tree.emplace(prefix, Made{Kind::Folder, {}});
        } else if (it->second.kind != Kind::Folder) {
            // Going through a recorded link or file could lead outside the bundle, so it is
            // refused even if the target exists.
            return refused(name, "path through a link or file");
        }
        // O_NOFOLLOW keeps the walk from passing through a link, even one the tree does not know.
        UniqueFd next(
            ::openat(fd.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return write_error(name, errno);
        fd = std::move(next);
    }
    return fd;
}

// Loops over short writes and retries on EINTR. On failure errno is left from the failed pwrite,
// for the caller's message.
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
    // O_EXCL makes any existing name fail. The file stays 0600 until its data is written, then
    // takes the entry's mode.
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
        // Each block must fit inside the declared size, checked without overflow. With declared
        // 100, offset 90 and size 20, 20 > 10 is refused.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > declared ||
            size > declared - static_cast<std::uint64_t>(offset)) {
            return refused(name, "data beyond its declared size");
        }
        if (!pwrite_all(fd.get(), static_cast<const char*>(block), size, offset)) {
            return write_error(name, errno);
        }
    }
    // Data is written at each block's offset, so skipped ranges stay holes. Truncating to the
    // declared size gives a trailing hole its length.
    if (::ftruncate(fd.get(), static_cast<off_t>(declared)) != 0) return write_error(name, errno);
    if (::fchmod(fd.get(), archive_entry_perm(entry) & 0777) != 0) return write_error(name, errno);
    // Only the modification time is set; the access time is left as it is.
    if (archive_entry_mtime_is_set(entry)) {
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}};
        (void)::futimens(fd.get(), times);
    }
    // A write error may first be reported at close, so the result of close is checked.
    if (fd.close() != 0) return write_error(name, errno);
    return {};
}

}  // namespace

Result<std::string> unpack_at(int archive_fd, int dest_fd, const UnpackBudget& budget) {
    // Only gzip-filtered tar input is accepted.
    std::unique_ptr<archive, ReadArchive> in(archive_read_new());
    if (!in) return unpack_failed("out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // The archive is read in 64 KiB blocks.
    if (archive_read_open_fd(in.get(), archive_fd, 1 << 16) != ARCHIVE_OK) {
        return archive_error(in.get(), "cannot open");
    }

    Tree tree;
    // First components seen. A second distinct one fails at once; the check after the loop also
    // catches an archive with no entries.
    std::set<std::string> tops;
    std::uint64_t entries = 0, bytes = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        // Results below ARCHIVE_WARN are errors; a warning still lets the entry through.
        if (rc < ARCHIVE_WARN) return archive_error(in.get(), "damaged archive");
        // The count is raised before the test, so with max_entries 3 the fourth entry is refused,
        // and with 0 the first is.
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
        // An entry with a single component must be the top folder itself.
        if (parts->size() == 1 && type != AE_IFDIR) return refused(name, "not inside a folder");
        tops.insert(parts->front());
        if (tops.size() > 1) {
            return Error::Other("The update archive must hold exactly one top-level folder");
        }
        // The budget test subtracts from max_bytes rather than adding to `bytes`, which cannot
        // overflow because `bytes` never exceeds max_bytes. With max 100, used 90 and size 20, 20
        // > 10 is refused.
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0) return refused(name, "no size");
        // Declared sizes, not the bytes that follow: a hole or a compressed run costs nothing
        // in the archive but its full size on disk.
        if (static_cast<std::uint64_t>(size) > budget.max_bytes - bytes) {
            return unpack_failed(
                fmt::format("too large (more than {} bytes unpacked)", budget.max_bytes));
        }
        bytes += static_cast<std::uint64_t>(size);

        // A folder entry repeating a recorded folder is skipped, for example "top/" after
        // "top/bin/x" already made "top". In that case the entry's mode is not applied.
        if (const auto it = tree.find(*parts); it != tree.end()) {
            // Replacing an entry would change what earlier links were checked against.
            if (type == AE_IFDIR && !hardlink && it->second.kind == Kind::Folder) continue;
            return refused(name, "made twice");
        }
        const std::string& leaf = parts->back();
        // Parents of the entry are opened or created. The leaf itself is made relative to that
        // folder's descriptor.
        auto folder = open_folder(dest_fd, *parts, parts->size() - 1, tree, name);
        if (!folder) return std::move(folder).error();
        const int at = folder->get();

        if (hardlink) {
            // The target must lie in the same top folder and already be a file unpacked from this
            // archive.
            const auto target = safe_components(hardlink);
            if (!target || target->empty() || target->front() != parts->front()) {
                return refused(name, "hard link outside the bundle");
            }
            const auto it = tree.find(*target);
            if (it == tree.end() || it->second.kind != Kind::File) {
                return refused(name, "hard link to no file unpacked before it");
            }
            // The target is recorded as a file, so every folder above it is recorded too. This
            // call therefore only opens folders.
            auto target_folder = open_folder(dest_fd, *target, target->size() - 1, tree, name);
            if (!target_folder) return std::move(target_folder).error();
            if (::linkat(target_folder->get(), target->back().c_str(), at, leaf.c_str(), 0) != 0) {
                return write_error(name, errno);
            }
            // Recorded as a file, so later hard links may point at it.
            tree.emplace(*parts, Made{Kind::File, {}});
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            // The check starts from the folder that holds the link, because relative targets are
            // read from there.
            std::vector<std::string> resolved(parts->begin(), parts->end() - 1);
            int hops = 0;
            bool unknown = false;
            if (!target || !resolve(tree, resolved, target, hops, unknown)) {
                return refused(name, "link outside the bundle");
            }
            // The target text is stored as given. The resolved path only decided whether it was
            // allowed.
            if (::symlinkat(target, at, leaf.c_str()) != 0) return write_error(name, errno);
            tree.emplace(*parts, Made{Kind::Link, target});
        } else if (type == AE_IFDIR) {
            // The folder is made 0700 first, then set to the entry's mode masked with 0777, which
            // drops set-uid, set-gid and sticky bits.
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
            // Hard links were handled above, so only regular files reach this branch.
            if (auto written =
                    write_file(in.get(), at, leaf, entry, static_cast<std::uint64_t>(size), name);
                !written) {
                return std::move(written).error();
            }
            tree.emplace(*parts, Made{Kind::File, {}});
        }
    }
    // Catches an archive whose every entry was the skipped "./", leaving no top folder.
    if (tops.size() != 1) {
        return Error::Other("The update archive must hold exactly one top-level folder");
    }
    const std::string top = *tops.begin();
    // bin/vesk counts if it was recorded as a file, including through a hard link. A link at bin
    // or bin/vesk does not count.
    const auto bin = tree.find({top, "bin"});
    const auto exe = tree.find({top, "bin", "vesk"});
    if (bin == tree.end() || bin->second.kind != Kind::Folder || exe == tree.end() ||
        exe->second.kind != Kind::File) {
        return Error::Other("The update archive holds no bin/vesk in its top-level folder");
    }
    return top;
}

// On success returns `dest` joined with the top-level folder's name.
Result<fs::path> unpack(const fs::path& archive_path, const fs::path& dest,
                        const UnpackBudget& budget) {
    UniqueFd in(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        return unpack_failed(fmt::format("cannot open: {}", Error::from_errno(errno).display()));
    // Only the destination itself is opened by path; everything below it is reached through this
    // descriptor.
    UniqueFd out(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.get() < 0) return write_error(dest.string(), errno);
    auto top = unpack_at(in.get(), out.get(), budget);
    if (!top) return std::move(top).error();
    return dest / *top;
}

}  // namespace vesk::updater::bundle
