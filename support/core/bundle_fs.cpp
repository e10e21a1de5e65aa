/*
 * Helpers for working on bundle folders through descriptors without following links. Names are
 * split and vetted as text first. Folders are then opened, listed, removed, synced or read
 * relative to a parent descriptor, with recursion going one descriptor deeper per level. folder_id
 * gives a device and inode pair, so two lookups can be compared to see whether they reached the
 * same folder.
 */
#include "support/core/bundle_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vesk::updater::bundle {

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The `<=` lets a trailing slash yield an empty last part. For "a//b": start 0 gives "a",
    // start 2 gives "", start 3 reaches npos and gives "b", and start 5 ends the loop. Empty text
    // gives one empty part.
    while (start <= text.size()) {
        auto slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        parts.emplace_back(text.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    for (auto& part : split(name)) {
        if (part == "..") return std::nullopt;
        // Empty and "." parts are dropped, so "a//./b/" gives {"a","b"}, and "." alone gives an
        // empty vector rather than nullopt.
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    }
    return parts;
}

UniqueFd open_folder_at(int dir, const char* name) {
    return UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<std::vector<std::string>> names_in(int dir) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it gets and closedir closes it, so "." is reopened to
    // leave the caller's `dir` open.
    const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return Error::from_errno(errno);
    DIR* d = ::fdopendir(listing);
    if (!d) {
        const int err = errno;
        ::close(listing);
        return Error::from_errno(err);
    }
    for (;;) {
        // readdir returns null both at the end and on failure, so errno, cleared before each call,
        // is what tells the two apart.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) break;
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    const int err = errno;
    ::closedir(d);
    // A listing cut short is no listing: what it left out would be taken for absent.
    if (err != 0) return Error::from_errno(err);
    return names;
}

void remove_tree_at(int dir, const char* name) {
    {
        const UniqueFd fd = open_folder_at(dir, name);
        // Anything that cannot be opened as a folder without following a link, including a link to
        // a folder, is unlinked as an entry; a failure is ignored.
        if (fd.get() < 0) {
            ::unlinkat(dir, name, 0);
            return;
        }
        // What cannot be listed stays, and so does the folder holding it.
        auto names = names_in(fd.get());
        if (!names) return;
        for (const auto& n : *names) remove_tree_at(fd.get(), n.c_str());
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

Result<void> sync_tree_at(int dir_fd) {
    auto names = names_in(dir_fd);
    if (!names) return std::move(names).error();
    std::vector<std::string> folders;
    for (const auto& name : *names) {
        struct stat st {};
        // Without following links, a link is neither a folder nor a regular file, so it is neither
        // synced nor entered.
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
    // Subfolders are synced after this folder's files, and this folder last, once everything below
    // it has reached the disk.
    for (const auto& name : folders) {
        const UniqueFd fd = open_folder_at(dir_fd, name.c_str());
        if (fd.get() < 0) return Error::from_errno(errno);
        if (auto synced = sync_tree_at(fd.get()); !synced) return synced;
    }
    if (::fsync(dir_fd) != 0) return Error::from_errno(errno);
    return {};
}

std::optional<std::string> read_regular_at(int dir, const char* name, std::size_t max) {
    const UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > max) {
        return std::nullopt;
    }
    // The size comes from fstat. A file that shrinks meanwhile ends the loop when read returns 0,
    // and the resize below keeps only what was read.
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

void sync_folder(int dir) {
    (void)::fsync(dir);
}

std::optional<FolderId> folder_id(int dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
        return std::nullopt;
    }
    return FolderId{st.st_dev, st.st_ino};
}

}  // namespace vesk::updater::bundle
