/*
 * Sorts what a folder tree holds into nothing, the bundle's own or the user's, walking it level by
 * level through descriptors and looking at each entry without following links. owned_at turns the
 * marker's list into the listed files plus every folder on their way, and holds_below compares
 * each entry's path from the top against that set. clear_nothing_at asks holds_at with no owned
 * set, so only folders and share's hidden names pass, then removes the empty folders depth first
 * before its own.
 */
#include "support/core/bundle_owner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_place.hpp"

namespace vesk::updater::bundle {
namespace {

// `rel` is the path of `dir` from the top, empty there, so that a name is matched as the marker
// lists it: "vesk" found in the top's "bin" is checked as "bin/vesk".
Holds holds_below(int dir, const std::string& rel, const Owned* owned) {
    auto names = names_in(dir);
    if (!names) return Holds::Users;
    Holds most = Holds::Nothing;
    for (const auto& name : *names) {
        if (is_share_hidden(name)) continue;
        const std::string path = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        // An entry that cannot be looked at is counted as the user's, so nothing is removed on a
        // guess.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Holds::Users;
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub = open_folder_at(dir, name.c_str());
            if (sub.get() < 0) return Holds::Users;
            const Holds below = holds_below(sub.get(), path, owned);
            // The first user's entry ends the walk; a subfolder with owned files lifts the answer
            // to Own, one holding nothing leaves it as it was.
            if (below == Holds::Users) return below;
            if (below == Holds::Own) most = Holds::Own;
        } else if (owned && (owned->files.count(path) || (rel.empty() && name == kMarkerName))) {
            most = Holds::Own;
        } else {
            return Holds::Users;
        }
    }
    return most;
}

}  // namespace

bool is_share_hidden(std::string_view name) {
    return name.starts_with(".nfs") || name.starts_with(".fuse_hidden") ||
           name.starts_with(".smbdelete");
}

std::optional<Owned> owned_at(int bundle_fd) {
    auto files = owned_files_at(bundle_fd);
    if (!files) return std::nullopt;
    Owned owned;
    for (auto& file : *files) {
        // "share/icons/a.png" adds the folders "share" and "share/icons".
        for (auto slash = file.find('/'); slash != std::string::npos;
             slash = file.find('/', slash + 1)) {
            owned.folders.insert(file.substr(0, slash));
        }
        owned.files.insert(std::move(file));
    }
    return owned;
}

Holds holds_at(int dir, const Owned* owned) {
    return holds_below(dir, "", owned);
}

bool clear_nothing_at(int dir, const char* name) {
    {
        const UniqueFd fd = open_folder_at(dir, name);
        // A folder that is already gone counts as cleared.
        if (fd.get() < 0) return errno == ENOENT;
        if (holds_at(fd.get(), nullptr) != Holds::Nothing) return false;
        auto names = names_in(fd.get());
        if (!names) return false;
        // A share's hidden name is left in place, so the folder's own removal below then fails and
        // the answer is false until it is closed.
        for (const auto& sub : *names) {
            if (!is_share_hidden(sub)) clear_nothing_at(fd.get(), sub.c_str());
        }
    }
    if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) return true;
    return errno == ENOENT;
}

}  // namespace vesk::updater::bundle
