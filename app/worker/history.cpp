#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "engine/paths.hpp"
#include "engine/rollback.hpp"

namespace vesk::worker {

namespace {

using rollback::EntryStatus;

std::string run_status(const rollback::RollbackRecord& run) {
    if (run.count_status(EntryStatus::RolledBack) == run.entries.size()) return "RolledBack";
    if (run.count_status(EntryStatus::Failed) > 0) return "Failed";
    return "Done";
}

}  // namespace

std::vector<state::ProcessedHistoryEntry> build_history_entries(
    const std::vector<std::filesystem::path>& folders, std::vector<std::string>* problems) {
    std::vector<state::ProcessedHistoryEntry> entries;
    for (const auto& folder : folders) {
        // An unreadable journal is reported and skipped; the other folders are still listed.
        auto history = rollback::load_history(folder);
        if (!history) {
            if (problems)
                problems->push_back(fmt::format("Could not read the history in {}: {}",
                                                paths::display(folder), history.error().display()));
            continue;
        }
        for (const auto& run : history->runs)
            entries.push_back({folder, run.created_utc, run.operation, run_status(run),
                               run.entries.size(), run.count_status(EntryStatus::Done),
                               run.count_status(EntryStatus::Failed)});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.when > b.when; });
    return entries;
}

}  // namespace vesk::worker
