#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/grouping.hpp"
#include "engine/mxf/types.hpp"
#include "engine/naming.hpp"

namespace vesk::pipeline {

// One planned copy or move: the analysed file (its path is the source) and its target.
struct PlanItem {
    MxfFile file;
    std::filesystem::path target;

    bool operator==(const PlanItem&) const = default;
};

// What the progress callback receives after each item.
struct FileProgress {
    std::filesystem::path source;
    std::filesystem::path target;
    std::optional<std::string> error;
    std::size_t done = 0;  // items finished so far, this one included
    std::size_t total = 0;

    bool operator==(const FileProgress&) const = default;
};

struct ExecutionReport {
    std::filesystem::path rollback_path;
    std::string operation;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> succeeded;
    std::vector<std::pair<std::filesystem::path, std::string>> failed;
    std::vector<std::string> verification;
};

using ProgressCallback = std::function<void(const FileProgress&)>;

// One item per file, groups and files in their order: the generated name in the file's own
// folder (in place) or in the destination folder. Touches no file.
Result<std::vector<PlanItem>> build_plan(const std::vector<FileGroup>& groups,
                                         const NamingEngine& engine,
                                         const std::optional<std::filesystem::path>& destination,
                                         bool in_place);

// As above with the engine of each group: `engines[g]` names the files of `groups[g]`.
Result<std::vector<PlanItem>> build_plan(std::span<const FileGroup> groups,
                                         std::span<const NamingEngine* const> engines,
                                         const std::optional<std::filesystem::path>& destination,
                                         bool in_place);

// The targets of that plan as path texts, in plan order, with the same first error, without a
// copy of each file. The names are made on a few threads at once.
Result<std::vector<std::string>> plan_targets(
    std::span<const FileGroup> groups, std::span<const NamingEngine* const> engines,
    const std::optional<std::filesystem::path>& destination, bool in_place);

// "target exists: {}" and "duplicate target: {}" texts, in plan order.
std::vector<std::string> check_conflicts(const std::vector<PlanItem>& items);

// The conflict check of the targets `targets[i]` planned for the sources `*sources[i]`: its texts
// and, per item, whether the item's target is shared with another item or is something that
// exists other than its own source.
struct TargetConflicts {
    std::vector<std::string> messages;
    std::vector<bool> marked;
};
TargetConflicts check_targets(std::span<const std::string_view> targets,
                              std::span<const std::filesystem::path* const> sources);

// Journals the run, copies or moves every item in order (a failed item does not stop the run),
// saves the outcomes and verifies them. Fails as a whole only for an invalid operation or a
// journal that cannot be written or read.
Result<ExecutionReport> execute_plan(const std::vector<PlanItem>& items, std::string_view operation,
                                     const std::filesystem::path& journal_folder,
                                     const ProgressCallback& progress);

// "copy" or "move" of one file; never replaces an existing target. The failure's display text
// is the operating system's error text.
Result<void> execute_file_operation(const std::filesystem::path& source,
                                    const std::filesystem::path& target,
                                    std::string_view operation);

}  // namespace vesk::pipeline
