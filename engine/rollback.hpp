#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"

// The rollback journal: every copy or move run is recorded in "rollback.vesk" in its journal
// folder before any file is touched, and undone from there.
namespace vesk::rollback {

inline constexpr std::string_view kFileName = "rollback.vesk";

enum class EntryStatus {
    Planned,
    Done,
    Failed,
    RolledBack,
};

// "Planned", "Done", "Failed", "RolledBack".
std::string_view status_name(EntryStatus status);

struct RollbackEntry {
    std::filesystem::path original_path;
    std::filesystem::path new_path;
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

// One undo attempt: the entry as it is after the attempt, and the failure text (absent on
// success).
struct UndoResult {
    RollbackEntry entry;
    std::optional<std::string> failure;

    bool ok() const { return !failure.has_value(); }
};
using UndoResults = std::vector<UndoResult>;

using PathPairs = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

// The journal text of a history or of a single run (legacy form): pretty JSON, two-space
// indent, no trailing line break. A path that is not valid UTF-8 is an `Error::Json`.
Result<std::string> to_json(const RollbackHistory& history);
Result<std::string> to_json(const RollbackRecord& record);

// Strict readers: keys in any order, unknown keys ignored, "error" may be absent or null.
Result<RollbackHistory> parse_history(std::string_view text);
Result<RollbackRecord> parse_record(std::string_view text);

// The folder's rollback files ("rollback.vesk" and legacy "rollback-*.vesk"), sorted by name.
Result<std::vector<std::filesystem::path>> find_in_folder(const std::filesystem::path& folder);

// Every run of the folder's rollback files, legacy files first.
Result<RollbackHistory> load_history(const std::filesystem::path& folder);

// Writes the history to the folder's "rollback.vesk" and deletes the legacy files.
Result<std::filesystem::path> save_history(const std::filesystem::path& folder,
                                           const RollbackHistory& history);

// Journals a new run with every entry Planned; returns the path of "rollback.vesk".
Result<std::filesystem::path> append_run(const std::filesystem::path& folder,
                                         const PathPairs& pairs, std::string_view operation);

// Marks the first entry with these paths Done (no error) or Failed (with the error).
void record_result(RollbackRecord& record, const std::filesystem::path& original_path,
                   const std::filesystem::path& new_path, std::optional<std::string> error);

// Writes a single run (legacy form) to `path`, replacing it.
Result<void> save(const std::filesystem::path& path, const RollbackRecord& record);

// Problems of a finished run: entries never processed and Done entries whose files disagree.
std::vector<std::string> verify(const RollbackRecord& record);

// Undoes the runs from the newest down to `start` inclusive, entries last to first.
UndoResults undo_runs(std::vector<RollbackRecord>& runs, std::size_t start);

// Undoes every run of one rollback file (history or legacy form) and writes it back.
Result<UndoResults> execute(const std::filesystem::path& path);

// Undoes the folder's runs back to `run_index` and saves the whole history.
Result<UndoResults> execute_from(const std::filesystem::path& folder, std::size_t run_index);

}  // namespace vesk::rollback
