#pragma once

#include <filesystem>
#include <vector>

#include "app/worker.hpp"

namespace vesk::worker::detail {

// Undoes each folder to its chosen point (folders without one are skipped), reports the undo,
// then analyses `paths` like the analysis thread.
void start_rollback_then_analysis(JobSender sender, JobId job_id,
                                  std::vector<state::RollbackFolderView> folders,
                                  std::vector<std::filesystem::path> paths);

// The group threshold in megabits per second used wherever the application groups files.
inline constexpr std::uint64_t kThresholdMbps = 100;

}  // namespace vesk::worker::detail
