#pragma once

#include <filesystem>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "ui/channel.hpp"
#include "ui/node.hpp"
#include "ui/signal.hpp"

namespace vesk::sources {

// Creates one job for `paths` (nothing for an empty list): a job whose folders hold rename
// history waits in the rollback dialog, any other job starts its analysis.
void add_job(ui::Signal<AppState> state, const worker::JobSender& sender,
             std::vector<std::filesystem::path> paths);

// The left column: the drop zone and one card per job.
ui::Node SourcesColumn();

}  // namespace vesk::sources
