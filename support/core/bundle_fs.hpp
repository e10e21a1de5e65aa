#pragma once

// What the parts of the bundle code share for working on folders through descriptors, without
// following links.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/unique_fd.hpp"

namespace vesk::updater::bundle {

// The parts of a relative path text, split at '/'.
std::vector<std::string> split(std::string_view text);

// Splits an entry name into its components, without "." parts; nullopt when it is absolute or
// has a ".." part.
std::optional<std::vector<std::string>> safe_components(std::string_view name);

// Opens the folder `name` in `dir` without following a link.
UniqueFd open_folder_at(int dir, const char* name);

// The names in the open folder, without "." and ".."; fails with the system's text when the
// folder cannot be opened again or listed.
Result<std::vector<std::string>> names_in(int dir);

// Removes `name` in `dir` and everything below it without following links.
void remove_tree_at(int dir, const char* name);

// Writes everything below the open folder to disk: each folder's files, its folders, then the
// folder itself. Links are not followed. A folder that cannot be listed fails it.
Result<void> sync_tree_at(int dir_fd);

// The content of the regular file `name` in `dir` (no link followed), when it holds at most
// `max` bytes.
std::optional<std::string> read_regular_at(int dir, const char* name, std::size_t max);

// Best effort: the folder's entries reach the disk.
void sync_folder(int dir);

struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

// The identity of the folder `name` in `dir`; absent when it is not a folder.
std::optional<FolderId> folder_id(int dir, const char* name);

}  // namespace vesk::updater::bundle
