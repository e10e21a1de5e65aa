#pragma once

// Putting a new bundle in place of the installed one in one step, and settling the previous one:
// the user's files move over or stay beside it, and only the bundle's own files are deleted.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/error.hpp"

namespace vesk::updater::bundle {

// What became of the replaced bundle: nothing, or the name beside the bundle that keeps the
// user's files the new bundle also ships.
struct Replaced {
    std::optional<std::string> kept;
    // The new bundle is in place, but the previous one could not be settled: what is left where.
    std::optional<std::string> unsettled;
};

// Puts the unpacked bundle `kStagedName` of the staging folder `stage_fd` in place of `name` in
// `parent_fd`: syncs it, notes its identity in the staging folder, exchanges it with the
// installed bundle in one step (or moves it in when there is none) and settles the previous
// bundle. Fails only before the exchange, with the installed bundle untouched; once the exchange
// was made it succeeds, saying in `unsettled` when the previous bundle could not be settled.
// `go_on`, asked once the new bundle is on disk, may give up the exchange (a pending Ctrl-C).
Result<Replaced> replace_at(int parent_fd, const std::string& name, int stage_fd,
                            const std::filesystem::path& stage_path,
                            const std::function<bool()>& go_on = {});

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

// The previous bundle `old_name` in the staging folder gives the user's files to the bundle in
// place; what the new bundle also ships is kept beside it. Fails, with the previous bundle left
// where it is, when even that cannot be done.
Result<Replaced> settle_previous(int parent, const std::string& name, int stage,
                                 const std::string& old_name,
                                 const std::filesystem::path& stage_path);

// Deletes the bundle `name` in `dir` when it holds nothing but the files its marker lists (and
// the folders holding them); true when it is gone. A bundle with anything else in it, or
// without a marker that can be read, is left whole.
bool remove_listed_at(int dir, const std::string& name);

// A whole bundle holds its program and every file its marker lists (a bundle without a marker,
// only its program).
bool is_whole(int dir, const char* name);

// Marks the bundle as modified now.
Result<void> touch(const std::filesystem::path& bundle);

}  // namespace vesk::updater::bundle
