#pragma once

#include <cstddef>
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
// read. Each part of the bytes (at most kCopyPart) is one call to storage, small enough to come
// back well within the time after which storage counts as not answering, also on a slow share.
inline constexpr std::size_t kCopyPart = std::size_t{1} << 20;
Result<void> copy_no_replace(const std::filesystem::path& source,
                             const std::filesystem::path& target);

}  // namespace vesk::file_ops
