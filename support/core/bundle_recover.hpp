#pragma once

// Finding updates and installs that were cut off, and finishing or undoing them.
#include <filesystem>
#include <string>
#include <vector>

#include "support/core/bundle_lock.hpp"

namespace vesk::updater::bundle {

// Finds the staging folders of updates and installs of `name` in `parent_fd` that were cut off,
// finishes or undoes each so that `name` is a whole bundle, and returns what was done, one
// sentence each. The caller holds the lock of the place. Staging folders of other bundles are
// not touched; those that do not say whose they are, were left by another user, or hold a
// bundle that may be the user's, are left as they are and named.
std::vector<std::string> recover_at(int parent_fd, const std::filesystem::path& parent_path,
                                    const std::string& name);
// What every command does first, with the lock of the place it took: recovers while it holds
// it; does nothing while another command does; where the file system refuses locks, or the
// place is not this user's to change, names what was left there and changes nothing.
std::vector<std::string> recover_under(int parent_fd, const std::filesystem::path& parent_path,
                                       const std::string& name, const PlaceLock& lock);
// The start's recovery: takes the lock of the bundle's place for the time it runs.
std::vector<std::string> recover(const std::filesystem::path& bundle);

// The staging folders beside `bundle` whose names say they are its own: what an install or update
// that is still running, or that recovery could not finish, left there.
std::vector<std::filesystem::path> stages_left(const std::filesystem::path& bundle);

}  // namespace vesk::updater::bundle
