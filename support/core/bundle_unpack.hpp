#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/error.hpp"

namespace vesk::updater::bundle {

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

}  // namespace vesk::updater::bundle
