#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/journal_records.hpp"

// Reading journal texts: strict, in one pass, and never beyond a fixed size.
namespace vesk::rollback {

// A journal far beyond any real one (millions of entries) is refused before it is read into
// memory. What we write stays below it, undo texts included, so it can always be read back.
inline constexpr std::uintmax_t kMaxJournalBytes = 1u << 30;

// Strict readers: keys in any order, unknown keys ignored, "error" may be absent or null.
Result<RollbackHistory> parse_history(std::string_view text);
Result<RollbackRecord> parse_record(std::string_view text);

// The whole text of a rollback file: a regular file of at most `kMaxJournalBytes`.
Result<std::string> read_journal_file(const std::filesystem::path& path);

}  // namespace vesk::rollback
