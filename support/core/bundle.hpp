#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vesk::updater::bundle {

// The install folder of the running program (`<bundle>/bin/vesk`), read from /proc/self/exe when
// the process started; absent when the executable does not sit in such a folder.
std::optional<std::filesystem::path> running_bundle();

// A bundle may be replaced only below a top-level folder, outside the system's /usr tree.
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

// Moves `current` to `aside` and `fresh` into its place; on failure `current` is put back.
// Fails with the errno of the first failed move.
Result<void> swap(const std::filesystem::path& current, const std::filesystem::path& fresh,
                  const std::filesystem::path& aside);

// Marks the bundle as modified now.
Result<void> touch(const std::filesystem::path& bundle);

// The privileged helper: `<helper> <installed bundle> <archive> <signature>`, the signature as
// the base64 text of its minisign file. Copies the archive into a folder of its own beside the
// installed bundle, verifies it there with `public_key`, unpacks it with the default budgets and
// swaps the bundles. Returns the process exit code: 0 done, 1 failed, 2 refused arguments.
int privileged_swap_main(int argc, char** argv, std::string_view public_key);

}  // namespace vesk::updater::bundle
