/*
 * Names entry statuses as the journal writes them and counts a record's entries by status.
 */
#include "engine/journal_records.hpp"

#include <algorithm>

namespace vesk::rollback {

std::string_view status_name(EntryStatus status) {
    switch (status) {
        case EntryStatus::Planned:
            return "Planned";
        case EntryStatus::Done:
            return "Done";
        case EntryStatus::Failed:
            return "Failed";
        case EntryStatus::RolledBack:
            return "RolledBack";
    }
    // Only a value outside the four enumerators gets here, and it is named Planned.
    return "Planned";
}

std::size_t RollbackRecord::count_status(EntryStatus status) const {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const auto& e) { return e.status == status; }));
}

}  // namespace vesk::rollback
