#pragma once

// Staging folders: where an update or install prepares a bundle beside the one it replaces, so
// that one cut off is found again and finished or undone by the next start, update or install.
// They are made and cleared under the lock of the bundle's place (bundle_lock.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/unique_fd.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_lock.hpp"

namespace vesk::updater::bundle {

// A staging folder is named `<prefix><random letters>.<bundle's name>`, so that it says which
// bundle beside it is its own from the moment it exists; those of earlier releases end with the
// random letters and say nothing. The unpacked bundle waits in it as `kStagedName`.
inline constexpr std::string_view kUpdateStagePrefix = ".vesk-update-";
inline constexpr std::string_view kInstallStagePrefix = ".vesk-install-";
inline constexpr std::string_view kStagedName = "bundle";

// What a name beside a bundle says as a staging folder's.
struct StageName {
    bool update = false;               // else an install's
    std::optional<std::string> owner;  // absent: made by an earlier release
};
std::optional<StageName> parse_stage_name(std::string_view entry);

// Makes a new staging folder of `prefix` for the bundle `name` in `parent_fd`; returns its name,
// or nothing with errno set.
std::optional<std::string> make_stage(int parent_fd, std::string_view prefix, std::string_view name,
                                      mode_t mode);

// Written into the staging folder before the exchange: which folder is the new bundle, so that a
// later run can tell whether the exchange happened.
bool write_fresh_id(int stage, const FolderId& id);
enum class FreshId { Missing, Unreadable, Read };
FreshId read_fresh_id(int stage, FolderId& id);

// The archive an update downloads into its staging folder, and the folder it is unpacked in.
inline constexpr const char* kArchiveName = "update.tar.gz";
inline constexpr const char* kUnpackedName = "unpacked";

// Empties and removes the staging folder `stage` in `parent_fd` of what the update or install
// made there; a bundle still in it keeps it, unless nothing is left in that bundle but what a
// share keeps of files still open, which the next command clears.
void clear_stage(int parent_fd, const std::string& stage);

// The folders an install makes on the way to the bundle's place are made under a temporary name
// in the deepest folder that exists, with the note of what was made already in them, and then
// renamed into place; when they are removed again they are first renamed away. A command cut off
// before either rename leaves only that temporary folder, which the next command for the same
// place removes once the process that named it has ended.
inline constexpr std::string_view kMakingPrefix = ".vesk-making-";

// The folder `lib` (absolute and resolved) that holds the bundle, opened with the place's lock
// taken in it: what is missing of it is made that way, the lock taken before the rename, and
// appended to `made`, the outermost first. A folder with errno set when it could not be made or
// opened.
std::pair<UniqueFd, PlaceLock> make_place(const std::filesystem::path& lib,
                                          std::vector<std::filesystem::path>& made);

// Removes those of the folders in `made` that hold nothing but the way to `lib`, which holds
// nothing but the note of what was made; where that is not so, only the note goes.
void unmake_place(const std::filesystem::path& lib, const std::vector<std::filesystem::path>& made);

// Removes what a make_place or unmake_place cut off left on the way to `lib`, while `lib` is not
// there; says what was found, a sentence each.
std::vector<std::string> clear_unmade(const std::filesystem::path& lib);

// Tests name a step in VESK_TEST_CRASH_AT; the process kills itself when it reaches that step,
// or, with VESK_TEST_CRASH_SIGNAL set to INT, TERM or HUP, sends that signal to its process
// group, as a terminal does; with STOP it stops there until the test lets it go on.
void crash_point(std::string_view step);

}  // namespace vesk::updater::bundle
