#pragma once

#include <filesystem>

namespace vesk::rollback {

// Removes the temporary files (interrupted journal writes and copies) of our own naming that no
// one holds open and locked. Called under the folder's lock, where no run of ours is writing
// them; files still in use are kept.
void remove_stale_temporaries(const std::filesystem::path& folder);

}  // namespace vesk::rollback
