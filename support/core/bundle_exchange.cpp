#include "support/core/bundle_exchange.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_owner.hpp"
#include "support/core/bundle_place.hpp"
#include "support/core/bundle_rename.hpp"
#include "support/core/bundle_stage.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

// Opens (making what is missing) the folder `rel` below `root` without following links; -1 when
// a part of it is not a folder.
UniqueFd open_or_make(int root, const std::string& rel) {
    UniqueFd fd(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (rel.empty()) return fd;
    for (const auto& part : split(rel)) {
        UniqueFd next = open_folder_at(fd.get(), part.c_str());
        if (next.get() < 0 && errno == ENOENT && ::mkdirat(fd.get(), part.c_str(), 0755) == 0) {
            next = open_folder_at(fd.get(), part.c_str());
        }
        if (next.get() < 0) return UniqueFd();
        fd = std::move(next);
    }
    return fd;
}

// Deletes the bundle's own files below `dir` and the folders they leave empty; the rest, the
// user's, moves over as a whole to the same place below `new_root` (when that is a folder and
// has nothing there), or stays.
void settle_folder(int dir, const std::string& rel, int new_root, const Owned& owned) {
    auto names = names_in(dir);
    if (!names) return;  // what cannot be listed stays, with the folder holding it
    for (const auto& name : *names) {
        if (rel.empty() && name == kMarkerName) continue;  // removed last, by the caller
        // Nobody's: it goes once the share learns the file was closed.
        if (is_share_hidden(name)) continue;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode) && owned.folders.count(path)) {
            const UniqueFd sub = open_folder_at(dir, name.c_str());
            if (sub.get() < 0) continue;
            settle_folder(sub.get(), path, new_root, owned);
            ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);  // only when nothing is left in it
        } else if (!S_ISDIR(st.st_mode) && owned.files.count(path)) {
            ::unlinkat(dir, name.c_str(), 0);
        } else if (new_root >= 0) {
            const UniqueFd target = open_or_make(new_root, rel);
            if (target.get() >= 0 &&
                move_noreplace_at(dir, name.c_str(), target.get(), name.c_str()) == 0) {
                crash_point("settling");
            }
        }
    }
}

// Left holding only what a share keeps of files still open.
bool is_nothing_at(int dir, const std::string& name) {
    const UniqueFd fd = open_folder_at(dir, name.c_str());
    return fd.get() >= 0 && holds_at(fd.get(), nullptr) == Holds::Nothing;
}

}  // namespace

std::string kept_note(const fs::path& path) {
    return fmt::format("Files you added that the new version also ships are kept in {}.",
                       path.string());
}

bool settle_at(int aside_fd, const std::string& old_name, int new_fd) {
    {
        const UniqueFd old = open_folder_at(aside_fd, old_name.c_str());
        if (old.get() < 0) return errno == ENOENT;
        const auto owned = owned_at(old.get());
        // Without its list nothing in it is known to be the bundle's own: all of it is kept,
        // unless there is nothing in it.
        if (!owned) return holds_at(old.get(), nullptr) == Holds::Nothing;
        // The marker goes last, so that an interrupted run still knows what is the bundle's.
        settle_folder(old.get(), "", new_fd, *owned);
        ::unlinkat(old.get(), std::string(kMarkerName).c_str(), 0);
    }
    // What a share keeps of a file still open (the running program's) goes once it is closed,
    // and its folders with it, by the next command that finds them.
    return clear_nothing_at(aside_fd, old_name.c_str()) || is_nothing_at(aside_fd, old_name);
}

bool remove_listed_at(int dir, const std::string& name) {
    {
        const UniqueFd bundle = open_folder_at(dir, name.c_str());
        if (bundle.get() < 0) return errno == ENOENT;
        const auto owned = owned_at(bundle.get());
        if (!owned) return holds_at(bundle.get(), nullptr) == Holds::Nothing;
        // Looked at whole before anything goes, so that a bundle in doubt stays as it was.
        if (holds_at(bundle.get(), &*owned) == Holds::Users) return false;
        settle_folder(bundle.get(), "", -1, *owned);
        ::unlinkat(bundle.get(), std::string(kMarkerName).c_str(), 0);
    }
    return clear_nothing_at(dir, name.c_str()) || is_nothing_at(dir, name);
}

std::optional<std::string> keep_beside(int aside_fd, const std::string& old_name, int parent_fd,
                                       const std::string& name) {
    for (int n = 1; n <= 100; ++n) {
        const std::string kept =
            n == 1 ? name + ".previous" : fmt::format("{}.previous-{}", name, n);
        if (move_noreplace_at(aside_fd, old_name.c_str(), parent_fd, kept.c_str()) == 0) {
            return kept;
        }
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool is_whole(int dir, const char* name) {
    const UniqueFd fd = open_folder_at(dir, name);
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

Result<Replaced> settle_previous(int parent, const std::string& name, int stage,
                                 const std::string& old_name, const fs::path& stage_path) {
    const UniqueFd installed = open_folder_at(parent, name.c_str());
    const bool gone = installed.get() >= 0 && settle_at(stage, old_name, installed.get());
    crash_point("settled");
    if (gone) return Replaced{};
    if (auto kept = keep_beside(stage, old_name, parent, name)) {
        sync_folder(parent);
        return Replaced{std::move(kept), std::nullopt};
    }
    return Error::Other(
        fmt::format("The new version is in place, but files you added to the previous one could "
                    "not be moved beside it ({}); they are still in {}",
                    std::strerror(errno), (stage_path / old_name).string()));
}

Result<Replaced> replace_at(int parent_fd, const std::string& name, int stage_fd,
                            const fs::path& stage_path, const std::function<bool()>& go_on) {
    const std::string staged(kStagedName);
    const auto failed = [&](const Error& why) -> Error {
        remove_tree_at(stage_fd, staged.c_str());
        return Error::Other(
            fmt::format("Failed to move the new app into place: {}", why.display()));
    };
    {
        const UniqueFd fresh = open_folder_at(stage_fd, staged.c_str());
        if (fresh.get() < 0) return failed(Error::from_errno(errno));
        // Nothing of the installed bundle goes before every file of the new one is on disk.
        if (auto synced = sync_tree_at(fresh.get()); !synced) return failed(synced.error());
    }
    const auto id = folder_id(stage_fd, staged.c_str());
    if (!id || !write_fresh_id(stage_fd, *id)) return failed(Error::from_errno(errno));
    crash_point("synced");
    if (go_on && !go_on()) return failed(Error::Other("cut off"));
    struct stat st {};
    const bool had_one = ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // One step where the file system can: the path holds the old bundle or the new one.
    if ((had_one ? exchange_at(stage_fd, staged.c_str(), parent_fd, name.c_str())
                 : move_noreplace_at(stage_fd, staged.c_str(), parent_fd, name.c_str())) != 0) {
        return failed(Error::from_errno(errno));
    }
    sync_folder(parent_fd);
    sync_folder(stage_fd);
    crash_point("exchanged");
    (void)::utimensat(parent_fd, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    if (!had_one) return Replaced{};
    auto settled = settle_previous(parent_fd, name, stage_fd, staged, stage_path);
    if (!settled) return Replaced{std::nullopt, settled.error().display()};
    return settled;
}

Result<void> touch(const fs::path& bundle) {
    if (::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0) != 0) return Error::from_errno(errno);
    return {};
}

}  // namespace vesk::updater::bundle
