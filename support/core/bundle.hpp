#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace vesk::updater::bundle {

// The install folder of the running program (`<bundle>/bin/vesk`), read from /proc/self/exe when
// the process started; absent when the executable does not sit in such a folder.
std::optional<std::filesystem::path> running_bundle();

// A bundle is a folder that only the program owns: `make install` puts it at
// `<prefix>/lib/vesk` (with `<prefix>/bin/vesk` linking to its program) and a release archive
// holds one as its top-level folder. Its marker file, written when the bundle is built, names it
// as a bundle on its first line and lists the bundle's own files, one relative path a line.
inline constexpr std::string_view kMarkerName = ".vesk-bundle";
inline constexpr std::string_view kMarkerHeader = "Dalvo | Vesk bundle 1";

// The files a bundle owns, from the marker read through the open bundle folder; fails when the
// marker is missing, a link, not a marker, or names a path outside the bundle.
Result<std::vector<std::string>> owned_files_at(int bundle_fd);

// Succeeds for a bundle that may be replaced: an absolute, normal path below a top-level folder
// (outside /usr, /usr/local excepted, also once the links of its parents are resolved) to a
// real folder holding its marker and bin/vesk. Fails
// with "<path> is not a Vesk bundle; reinstall ..." otherwise.
Result<void> require_bundle(const std::filesystem::path& bundle);
// The place part of that rule alone, for a bundle that is still to be made.
bool is_allowed_place(const std::filesystem::path& bundle);
bool is_replaceable_location(const std::filesystem::path& bundle);

// The bundle holds its executable as a regular file at bin/vesk.
bool holds_executable(const std::filesystem::path& bundle);

// What an unpacked archive may hold: the sum of its files' declared sizes and its entries.
struct UnpackBudget {
    std::uint64_t max_bytes = 0;
    std::uint64_t max_entries = 0;
};

// Unpacks a gzip tar into the empty folder `dest` and returns the archive's single top-level
// folder. Works relative to the folder's descriptor, so links above `dest` do not matter. Refuses
// absolute or ".." entries, links that leave the bundle when followed through the entries made
// before them, entries made twice, devices, FIFOs and sockets, and archives beyond the budget
// (checked against each entry's declared size before it is written); drops set-uid, set-gid and
// sticky bits and does not restore owners.
Result<std::filesystem::path> unpack(const std::filesystem::path& archive,
                                     const std::filesystem::path& dest, const UnpackBudget& budget);

// The same from an open archive into an open folder; returns the top-level folder's name.
Result<std::string> unpack_at(int archive_fd, int dest_fd, const UnpackBudget& budget);

// Staging folders are made beside the bundle under these names, so that an update or install
// that was cut off is found again; the unpacked bundle waits in it as `kStagedName`.
inline constexpr std::string_view kUpdateStagePrefix = ".vesk-update-";
inline constexpr std::string_view kInstallStagePrefix = ".vesk-install-";
inline constexpr std::string_view kStagedName = "bundle";

// Tests name a step in VESK_TEST_CRASH_AT; the process kills itself when it reaches that step.
void crash_point(std::string_view step);

// Writes everything below the open folder to disk: each folder's files, its folders, then the
// folder itself. Links are not followed.
Result<void> sync_tree_at(int dir_fd);

// Takes the staging folder for this process; false when another process holds it.
bool lock_stage(int stage_fd);

// What became of the replaced bundle: nothing, or the name beside the bundle that keeps the
// user's files the new bundle also ships.
struct Replaced {
    std::optional<std::string> kept;
};

// Puts the unpacked bundle `kStagedName` of the staging folder `stage_fd` in place of `name` in
// `parent_fd`: syncs it, notes its identity in the staging folder, exchanges it with the
// installed bundle in one step (or moves it in when there is none) and settles the previous
// bundle. Fails before the exchange with the installed bundle untouched, or after it with the
// new bundle in place and what is where.
Result<Replaced> replace_at(int parent_fd, const std::string& name, int stage_fd,
                            const std::filesystem::path& stage_path);

// Empties and removes the staging folder `stage` in `parent_fd` of what the update or install
// made there; a previous bundle still in it keeps it.
void clear_stage(int parent_fd, const std::string& stage);

// Finds the staging folders of updates and installs of `name` in `parent_fd` that were cut off
// (and are no longer held by a running process), finishes or undoes each so that `name` is a
// whole bundle, and returns what was done, one sentence each.
std::vector<std::string> recover_at(int parent_fd, const std::filesystem::path& parent_path,
                                    const std::string& name);
std::vector<std::string> recover(const std::filesystem::path& bundle);

// The note for the user's files kept beside the bundle at `path`.
std::string kept_note(const std::filesystem::path& path);

// After an exchange: the previous bundle `old_name` (moved aside into the folder `aside_fd`) gives
// up everything its marker does not list, the user's additions, to the bundle now in place
// (`new_fd`) where that has nothing at the same path; then the previous bundle's own files and
// the folders they leave empty are deleted. Nothing else is deleted. Returns true when the
// previous bundle is gone, false when something of the user's is still in it.
bool settle_at(int aside_fd, const std::string& old_name, int new_fd);

// Moves what is left of a previous bundle (`old_name` in `aside_fd`) beside the installed one
// as `<name>.previous` (or `.previous-2`, ...) in `parent_fd`; returns the name used.
std::optional<std::string> keep_beside(int aside_fd, const std::string& old_name, int parent_fd,
                                       const std::string& name);

// Marks the bundle as modified now.
Result<void> touch(const std::filesystem::path& bundle);

// The privileged helper: `<helper> <installed bundle> <archive> <signature>`, the signature as
// the base64 text of its minisign file. Finishes updates of the bundle that were cut off, copies
// the archive into a folder of its own beside the installed bundle, verifies it there with
// `public_key`, unpacks it with the default budgets and replaces the bundle. What was done
// beyond the replacement goes to standard output, a sentence a line. Returns the process exit
// code: 0 done, 1 failed with the bundle untouched, 2 refused arguments, 3 the new bundle is in
// place but the previous one could not be settled (standard output says where it is).
int privileged_swap_main(int argc, char** argv, std::string_view public_key);

}  // namespace vesk::updater::bundle
