#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/error.hpp"

namespace vesk::updater::bundle {

// The install folder of the running program (`<bundle>/bin/vesk`), read from /proc/self/exe when
// the process started; absent when the executable does not sit in such a folder.
std::optional<std::filesystem::path> running_bundle();

// A bundle may be replaced only below a top-level folder, outside the system's /usr tree.
bool is_replaceable_location(const std::filesystem::path& bundle);

// The bundle holds its executable as a regular file at bin/vesk.
bool holds_executable(const std::filesystem::path& bundle);

// Unpacks a gzip tar into the empty folder `dest` and returns the archive's single top-level
// folder. Refuses absolute or ".." entries, links leaving the bundle, devices, FIFOs and sockets;
// drops set-uid, set-gid and sticky bits and does not restore owners.
Result<std::filesystem::path> unpack(const std::filesystem::path& archive,
                                     const std::filesystem::path& dest,
                                     std::uint64_t max_unpacked_bytes);

// Moves `current` to `aside` and `fresh` into its place; on failure `current` is put back.
// Fails with the errno of the first failed move.
Result<void> swap(const std::filesystem::path& current, const std::filesystem::path& fresh,
                  const std::filesystem::path& aside);

// Marks the bundle as modified now.
Result<void> touch(const std::filesystem::path& bundle);

// The privileged helper: `<helper> <installed bundle> <new bundle>`. Copies the new bundle beside
// the installed one and swaps them. Returns the process exit code.
int privileged_swap_main(int argc, char** argv);

}  // namespace vesk::updater::bundle
