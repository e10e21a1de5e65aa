#pragma once

#include <string>

#include "engine/error.hpp"
#include "engine/journal_records.hpp"

// The journal's text: pretty JSON, two-space indent, keys in declared order, no trailing line
// break.
namespace vesk::rollback {

// The text of a history, or of a single run (legacy form). A path that is not valid UTF-8 is
// an `Error::Json`.
Result<std::string> to_json(const RollbackHistory& history);
Result<std::string> to_json(const RollbackRecord& record);

}  // namespace vesk::rollback
