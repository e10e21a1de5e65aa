#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/unique_fd.hpp"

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

// The exclusive lock of one journal folder (a lock on the folder itself, which adds no file to
// it). Where the file system keeps no such locks, threads of this program still take turns.
class FolderLock {
  public:
    // Waits until the folder is free.
    static Result<FolderLock> acquire(const std::filesystem::path& folder);

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    ~FolderLock();

  private:
    FolderLock() = default;
    void release();

    UniqueFd fd_;
    bool local_ = false;  // held in this program's own table instead
    std::pair<std::uint64_t, std::uint64_t> key_{0, 0};
};

// A folder's journal held for one processing run. The folder stays locked until the object is
// destroyed, so that runs and undos in one folder, from any thread or program, take turns
// instead of dropping each other's records; the history lives in memory between saves.
// `append_run`, `save_history`, `execute` and `execute_from` take the same lock themselves.
class Journal {
  public:
    // Waits for the folder's lock and loads the history.
    static Result<Journal> open(const std::filesystem::path& folder);

    // Removes the temporary files (journal writes, copies) that interrupted runs left in the
    // folder; files still in use are kept.
    void remove_stale_temporaries();

    Journal(Journal&&) noexcept = default;
    Journal& operator=(Journal&&) noexcept = default;

    RollbackHistory& history() { return history_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Appends a run with every entry Planned and saves; a run that would make the journal too
    // large to be read back is refused before anything is written.
    Result<std::filesystem::path> append_run(const PathPairs& pairs, std::string_view operation);

    // Writes the history to "rollback.vesk" and deletes the legacy files.
    Result<std::filesystem::path> save();

  private:
    Journal(std::filesystem::path folder, FolderLock lock)
        : folder_(std::move(folder)), lock_(std::move(lock)) {}

    std::filesystem::path folder_;
    FolderLock lock_;
    RollbackHistory history_;
};

}  // namespace vesk::rollback
