#pragma once

// The place of `make install` and `make uninstall` and every folder they write in: PREFIX and
// the folders below it, the desktop's data folders and those below them. Each is found as PREFIX
// is: resolved once to the real folder it leads to (a link a user made is followed, its own mode
// never read as the folder's), checked by the trust rule, and then reached by descriptors, each
// part opened without following a link. All of that happens before anything changes.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/unique_fd.hpp"
#include "support/core/bundle_lock.hpp"

namespace vesk::updater::bundle {

inline constexpr const char* kBundleName = "vesk";

// The parts of `text` between the separators.
std::vector<std::string> split_on(std::string_view text, char separator);

// What a desktop entry's Exec line or cmake cannot carry in a path; nullopt when it can.
std::optional<std::string> uncarried(std::string_view text);

// The real path of `path`: links resolved in the part that exists, the rest as written.
std::filesystem::path resolve_existing(const std::filesystem::path& path);

// PREFIX as given, checked and resolved once to the real path of the folder it names (or would
// name, for the part still to be made): refused when relative, when it starts with `~` (a shell
// that does not expand it after `=`), or when it holds what a desktop entry's Exec line or
// cmake cannot carry.
Result<std::filesystem::path> resolve_prefix(std::string_view text);

// Whether something (a link too) is at the path.
bool exists_at(const std::filesystem::path& path);

// The folder at the absolute, resolved path, each part opened below the one before without
// following a link; with `made`, missing folders are made and noted there.
UniqueFd open_path(const std::filesystem::path& path,
                   std::vector<std::filesystem::path>* made = nullptr);

// The folder holding the bundle, opened, with the place's lock taken in it; the folder is made
// again when an uninstall ending meanwhile removed it.
std::pair<UniqueFd, PlaceLock> lock_place(const std::filesystem::path& lib,
                                          std::vector<std::filesystem::path>* made);

// `path` below `folder` as relative text; nullopt otherwise.
std::optional<std::string> inside(const std::filesystem::path& path,
                                  const std::filesystem::path& folder);

std::string home();
std::string user_name(uid_t uid);

// Where the bundle, its link and program are, from the resolved PREFIX. `bin` and `lib` are where
// PREFIX/bin and PREFIX/lib lead; the link names the program through PREFIX as the user named
// it, so that it still leads there once bin/ or lib/ is moved and linked back. `reached_link` is
// the link as the user reaches it, through PREFIX/bin.
struct Place {
    std::filesystem::path prefix, lib, bundle, bin, link, link_target, program, reached_link;
};

// PREFIX and DESTDIR as both commands accept them, before anything is written; what refuses
// them says why, and the command adds that it changed nothing.
Result<Place> place_given(std::string_view prefix_text, std::string_view destdir);

// The data folder the desktop finds PREFIX's files in (resolved): PREFIX/share where the desktop
// already looks; else /usr/local/share for a system install and the user's own for anyone else.
std::filesystem::path desktop_data_dir(const std::filesystem::path& prefix);
// The same data folder as the user names it, through their links.
std::filesystem::path desktop_data_reached(const std::filesystem::path& prefix);

enum class Command { Install, Uninstall };

// Run by root, or where a folder on the way is someone else's, every folder the command works in
// (and those above them) must be writable by nobody but this user or root: else another user
// could swap what it is about to change for a link to anything. Who may write a folder is read
// from its owner, its group's members and its ACL, not from the mode alone. Root works in no
// folder of another user's at all: what that user may write (a record, a link, a lock file) would
// steer what root deletes or to whom it gives a file. The folders are resolved; for one still to
// be made, the folder it will be made in is checked. A refusal offers only a step that gives
// nobody what is not theirs: closing a folder of this user's own, handing one of theirs back, the
// owner's own command, or another PREFIX.
Result<void> check_trust(const std::vector<std::filesystem::path>& folders, Command command,
                         const std::filesystem::path& prefix);

// Each of the resolved folders that exists (or the one it will be made in) is a folder this
// command may write in. Those that belong to someone else are named all at once, before anything
// changes, with what gives this user the rights: the command that hands the folders back where
// they are the user's (their home, or below a folder of theirs), else the owner's own command
// where PREFIX is theirs, else folders of the user's own. One that cannot be entered is said so.
Result<void> check_writable(const std::vector<std::filesystem::path>& folders, Command command,
                            const std::filesystem::path& prefix);

// The bundle and every folder in it on the way to one of its own files (`owned`, relative):
// replacing or removing the bundle deletes in each.
std::vector<std::filesystem::path> bundle_folders(const std::filesystem::path& bundle,
                                                  const std::vector<std::string>& owned);

// A path as a POSIX shell reads it back, quoted where it needs to be.
std::string shell_word(const std::string& text);

// The command that gives `uid` a command's rights on a prefix of `owner`'s: sudo, as that user.
std::string as_owner(uid_t owner, Command command, const std::filesystem::path& prefix);

}  // namespace vesk::updater::bundle
