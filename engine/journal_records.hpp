#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The records of a rollback journal, as the reader fills them and the writer prints them.
namespace vesk::rollback {

enum class EntryStatus {
    Planned,
    Done,
    Failed,
    RolledBack,
};

// "Planned", "Done", "Failed", "RolledBack".
std::string_view status_name(EntryStatus status);

// Paths are held as their bytes and become std::filesystem::path only where a file is touched:
// a path object keeps each component on the heap, which made a journal of a million entries take
// several times its own size in memory.
struct RollbackEntry {
    std::string original_path;
    std::string new_path;
    EntryStatus status = EntryStatus::Planned;
    std::optional<std::string> error;

    bool operator==(const RollbackEntry&) const = default;
};

struct RollbackRecord {
    std::string created_utc;  // "%Y-%m-%dT%H:%M:%SZ"
    std::string operation;    // "copy" or "move"
    std::vector<RollbackEntry> entries;

    std::size_t count_status(EntryStatus status) const;

    bool operator==(const RollbackRecord&) const = default;
};

struct RollbackHistory {
    std::vector<RollbackRecord> runs;  // oldest first

    bool operator==(const RollbackHistory&) const = default;
};

}  // namespace vesk::rollback
