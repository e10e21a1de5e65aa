#include "engine/pipeline/plan.hpp"

#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>

#include "engine/file_ops.hpp"
#include "engine/paths.hpp"
#include "engine/rollback.hpp"

namespace vesk::pipeline {

namespace fs = std::filesystem;

namespace {

// A snapshot of the run's outcomes is saved at least this often; with one save in flight at a
// time, a crash leaves at most two such batches unrecorded.
constexpr std::size_t kSaveEveryItems = 64;
constexpr std::chrono::seconds kSaveEvery{1};

// Saves snapshots of the journal on a helper thread, one at a time, so that the copies and moves
// do not wait for the journal's flush to disk.
class BackgroundSaver {
  public:
    explicit BackgroundSaver(fs::path folder) : folder_(std::move(folder)) {}
    ~BackgroundSaver() { wait(); }
    BackgroundSaver(const BackgroundSaver&) = delete;
    BackgroundSaver& operator=(const BackgroundSaver&) = delete;

    void save(rollback::RollbackHistory snapshot) {
        wait();
        // A failed intermediate save only widens the window; the final save reports failures.
        worker_ = std::thread([this, snapshot = std::move(snapshot)] {
            (void)rollback::save_history(folder_, snapshot);
        });
    }
    void wait() {
        if (worker_.joinable()) worker_.join();
    }

  private:
    const fs::path folder_;
    std::thread worker_;
};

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
    if (operation == "copy") return file_ops::copy_no_replace(source, target);
    if (operation == "move") return file_ops::move_no_replace(source, target);
    return Error::Other("Invalid operation: " + std::string(operation));
}

Result<ExecutionReport> execute_plan(const std::vector<PlanItem>& items, std::string_view operation,
                                     const fs::path& journal_folder,
                                     const ProgressCallback& progress) {
    if (operation != "copy" && operation != "move")
        return Error::InvalidPattern("Invalid operation: " + std::string(operation) +
                                     " (expected copy or move)");

    rollback::PathPairs pairs;
    pairs.reserve(items.size());
    for (const auto& item : items) pairs.emplace_back(item.file.path, item.target);
    auto rollback_path = rollback::append_run(journal_folder, pairs, operation);
    if (!rollback_path) return std::move(rollback_path).error();

    auto history = rollback::load_history(journal_folder);
    if (!history) return std::move(history).error();
    rollback::RollbackRecord& run = history->runs.back();

    ExecutionReport report;
    report.rollback_path = std::move(*rollback_path);
    report.operation = std::string(operation);

    using Clock = std::chrono::steady_clock;
    BackgroundSaver saver(journal_folder);
    auto last_save = Clock::now();
    std::size_t unsaved = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const fs::path& source = items[i].file.path;
        const fs::path& target = items[i].target;
        std::optional<std::string> error;
        if (auto done = execute_file_operation(source, target, operation); done) {
            report.succeeded.emplace_back(source, target);
        } else {
            error = done.error().display();
            report.failed.emplace_back(source, *error);
        }
        // The run's entries were made from the items in order, so entry i is item i's own; a
        // repeated pair thus keeps an outcome per item instead of overwriting the first.
        rollback::RollbackEntry& entry = run.entries[i];
        entry.status = error ? rollback::EntryStatus::Failed : rollback::EntryStatus::Done;
        entry.error = error;
        if (progress) progress(FileProgress{source, target, error, i + 1, items.size()});

        ++unsaved;
        const bool last = i + 1 == items.size();
        if (!last && (unsaved >= kSaveEveryItems || Clock::now() - last_save >= kSaveEvery)) {
            saver.save(*history);
            unsaved = 0;
            last_save = Clock::now();
        }
    }

    saver.wait();  // an older snapshot must not land after the final save
    auto saved = rollback::save_history(journal_folder, *history);
    if (!saved) return std::move(saved).error();
    report.verification = rollback::verify(run);
    return report;
}

}  // namespace vesk::pipeline
