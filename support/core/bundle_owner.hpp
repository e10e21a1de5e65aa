#pragma once

// Whose each file in and around a bundle is: the bundle's own (its marker lists them), nobody's
// (what a share keeps of a file deleted while still open), or the user's (everything else).
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace vesk::updater::bundle {

// The names a share gives a file deleted while it is still open, until it is closed: NFS's
// `.nfsXXXX`, FUSE's `.fuse_hiddenXXXX`, Samba's `.smbdeleteXXXX`. They belong to nobody: they
// never keep or refuse a folder and are never reported as the user's.
bool is_share_hidden(std::string_view name);

struct Owned {
    std::set<std::string> files;
    std::set<std::string> folders;  // every folder that holds an owned file
};

// The files the marker of the open bundle lists, and the folders they are in.
std::optional<Owned> owned_at(int bundle_fd);

enum class Holds {
    Nothing,  // nothing but folders and share's hidden names
    Own,      // besides those, only files the marker lists (and the marker)
    Users,    // something else, or something that cannot be looked at
};
// What the open folder holds; without `owned` every file is the user's.
Holds holds_at(int dir, const Owned* owned);

// Removes `name` in `dir` when it holds nothing (see above): its empty folders go, and a share's
// hidden names stay until they are closed. True when it is gone.
bool clear_nothing_at(int dir, const char* name);

}  // namespace vesk::updater::bundle
