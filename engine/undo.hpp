#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/error.hpp"
#include "engine/journal_records.hpp"

// Undoing journaled runs on disk, and checking finished runs against it. A journal travels with
// its media, so its paths are outside input: only safe paths inside the journal's folder are
// acted on.
namespace vesk::rollback {

// One undo attempt: the entry as it is after the attempt, and the failure text (absent on
// success).
struct UndoResult {
    RollbackEntry entry;
    std::optional<std::string> failure;

    bool ok() const { return !failure.has_value(); }
};
using UndoResults = std::vector<UndoResult>;

// Problems of a finished run: entries never processed and Done entries whose files disagree.
std::vector<std::string> verify(const RollbackRecord& record);

// Undoes the runs from the newest down to `start` inclusive, entries last to first.
UndoResults undo_runs(std::vector<RollbackRecord>& runs, std::size_t start);

// The same, acting only on targets inside `folder` (as `canonical_folder` gives it); Planned
// entries that an interrupted run carried out are undone too.
UndoResults undo_runs_within(std::vector<RollbackRecord>& runs, std::size_t start,
                             const std::filesystem::path& folder);

// The journal's folder with its links resolved, for `undo_runs_within`.
std::filesystem::path canonical_folder(const std::filesystem::path& folder);

// The most text that undoing `runs` from `start` may add to their journal.
std::uintmax_t undo_growth_bound(const std::vector<RollbackRecord>& runs, std::size_t start);

// Whether undoing `runs` from `start` could grow a journal of `size` bytes past what the reader
// accepts; checked before any file is touched, since the outcome must be saved.
Result<void> check_undo_fits(const std::filesystem::path& path, std::size_t size,
                             const std::vector<RollbackRecord>& runs, std::size_t start);

}  // namespace vesk::rollback
