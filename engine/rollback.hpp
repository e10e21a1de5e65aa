#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/folder_lock.hpp"
#include "engine/journal_reader.hpp"
#include "engine/journal_records.hpp"
#include "engine/journal_writer.hpp"
#include "engine/undo.hpp"

// The rollback journal: every copy or move run is recorded in "rollback.vesk" in its journal
// folder before any file is touched, and undone from there. This header is the module's face:
// the records, their text, the folder lock and the undo come with it.
namespace vesk::rollback {

inline constexpr std::string_view kFileName = "rollback.vesk";

using PathPairs = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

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

// Undoes every run of one rollback file (history or legacy form) and writes it back.
Result<UndoResults> execute(const std::filesystem::path& path);

// Undoes the folder's runs back to `run_index` and saves the whole history.
Result<UndoResults> execute_from(const std::filesystem::path& folder, std::size_t run_index);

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
