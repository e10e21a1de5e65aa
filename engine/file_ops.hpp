#pragma once

#include <filesystem>

#include "engine/error.hpp"

// File moves and copies that never replace what is already at the target. Failures are
// `Error::Other` carrying the operating system's error text alone.
namespace vesk::file_ops {

// One rename that fails with "File exists" when the target is taken (never copy-and-delete, so
// another volume fails with the cross-device error).
Result<void> move_no_replace(const std::filesystem::path& source,
                             const std::filesystem::path& target);

// Copies the file's bytes to a target that must not exist yet. The target appears complete or
// not at all (a crash may leave a hidden ".<name>.XXXXXX.tmp" beside it); the source is only
// read. The bytes go in parts, each one call to storage sized to the pace measured so far
// (write_pace), so that none comes back late on a slow share; onto a share, whose client caches
// what is written until the close, they are pushed as they go.
Result<void> copy_no_replace(const std::filesystem::path& source,
                             const std::filesystem::path& target);

}  // namespace vesk::file_ops
