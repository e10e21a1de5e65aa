/*
 * Keeps a folder's rollback journal. Every run from "rollback.vesk" and the legacy
 * "rollback-*.vesk" files is loaded into one history. New runs are appended with their entries
 * Planned, entry results are recorded, and runs are undone. Every history write goes through
 * `save_history_locked`, which serialises the history, checks the size against `kMaxJournalBytes`,
 * writes atomically and then deletes the legacy files, so after a successful save only the main
 * file is left. These writes run under the folder's `FolderLock`: a `Journal` holds it for its
 * lifetime, while `save_history`, `execute` and the free `append_run` take it per call. Before
 * undoing, the undo entry points remove stale temporaries and check that the journal can take what
 * undo adds. They then undo within the canonical folder and write the history back.
 */
#include "engine/rollback.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "engine/atomic_file.hpp"
#include "engine/paths.hpp"
#include "engine/stale_temporaries.hpp"
#include "engine/storage_calls.hpp"
#include "text/utf8.hpp"

namespace vesk::rollback {

namespace fs = std::filesystem;

namespace {

// `gmtime_r` fills the caller's `tm`, so concurrent calls do not share a buffer. The 20 characters
// of "YYYY-MM-DDTHH:MM:SSZ" fit the 32-byte buffer, and `strftime` returns 0 if they did not,
// which gives an empty string.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer, n);
}

// Writes "rollback.vesk" and deletes the legacy files. A text the reader would refuse is never
// written, or the folder could not be journalled again; a new run must leave room for the texts
// its undo may add.
Result<fs::path> save_history_locked(const fs::path& folder, const RollbackHistory& history,
                                     bool new_run = false) {
    const fs::path target = folder / kFileName;
    auto text = to_json(history);
    if (!text) return std::move(text).error();
    // For a new run the text size plus `undo_growth_bound` for all runs must fit, so the run is
    // refused while nothing is written yet. `kMaxJournalBytes >> 20` turns the byte limit into MiB
    // for the message.
    if (new_run && text->size() + undo_growth_bound(history.runs, 0) > kMaxJournalBytes)
        return Error::Io(
            fmt::format("{} would grow too large with this run ({} MiB at most); "
                        "journal it in another folder",
                        paths::display(target), kMaxJournalBytes >> 20));
    if (text->size() > kMaxJournalBytes)
        return Error::Io(paths::display(target) + " is too large for a rollback file");
    if (auto written = atomic_file::write(target, *text); !written)
        return std::move(written).error();
    // The serialised text is freed before the folder is listed, since it may be close to the size
    // limit.
    text->clear();
    text->shrink_to_fit();
    auto files = find_in_folder(folder);
    if (!files) return std::move(files).error();
    // Legacy files are deleted only after the main file was written, so an earlier failure leaves
    // them in place. The main file is skipped by comparing path components, and the lambda
    // discards `unlink`'s result, so a failed delete does not fail the save.
    for (const auto& path : *files)
        if (!paths::same_components(path, target)) storage::call([&] { ::unlink(path.c_str()); });
    return target;
}

}  // namespace

Result<std::vector<fs::path>> find_in_folder(const fs::path& folder) {
    storage::Call call;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return Error::Io(os_error_text(ec.value()));
    std::vector<fs::path> found;
    // `increment(ec)` reports errors through `ec` instead of throwing. The code therefore checks
    // it at the top of each pass and again after the loop, which a failed increment can end.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Error::Io(os_error_text(ec.value()));
        const std::string name = text::lossy(it->path().filename().native());
        const bool main_file = name == kFileName;
        const bool legacy = name.starts_with("rollback-") && name.ends_with(".vesk");
        if (main_file || legacy) found.push_back(it->path());
    }
    if (ec) return Error::Io(os_error_text(ec.value()));
    // '-' sorts before '.', so every "rollback-*.vesk" comes before "rollback.vesk"; this order is
    // what puts legacy runs first in `load_history`.
    std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return found;
}

// An unreadable or unparsable file fails the whole load rather than being skipped.
Result<RollbackHistory> load_history(const fs::path& folder) {
    auto files = find_in_folder(folder);
    if (!files) return std::move(files).error();
    RollbackHistory history;
    for (const auto& path : *files) {
        auto text = read_journal_file(path);
        if (!text) return std::move(text).error();
        if (path.filename() == kFileName) {
            auto loaded = parse_history(*text);
            if (!loaded) return std::move(loaded).error();
            // If no legacy run was read yet, the main file's history is taken whole, with any
            // fields beyond its runs. Otherwise only its runs are appended after the legacy ones.
            if (history.runs.empty()) {
                history = std::move(*loaded);
            } else {
                for (auto& run : loaded->runs) history.runs.push_back(std::move(run));
            }
        } else {
            auto run = parse_record(*text);
            if (!run) return std::move(run).error();
            history.runs.push_back(std::move(*run));
        }
    }
    return history;
}

Result<fs::path> save_history(const fs::path& folder, const RollbackHistory& history) {
    auto lock = FolderLock::acquire(folder);
    if (!lock) return std::move(lock).error();
    return save_history_locked(folder, history);
}

// Opens a `Journal` (lock and full load) just for this append; the lock is released when `journal`
// is destroyed on return.
Result<fs::path> append_run(const fs::path& folder, const PathPairs& pairs,
                            std::string_view operation) {
    auto journal = Journal::open(folder);
    if (!journal) return std::move(journal).error();
    return journal->append_run(pairs, operation);
}

// Paths are compared by components on both sides, and only the first entry that matches is
// changed. If no entry matches, the record is left as it was.
void record_result(RollbackRecord& record, const fs::path& original_path, const fs::path& new_path,
                   std::optional<std::string> error) {
    for (auto& entry : record.entries) {
        if (!paths::same_components(fs::path(entry.original_path), original_path) ||
            !paths::same_components(fs::path(entry.new_path), new_path))
            continue;
        entry.status = error ? EntryStatus::Failed : EntryStatus::Done;
        entry.error = std::move(error);
        return;
    }
}

// Writes only `path`: no lock is taken and no other file is deleted.
Result<void> save(const fs::path& path, const RollbackRecord& record) {
    auto text = to_json(record);
    if (!text) return std::move(text).error();
    if (text->size() > kMaxJournalBytes)
        return Error::Io(paths::display(path) + " is too large for a rollback file");
    return atomic_file::write(path, *text);
}

Result<UndoResults> execute(const fs::path& path) {
    fs::path folder = path.parent_path();
    // A bare file name has an empty parent, which here means the current folder.
    if (folder.empty()) folder = ".";
    auto lock = FolderLock::acquire(folder);
    if (!lock) return std::move(lock).error();
    remove_stale_temporaries(folder);
    const fs::path within = canonical_folder(folder);

    auto text = read_journal_file(path);
    if (!text) return std::move(text).error();
    // The size is taken before the text is freed, because `check_undo_fits` needs the file's
    // current length.
    const std::size_t size = text->size();
    // The file is tried as a history first. If that parse fails, it is read as a single legacy
    // record and written back in that same form.
    if (auto history = parse_history(*text)) {
        text->clear();
        text->shrink_to_fit();
        if (auto fits = check_undo_fits(path, size, history->runs, 0); !fits)
            return std::move(fits).error();
        // Undo starts at run 0, so every run in the file is undone, and only paths within the
        // canonical folder are undone. If the write-back fails, its error is returned instead of
        // `results`, though the undo has already run.
        UndoResults results = undo_runs_within(history->runs, 0, within);
        auto out = to_json(*history);
        if (!out) return std::move(out).error();
        if (out->size() > kMaxJournalBytes)
            return Error::Io(paths::display(path) + " is too large for a rollback file");
        if (auto written = atomic_file::write(path, *out); !written)
            return std::move(written).error();
        return results;
    }
    auto record = parse_record(*text);
    if (!record) return std::move(record).error();
    std::vector<RollbackRecord> runs{std::move(*record)};
    if (auto fits = check_undo_fits(path, size, runs, 0); !fits) return std::move(fits).error();
    UndoResults results = undo_runs_within(runs, 0, within);
    if (auto saved = save(path, runs.front()); !saved) return std::move(saved).error();
    return results;
}

// The history is serialised here only to measure its size for `check_undo_fits`, then freed before
// undoing; `run_index` is passed straight to `undo_runs_within`.
Result<UndoResults> execute_from(const fs::path& folder, std::size_t run_index) {
    auto journal = Journal::open(folder);
    if (!journal) return std::move(journal).error();
    journal->remove_stale_temporaries();
    auto& runs = journal->history().runs;
    auto current = to_json(journal->history());
    if (!current) return std::move(current).error();
    if (auto fits = check_undo_fits(folder / kFileName, current->size(), runs, run_index); !fits)
        return std::move(fits).error();
    current->clear();
    current->shrink_to_fit();
    UndoResults results = undo_runs_within(runs, run_index, canonical_folder(folder));
    if (auto saved = journal->save(); !saved) return std::move(saved).error();
    return results;
}

// The history is loaded only after the lock is held, so no other run or undo in this folder can
// change the files during the load.
Result<Journal> Journal::open(const fs::path& folder) {
    // Listing first, so that a missing or unreadable folder fails like every folder operation.
    if (auto files = find_in_folder(folder); !files) return std::move(files).error();
    auto lock = FolderLock::acquire(folder);
    if (!lock) return std::move(lock).error();
    Journal journal(folder, std::move(*lock));
    auto history = load_history(folder);
    if (!history) return std::move(history).error();
    journal.history_ = std::move(*history);
    return journal;
}

// Passing `new_run` makes the save reserve room for this run's undo. If the save fails, the run is
// popped again so the in-memory history matches what is on disk.
Result<fs::path> Journal::append_run(const PathPairs& pairs, std::string_view operation) {
    RollbackRecord record;
    record.created_utc = utc_now();
    record.operation = std::string(operation);
    record.entries.reserve(pairs.size());
    for (const auto& [original, target] : pairs)
        record.entries.push_back(
            {original.native(), target.native(), EntryStatus::Planned, std::nullopt});
    history_.runs.push_back(std::move(record));
    auto saved = save_history_locked(folder_, history_, true);
    if (!saved) history_.runs.pop_back();
    return saved;
}

void Journal::remove_stale_temporaries() {
    rollback::remove_stale_temporaries(folder_);
}

// No `new_run` here, so only the plain size limit applies.
Result<fs::path> Journal::save() {
    return save_history_locked(folder_, history_);
}

}  // namespace vesk::rollback
