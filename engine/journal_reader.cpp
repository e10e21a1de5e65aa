/*
 * Parses rollback journal JSON in one pass through the library's SAX interface: a Reader receives
 * each event and writes fields straight into a RollbackHistory. It keeps a stack of levels, one
 * per open object or array of the format. Each level notes which known keys it has seen and which
 * slot its current value fills, and values under unknown keys are passed over by counting skip_.
 * Any callback that meets a problem records the first error and returns false, which stops the
 * parse and makes read_journal return that error.
 */
#include "engine/journal_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine/input_file.hpp"
#include "engine/json_strict.hpp"

namespace vesk::rollback {

namespace fs = std::filesystem;
using Json = json_strict::Json;

namespace {

// The statuses a "status" text may name, matched against their status_name text.
constexpr std::array<EntryStatus, 4> kStatuses = {EntryStatus::Planned, EntryStatus::Done,
                                                  EntryStatus::Failed, EntryStatus::RolledBack};

// Reads a journal in one pass straight into the records (no document tree in memory). The
// format's nesting is fixed; values of unknown keys are skipped down to a small depth.
class Reader {
  public:
    // History expects an object holding "runs"; Record expects one record object, which is kept as
    // the only run.
    enum class Top { History, Record };
    explicit Reader(Top top) : top_(top) {}

    // The run being read is always runs.back(), and the entry being read is that run's
    // entries.back().
    RollbackHistory history;

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool value) { return scalar(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return scalar(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        return scalar(Json(value));
    }
    bool binary(Json::binary_t&) { return fail(Error::Json("binary values are not JSON text")); }

    // Values are copied, not moved: the parser's buffer then keeps its capacity for the next
    // string instead of growing again from nothing.
    bool string(Json::string_t& value) {
        if (skip_ > 0) return true;
        switch (slot()) {
            case Slot::Ignore:
                break;
            case Slot::CreatedUtc:
                record().created_utc = value;
                break;
            case Slot::Operation:
                record().operation = value;
                break;
            case Slot::OriginalPath:
                entry().original_path = value;
                break;
            case Slot::NewPath:
                entry().new_path = value;
                break;
            case Slot::Status: {
                auto status = std::find_if(kStatuses.begin(), kStatuses.end(),
                                           [&](EntryStatus s) { return status_name(s) == value; });
                if (status == kStatuses.end())
                    return fail(json_strict::unknown_variant(
                        value, {"Planned", "Done", "Failed", "RolledBack"}));
                entry().status = *status;
                break;
            }
            case Slot::Error:
                entry().error = value;
                break;
            // A string where an object or array belongs, such as an item of "runs", fails with the
            // expected type.
            default:
                return mismatch(Json(std::move(value)));
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (!deeper()) return false;
        // Objects under unknown keys, and everything inside them, are skipped: skip_ counts the
        // open skipped containers. depth_ still counts them too, so deep unknown values are
        // refused as well.
        if (skip_ > 0 || slot() == Slot::Ignore) {
            ++skip_;
            return true;
        }
        switch (slot()) {
            case Slot::Top:
                // For a single record the top object is the record itself, so its run is created
                // here.
                if (top_ == Top::Record) {
                    history.runs.emplace_back();
                    return push(Frame::Record);
                }
                return push(Frame::History);
            case Slot::Run:
                history.runs.emplace_back();
                return push(Frame::Record);
            // The entry goes into the run whose "entries" array is open; that record's frame is
            // still on the stack, so the run is runs.back().
            case Slot::Entry:
                record().entries.emplace_back();
                return push(Frame::Entry);
            default:
                return mismatch(Json::object());
        }
    }

    // Each known key of a frame has a bit in seen, in the same order as the names end_object
    // requires, and any other key gets slot Ignore. Unknown keys go into a set made on the first
    // one, so repeating any key fails: {"x": 1, "x": 2} in an entry is a duplicate.
    bool key(Json::string_t& key) {
        if (skip_ > 0) return true;
        Level& level = levels_.back();
        int bit = -1;
        Slot slot = Slot::Ignore;
        switch (level.frame) {
            case Frame::History:
                if (key == "runs") bit = 0, slot = Slot::Runs;
                break;
            case Frame::Record:
                if (key == "created_utc")
                    bit = 0, slot = Slot::CreatedUtc;
                else if (key == "operation")
                    bit = 1, slot = Slot::Operation;
                else if (key == "entries")
                    bit = 2, slot = Slot::Entries;
                break;
            case Frame::Entry:
                if (key == "original_path")
                    bit = 0, slot = Slot::OriginalPath;
                else if (key == "new_path")
                    bit = 1, slot = Slot::NewPath;
                else if (key == "status")
                    bit = 2, slot = Slot::Status;
                else if (key == "error")
                    bit = 3, slot = Slot::Error;
                break;
            default:
                break;
        }
        bool repeated = false;
        if (bit >= 0) {
            repeated = (level.seen & (1u << bit)) != 0;
            level.seen |= 1u << bit;
        } else {
            if (!level.unknown) level.unknown = std::make_unique<std::unordered_set<std::string>>();
            repeated = !level.unknown->insert(key).second;
        }
        if (repeated) return fail(json_strict::duplicate_field(key));
        level.value = slot;
        return true;
    }

    // A skipped object only winds back the counters; a format object must have seen each required
    // key before its frame is popped.
    bool end_object() {
        if (skip_ > 0) {
            --skip_;
            --depth_;
            return true;
        }
        const Level& level = levels_.back();
        static constexpr std::array<const char*, 1> kHistory = {"runs"};
        static constexpr std::array<const char*, 3> kRecord = {"created_utc", "operation",
                                                               "entries"};
        static constexpr std::array<const char*, 3> kEntry = {"original_path", "new_path",
                                                              "status"};
        // names[i] pairs with bit i; "error" is bit 3 and absent from kEntry, so an entry may omit
        // it.
        const auto require = [&](const auto& names) {
            for (std::size_t i = 0; i < names.size(); ++i)
                if ((level.seen & (1u << i)) == 0)
                    return fail(json_strict::missing_field(names[i]));
            return true;
        };
        bool ok = true;
        if (level.frame == Frame::History) ok = require(kHistory);
        if (level.frame == Frame::Record) ok = require(kRecord);
        if (level.frame == Frame::Entry) ok = require(kEntry);
        if (!ok) return false;
        pop();
        return true;
    }

    // Only "runs" and "entries" take arrays; an array anywhere else, the top included, is a type
    // mismatch.
    bool start_array(std::size_t) {
        if (!deeper()) return false;
        if (skip_ > 0 || slot() == Slot::Ignore) {
            ++skip_;
            return true;
        }
        if (slot() == Slot::Runs) return push(Frame::Runs);
        if (slot() == Slot::Entries) return push(Frame::Entries);
        return mismatch(Json::array());
    }

    // Arrays have no required keys, so an empty "runs" or "entries" is accepted.
    bool end_array() {
        if (skip_ > 0) {
            --skip_;
            --depth_;
            return true;
        }
        pop();
        return true;
    }

    // Goes through fail, so an error that a callback already recorded is kept instead.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return fail(json_strict::syntax_error(e));
    }

    std::optional<Error> error;

  private:
    // What the next value is read as.
    enum class Slot {
        // The outermost value, before any frame opens.
        Top,
        Runs,
        Run,
        CreatedUtc,
        Operation,
        Entries,
        Entry,
        OriginalPath,
        NewPath,
        Status,
        Error,
        Ignore,
        // After the outermost object has closed.
        Done,
    };
    enum class Frame { History, Runs, Record, Entries, Entry };
    struct Level {
        Frame frame;
        // Bit i is set once the frame's i-th known key has been read.
        unsigned seen = 0;
        Slot value = Slot::Ignore;  // objects: the slot of the current key
        std::unique_ptr<std::unordered_set<std::string>> unknown;
    };

    // Three levels of the format, plus a little room for unknown values.
    static constexpr std::size_t kMaxDepth = 16;

    // Array frames set the slot of their items; objects give the slot of their current key.
    Slot slot() const {
        if (levels_.empty()) return finished_ ? Slot::Done : Slot::Top;
        const Level& level = levels_.back();
        if (level.frame == Frame::Runs) return Slot::Run;
        if (level.frame == Frame::Entries) return Slot::Entry;
        return level.value;
    }

    // depth_ counts every open container, kept or skipped, and pop and the skip branches lower it
    // again. The 17th nested level fails.
    bool deeper() {
        if (++depth_ > kMaxDepth)
            return fail(Error::Json(fmt::format("nested deeper than {} levels", kMaxDepth)));
        return true;
    }

    bool push(Frame frame) {
        levels_.push_back(Level{frame, 0, Slot::Ignore, nullptr});
        return true;
    }

    // After the outermost frame closes, slot reports Done rather than Top.
    void pop() {
        levels_.pop_back();
        --depth_;
        if (levels_.empty()) finished_ = true;
    }

    RollbackRecord& record() { return history.runs.back(); }
    RollbackEntry& entry() { return history.runs.back().entries.back(); }

    // A null under "error" leaves the entry's error empty, as an absent key does, and any other
    // non-string value there fails. A number or boolean where a string, object or array belongs
    // fails through mismatch.
    bool scalar(const Json& value) {
        if (skip_ > 0) return true;
        switch (slot()) {
            case Slot::Ignore:
                return true;
            case Slot::Error:
                if (value.is_null()) return true;
                return fail(json_strict::invalid_type(value, "a string"));
            default:
                return mismatch(value);
        }
    }

    // The expected type is taken from the slot: a number as an item of "entries" reports struct
    // RollbackEntry, and one under "status" reports a string.
    bool mismatch(const Json& value) {
        switch (slot()) {
            case Slot::Top:
                return fail(json_strict::invalid_type(value, top_ == Top::History
                                                                 ? "struct RollbackHistory"
                                                                 : "struct RollbackRecord"));
            case Slot::Run:
                return fail(json_strict::invalid_type(value, "struct RollbackRecord"));
            case Slot::Entry:
                return fail(json_strict::invalid_type(value, "struct RollbackEntry"));
            case Slot::Runs:
            case Slot::Entries:
                return fail(json_strict::invalid_type(value, "a sequence"));
            default:
                return fail(json_strict::invalid_type(value, "a string"));
        }
    }

    // Only the first error is kept; the false return stops the parse.
    bool fail(Error e) {
        if (!error) error = std::move(e);
        return false;
    }

    Top top_;
    std::vector<Level> levels_;
    std::size_t depth_ = 0;
    std::size_t skip_ = 0;  // depth inside a skipped value
    bool finished_ = false;
};

// A false result with no recorded error gets a generic message.
Result<RollbackHistory> read_journal(std::string_view text, Reader::Top top) {
    Reader reader(top);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &reader);
    if (reader.error) return std::move(*reader.error);
    if (!ok) return Error::Json("invalid rollback file");
    return std::move(reader.history);
}

}  // namespace

Result<RollbackHistory> parse_history(std::string_view text) {
    return read_journal(text, Reader::Top::History);
}

// A successful parse had an object at the top, since any other top value fails in mismatch. Only
// that object creates a run, so runs holds exactly one record here.
Result<RollbackRecord> parse_record(std::string_view text) {
    auto history = read_journal(text, Reader::Top::Record);
    if (!history) return std::move(history).error();
    return std::move(history->runs.front());
}

Result<std::string> read_journal_file(const fs::path& path) {
    return input_file::read(path, kMaxJournalBytes, "rollback file");
}

}  // namespace vesk::rollback
