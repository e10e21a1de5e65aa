#include "engine/pipeline/plan.hpp"

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>

#include "engine/file_ops.hpp"
#include "engine/paths.hpp"
#include "engine/rollback.hpp"

namespace vesk::pipeline {

namespace fs = std::filesystem;

namespace {

// Outcomes reach the journal at least this often. A run that dies in between loses only their
// records: undo finds such moves and copies on disk by themselves.
constexpr std::chrono::seconds kSaveEvery{1};

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct ComponentLess {
    bool operator()(const fs::path& a, const fs::path& b) const {
        return paths::compare_components(a, b) < 0;
    }
};

}  // namespace

Result<std::vector<PlanItem>> build_plan(const std::vector<FileGroup>& groups,
                                         const NamingEngine& engine,
                                         const std::optional<fs::path>& destination,
                                         bool in_place) {
    std::vector<PlanItem> items;
    for (const auto& group : groups) {
        for (const auto& file : group.files) {
            auto name = engine.generate_filename(file, group.resolution);
            if (!name) return std::move(name).error();
            fs::path base;
            if (in_place) {
                if (!file.path.has_parent_path())
                    return Error::InvalidPattern("No parent folder for " +
                                                 paths::display(file.path));
                base = file.path.parent_path();
            } else {
                if (!destination)
                    return Error::InvalidPattern("Destination required unless in-place");
                base = *destination;
            }
            items.push_back({file, base / *name});
        }
    }
    return items;
}

std::vector<std::string> check_conflicts(const std::vector<PlanItem>& items) {
    std::vector<std::string> conflicts;
    std::set<fs::path, ComponentLess> seen;
    for (const auto& item : items) {
        if (path_exists(item.target) && !paths::same_components(item.target, item.file.path))
            conflicts.push_back("target exists: " + paths::display(item.target));
        if (!seen.insert(item.target).second)
            conflicts.push_back("duplicate target: " + paths::display(item.target));
    }
    return conflicts;
}

Result<void> execute_file_operation(const fs::path& source, const fs::path& target,
                                    std::string_view operation) {
    // A file that already carries its planned name stays as it is.
    const bool in_place = paths::same_components(source, target);
    if (operation == "copy")
        return in_place ? Result<void>{} : file_ops::copy_no_replace(source, target);
    if (operation == "move")
        return in_place ? Result<void>{} : file_ops::move_no_replace(source, target);
    return Error::Other("Invalid operation: " + std::string(operation));
}

Result<ExecutionReport> execute_plan(const std::vector<PlanItem>& items, std::string_view operation,
                                     const fs::path& journal_folder,
                                     const ProgressCallback& progress) {
    if (operation != "copy" && operation != "move")
        return Error::InvalidPattern("Invalid operation: " + std::string(operation) +
                                     " (expected copy or move)");

    // Held until the run returns: another run or undo in this folder waits for it.
    auto journal = rollback::Journal::open(journal_folder);
    if (!journal) return std::move(journal).error();
    journal->remove_stale_temporaries();
    rollback::PathPairs pairs;
    pairs.reserve(items.size());
    for (const auto& item : items) pairs.emplace_back(item.file.path, item.target);
    auto rollback_path = journal->append_run(pairs, operation);
    if (!rollback_path) return std::move(rollback_path).error();
    pairs = {};

    ExecutionReport report;
    report.rollback_path = std::move(*rollback_path);
    report.operation = std::string(operation);

    using Clock = std::chrono::steady_clock;
    auto last_save = Clock::now();
    std::optional<std::string> not_saved;  // set once a save has failed: the run stops
    for (std::size_t i = 0; i < items.size(); ++i) {
        const fs::path& source = items[i].file.path;
        const fs::path& target = items[i].target;
        std::optional<std::string> error;
        if (not_saved) {
            error = *not_saved;
            report.failed.emplace_back(source, *error);
        } else if (auto done = execute_file_operation(source, target, operation); done) {
            report.succeeded.emplace_back(source, target);
        } else {
            error = done.error().display();
            report.failed.emplace_back(source, *error);
        }
        // Items not tried stay Planned. The run's entries were made from the items in order, so
        // entry i is item i's own (a repeated pair keeps an outcome per item).
        rollback::RollbackRecord& run = journal->history().runs.back();
        if (!not_saved) {
            rollback::RollbackEntry& entry = run.entries[i];
            entry.status = error ? rollback::EntryStatus::Failed : rollback::EntryStatus::Done;
            entry.error = error;
        }
        if (progress) progress(FileProgress{source, target, error, i + 1, items.size()});

        if (!not_saved && i + 1 < items.size() && Clock::now() - last_save >= kSaveEvery) {
            if (auto saved = journal->save(); !saved)
                not_saved = "not done: the rollback file could not be saved (" +
                            saved.error().display() + ")";
            last_save = Clock::now();
        }
    }

    auto saved = journal->save();
    if (!saved) return std::move(saved).error();
    report.verification = rollback::verify(journal->history().runs.back());
    return report;
}

}  // namespace vesk::pipeline
