#include "engine/rollback.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_set>

#include "engine/atomic_file.hpp"
#include "engine/file_ops.hpp"
#include "engine/input_file.hpp"
#include "engine/json_strict.hpp"
#include "engine/paths.hpp"

namespace vesk::rollback {

namespace fs = std::filesystem;
using Json = json_strict::Json;

namespace {

// A journal far beyond any real one (millions of entries) is refused before it is read into
// memory. What we write stays below it, undo texts included, so it can always be read back.
constexpr std::uintmax_t kMaxJournalBytes = 1u << 30;

constexpr std::array<EntryStatus, 4> kStatuses = {EntryStatus::Planned, EntryStatus::Done,
                                                  EntryStatus::Failed, EntryStatus::RolledBack};

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer, n);
}

// ---- writing -------------------------------------------------------------------------------

// The index of the first byte that breaks UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return i;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= n) return i + k;
            const auto d = static_cast<unsigned char>(text[i + k]);
            if (d < (k == 1 ? low : 0x80) || d > (k == 1 ? high : 0xBF)) return i + k;
        }
        i += length;
    }
    return std::string_view::npos;
}

// Writes the journal text straight from the records: one pass, no document in between.
class Writer {
  public:
    explicit Writer(std::string& out) : out_(out) {}

    Result<void> history(const RollbackHistory& history) {
        out_ += "{\n  \"runs\": ";
        if (history.runs.empty()) {
            out_ += "[]";
        } else {
            out_ += "[\n";
            for (std::size_t i = 0; i < history.runs.size(); ++i) {
                out_.append(4, ' ');
                if (auto ok = record(history.runs[i], 4); !ok) return ok;
                out_ += i + 1 < history.runs.size() ? ",\n" : "\n";
            }
            out_ += "  ]";
        }
        out_ += "\n}";
        return {};
    }

    // A run whose opening brace is already placed, its members `indent` + 2 deep.
    Result<void> record(const RollbackRecord& record, std::size_t indent) {
        out_ += "{\n";
        member(indent + 2, "created_utc");
        if (auto ok = text(record.created_utc); !ok) return ok;
        out_ += ",\n";
        member(indent + 2, "operation");
        if (auto ok = text(record.operation); !ok) return ok;
        out_ += ",\n";
        member(indent + 2, "entries");
        if (record.entries.empty()) {
            out_ += "[]";
        } else {
            out_ += "[\n";
            for (std::size_t i = 0; i < record.entries.size(); ++i) {
                if (auto ok = entry(record.entries[i], indent + 4); !ok) return ok;
                out_ += i + 1 < record.entries.size() ? ",\n" : "\n";
            }
            out_.append(indent + 2, ' ');
            out_ += "]";
        }
        out_ += "\n";
        out_.append(indent, ' ');
        out_ += "}";
        return {};
    }

  private:
    Result<void> entry(const RollbackEntry& entry, std::size_t indent) {
        out_.append(indent, ' ');
        out_ += "{\n";
        member(indent + 2, "original_path");
        if (auto ok = path(entry.original_path); !ok) return ok;
        out_ += ",\n";
        member(indent + 2, "new_path");
        if (auto ok = path(entry.new_path); !ok) return ok;
        out_ += ",\n";
        member(indent + 2, "status");
        out_ += '"';
        out_ += status_name(entry.status);
        out_ += '"';
        if (entry.error) {
            out_ += ",\n";
            member(indent + 2, "error");
            if (auto ok = text(*entry.error); !ok) return ok;
        }
        out_ += "\n";
        out_.append(indent, ' ');
        out_ += "}";
        return {};
    }

    void member(std::size_t indent, std::string_view key) {
        out_.append(indent, ' ');
        out_ += '"';
        out_ += key;
        out_ += "\": ";
    }

    Result<void> path(const fs::path& path) {
        if (invalid_utf8_at(path.native()) != std::string_view::npos)
            return Error::Json("path contains invalid UTF-8 characters");
        escaped(path.native());
        return {};
    }

    Result<void> text(std::string_view value) {
        if (auto at = invalid_utf8_at(value); at != std::string_view::npos) {
            const auto byte = at < value.size() ? static_cast<unsigned char>(value[at]) : 0u;
            return Error::Json(fmt::format("invalid UTF-8 byte at index {}: 0x{:02X}", at, byte));
        }
        escaped(value);
        return {};
    }

    // The minimal escapes: quotation mark, backslash and control characters.
    void escaped(std::string_view value) {
        out_ += '"';
        std::size_t plain = 0;
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(value, plain, i - plain);
            plain = i + 1;
            switch (c) {
                case '"':
                    out_ += "\\\"";
                    break;
                case '\\':
                    out_ += "\\\\";
                    break;
                case '\b':
                    out_ += "\\b";
                    break;
                case '\f':
                    out_ += "\\f";
                    break;
                case '\n':
                    out_ += "\\n";
                    break;
                case '\r':
                    out_ += "\\r";
                    break;
                case '\t':
                    out_ += "\\t";
                    break;
                default:
                    out_ += fmt::format("\\u{:04x}", c);
            }
        }
        out_.append(value, plain, value.size() - plain);
        out_ += '"';
    }

    std::string& out_;
};

// The text an entry's undo may add at most: an error member whose text holds one of the paths
// and a fixed phrase (or a system error text), and the longer status name.
std::size_t undo_growth_bound(const RollbackEntry& entry) {
    const auto escaped_size = [](const std::string& s) {
        std::size_t n = s.size();
        for (unsigned char c : s)
            if (c < 0x20)
                n += 5;
            else if (c == '"' || c == '\\')
                n += 1;
        return n;
    };
    return 100 + std::max(escaped_size(entry.original_path.native()),
                          escaped_size(entry.new_path.native()));
}

// ---- reading -------------------------------------------------------------------------------

// Reads a journal in one pass straight into the records (no document tree in memory). The
// format's nesting is fixed; values of unknown keys are skipped down to a small depth.
class Reader {
  public:
    enum class Top { History, Record };
    explicit Reader(Top top) : top_(top) {}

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
            default:
                return mismatch(Json(std::move(value)));
        }
        return true;
    }

    bool start_object(std::size_t) {
        if (!deeper()) return false;
        if (skip_ > 0 || slot() == Slot::Ignore) {
            ++skip_;
            return true;
        }
        switch (slot()) {
            case Slot::Top:
                if (top_ == Top::Record) {
                    history.runs.emplace_back();
                    return push(Frame::Record);
                }
                return push(Frame::History);
            case Slot::Run:
                history.runs.emplace_back();
                return push(Frame::Record);
            case Slot::Entry:
                record().entries.emplace_back();
                return push(Frame::Entry);
            default:
                return mismatch(Json::object());
        }
    }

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

    bool end_array() {
        if (skip_ > 0) {
            --skip_;
            --depth_;
            return true;
        }
        pop();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        std::string message = e.what();
        if (auto pos = message.find("] ");
            message.starts_with("[json.exception") && pos != std::string::npos)
            message.erase(0, pos + 2);
        return fail(Error::Json(std::move(message)));
    }

    std::optional<Error> error;

  private:
    // What the next value is read as.
    enum class Slot {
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
        Done,
    };
    enum class Frame { History, Runs, Record, Entries, Entry };
    struct Level {
        Frame frame;
        unsigned seen = 0;
        Slot value = Slot::Ignore;  // objects: the slot of the current key
        std::unique_ptr<std::unordered_set<std::string>> unknown;
    };

    // Three levels of the format, plus a little room for unknown values.
    static constexpr std::size_t kMaxDepth = 16;

    Slot slot() const {
        if (levels_.empty()) return finished_ ? Slot::Done : Slot::Top;
        const Level& level = levels_.back();
        if (level.frame == Frame::Runs) return Slot::Run;
        if (level.frame == Frame::Entries) return Slot::Entry;
        return level.value;
    }

    bool deeper() {
        if (++depth_ > kMaxDepth)
            return fail(Error::Json(fmt::format("nested deeper than {} levels", kMaxDepth)));
        return true;
    }

    bool push(Frame frame) {
        levels_.push_back(Level{frame, 0, Slot::Ignore, nullptr});
        return true;
    }

    void pop() {
        levels_.pop_back();
        --depth_;
        if (levels_.empty()) finished_ = true;
    }

    RollbackRecord& record() { return history.runs.back(); }
    RollbackEntry& entry() { return history.runs.back().entries.back(); }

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

Result<RollbackHistory> read_journal(std::string_view text, Reader::Top top) {
    Reader reader(top);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &reader);
    if (reader.error) return std::move(*reader.error);
    if (!ok) return Error::Json("invalid rollback file");
    return std::move(reader.history);
}

Result<std::string> read_text(const fs::path& path) {
    return input_file::read(path, kMaxJournalBytes, "rollback file");
}

// ---- the folder lock -----------------------------------------------------------------------

// Folders locked by this program where the file system has no locks of its own.
struct LocalLocks {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::pair<std::uint64_t, std::uint64_t>> held;
};

LocalLocks& local_locks() {
    static LocalLocks locks;
    return locks;
}

// ---- clean-up ------------------------------------------------------------------------------

// Removes the temporary files (interrupted journal writes and copies) of our own naming that no
// one holds open and locked: under the folder's lock no run of ours is writing them.
void remove_stale_temporaries(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path path = it->path();
        if (!atomic_file::is_temporary_name(path.filename().native())) continue;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        if (!fd.valid()) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // still being written
        ::unlink(path.c_str());
    }
}

// ---- undo ----------------------------------------------------------------------------------

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether both paths reach one and the same file (then a "copy" of it is the original).
bool same_file(const fs::path& a, const fs::path& b) {
    if (paths::same_components(a, b)) return true;
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// A journal travels with its media, so its paths are outside input: only absolute paths
// without ".." and without NUL bytes are acted on.
bool unsafe_path(const fs::path& path) {
    if (!path.is_absolute() || path.native().find('\0') != std::string::npos) return true;
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

// Whether `path` lies at or below `folder` (canonical), its folder's links resolved.
bool inside(const fs::path& folder, const fs::path& path) {
    std::error_code ec;
    const fs::path parent = fs::canonical(path.parent_path(), ec);
    if (ec || path.filename().empty() || path.filename() == ".") return false;
    auto f = folder.begin();
    auto p = parent.begin();
    for (; f != folder.end(); ++f, ++p)
        if (p == parent.end() || *f != *p) return false;
    return true;
}

// Same size, then same bytes.
bool identical_files(const fs::path& a, const fs::path& b) {
    UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fa.valid() || !fb.valid()) return false;
    struct stat sa {};
    struct stat sb {};
    if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return false;  // one file, not a copy
    // Uninitialised buffers no larger than the files: most media entries are compared once.
    const auto chunk = static_cast<std::size_t>(std::min<off_t>(sa.st_size + 1, 1 << 20));
    const std::unique_ptr<char[]> ba(new char[chunk]);
    const std::unique_ptr<char[]> bb(new char[chunk]);
    const auto fill = [chunk](int fd, char* buffer) -> ssize_t {
        std::size_t got = 0;
        while (got < chunk) {
            const ssize_t n = ::read(fd, buffer + got, chunk - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(got);
    };
    for (;;) {
        const ssize_t na = fill(fa.get(), ba.get());
        const ssize_t nb = fill(fb.get(), bb.get());
        if (na < 0 || nb < 0 || na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.get(), bb.get(), static_cast<std::size_t>(na)) != 0) return false;
    }
}

// `folder` is the journal's folder (canonical), or empty where none is known.
std::optional<std::string> undo_entry(const RollbackEntry& entry, bool is_copy,
                                      const fs::path& folder) {
    for (const fs::path* path : {&entry.original_path, &entry.new_path})
        if (unsafe_path(*path)) return "refusing unsafe path " + paths::display(*path);
    if (!path_exists(entry.new_path)) {
        // An undo that died after this rename but before its save.
        if (!is_copy && path_exists(entry.original_path)) return std::nullopt;
        return paths::display(entry.new_path) + " does not exist";
    }
    if (!folder.empty() && !inside(folder, entry.new_path))
        return paths::display(entry.new_path) + " is outside the journal's folder, refusing it";
    if (is_folder(entry.new_path))
        return paths::display(entry.new_path) + " is a folder, refusing it";
    if (is_copy) {
        // A copy onto itself made nothing new; deleting it would delete the only file.
        if (same_file(entry.new_path, entry.original_path)) return std::nullopt;
        if (::unlink(entry.new_path.c_str()) != 0) return os_error_text(errno);
        return std::nullopt;
    }
    if (path_exists(entry.original_path))
        return "original " + paths::display(entry.original_path) +
               " already exists, refusing to overwrite";
    if (auto moved = file_ops::move_no_replace(entry.new_path, entry.original_path); !moved)
        return moved.error().message();
    return std::nullopt;
}

// A Planned entry whose operation was carried out by a run that died before its outcome reached
// the journal: a move whose file sits at its new path while its original name is free, or a
// finished copy identical to its original. Anything else is left alone.
bool done_before_crash(const RollbackEntry& entry, bool is_copy, const fs::path& folder) {
    if (entry.status != EntryStatus::Planned) return false;
    if (unsafe_path(entry.original_path) || unsafe_path(entry.new_path)) return false;
    if (!folder.empty() && !inside(folder, entry.new_path)) return false;
    if (!path_exists(entry.new_path)) return false;
    if (!is_copy) return !path_exists(entry.original_path);
    return identical_files(entry.original_path, entry.new_path);
}

UndoResults undo_runs_in(std::vector<RollbackRecord>& runs, std::size_t start,
                         const fs::path& folder) {
    UndoResults results;
    if (start >= runs.size()) return results;
    for (std::size_t r = runs.size(); r-- > start;) {
        RollbackRecord& run = runs[r];
        const bool is_copy = run.operation == "copy";
        for (auto e = run.entries.rbegin(); e != run.entries.rend(); ++e) {
            RollbackEntry& entry = *e;
            const bool attempt =
                entry.status == EntryStatus::Done || done_before_crash(entry, is_copy, folder);
            if (!attempt) continue;
            if (auto failure = undo_entry(entry, is_copy, folder)) {
                entry.status = EntryStatus::Done;
                entry.error = failure;
            } else {
                entry.status = EntryStatus::RolledBack;
                entry.error.reset();
            }
            results.push_back({entry, entry.error});
        }
    }
    return results;
}

std::uintmax_t undo_growth_bound(const std::vector<RollbackRecord>& runs, std::size_t start) {
    std::uintmax_t bound = 0;
    for (std::size_t r = start; r < runs.size(); ++r)
        for (const auto& entry : runs[r].entries)
            if (entry.status == EntryStatus::Done || entry.status == EntryStatus::Planned)
                bound += undo_growth_bound(entry);
    return bound;
}

// Whether undoing `runs` from `start` could grow a journal of `size` bytes past what the reader
// accepts; checked before any file is touched, since the outcome must be saved.
Result<void> check_undo_fits(const fs::path& path, std::size_t size,
                             const std::vector<RollbackRecord>& runs, std::size_t start) {
    if (size + undo_growth_bound(runs, start) > kMaxJournalBytes)
        return Error::Io(paths::display(path) + " is too large for a rollback file");
    return {};
}

fs::path canonical_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path canonical = fs::canonical(folder, ec);
    return ec ? fs::absolute(folder, ec).lexically_normal() : canonical;
}

Result<std::string> history_text(const RollbackHistory& history) {
    std::string out;
    Writer writer(out);
    if (auto ok = writer.history(history); !ok) return std::move(ok).error();
    return out;
}

// Writes "rollback.vesk" and deletes the legacy files. A text the reader would refuse is never
// written, or the folder could not be journalled again; a new run must leave room for the texts
// its undo may add.
Result<fs::path> save_history_locked(const fs::path& folder, const RollbackHistory& history,
                                     bool new_run = false) {
    const fs::path target = folder / kFileName;
    auto text = history_text(history);
    if (!text) return std::move(text).error();
    if (new_run && text->size() + undo_growth_bound(history.runs, 0) > kMaxJournalBytes)
        return Error::Io(
            fmt::format("{} would grow too large with this run ({} MiB at most); "
                        "journal it in another folder",
                        paths::display(target), kMaxJournalBytes >> 20));
    if (text->size() > kMaxJournalBytes)
        return Error::Io(paths::display(target) + " is too large for a rollback file");
    if (auto written = atomic_file::write(target, *text); !written)
        return std::move(written).error();
    text->clear();
    text->shrink_to_fit();
    auto files = find_in_folder(folder);
    if (!files) return std::move(files).error();
    for (const auto& path : *files)
        if (!paths::same_components(path, target)) ::unlink(path.c_str());
    return target;
}

}  // namespace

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
    return "Planned";
}

std::size_t RollbackRecord::count_status(EntryStatus status) const {
    return static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [&](const auto& e) { return e.status == status; }));
}

Result<std::string> to_json(const RollbackHistory& history) {
    return history_text(history);
}

Result<std::string> to_json(const RollbackRecord& record) {
    std::string out;
    Writer writer(out);
    if (auto ok = writer.record(record, 0); !ok) return std::move(ok).error();
    return out;
}

Result<RollbackHistory> parse_history(std::string_view text) {
    return read_journal(text, Reader::Top::History);
}

Result<RollbackRecord> parse_record(std::string_view text) {
    auto history = read_journal(text, Reader::Top::Record);
    if (!history) return std::move(history).error();
    return std::move(history->runs.front());
}

Result<std::vector<fs::path>> find_in_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return Error::Io(os_error_text(ec.value()));
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Error::Io(os_error_text(ec.value()));
        const std::string name = paths::lossy_utf8(it->path().filename().native());
        const bool main_file = name == kFileName;
        const bool legacy = name.starts_with("rollback-") && name.ends_with(".vesk");
        if (main_file || legacy) found.push_back(it->path());
    }
    if (ec) return Error::Io(os_error_text(ec.value()));
    std::stable_sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    return found;
}

Result<RollbackHistory> load_history(const fs::path& folder) {
    auto files = find_in_folder(folder);
    if (!files) return std::move(files).error();
    RollbackHistory history;
    for (const auto& path : *files) {
        auto text = read_text(path);
        if (!text) return std::move(text).error();
        if (path.filename() == kFileName) {
            auto loaded = parse_history(*text);
            if (!loaded) return std::move(loaded).error();
            if (history.runs.empty()) {
                history = std::move(*loaded);
            } else {
                for (auto& run : loaded->runs) history.runs.push_back(std::move(run));
            }
        } else {
            auto run = parse_record(*text);
            if (!run) return std::move(run).error();
            history.runs.push_back(std::move(*run));
        }
    }
    return history;
}

Result<fs::path> save_history(const fs::path& folder, const RollbackHistory& history) {
    auto lock = FolderLock::acquire(folder);
    if (!lock) return std::move(lock).error();
    return save_history_locked(folder, history);
}

Result<fs::path> append_run(const fs::path& folder, const PathPairs& pairs,
                            std::string_view operation) {
    auto journal = Journal::open(folder);
    if (!journal) return std::move(journal).error();
    return journal->append_run(pairs, operation);
}

void record_result(RollbackRecord& record, const fs::path& original_path, const fs::path& new_path,
                   std::optional<std::string> error) {
    for (auto& entry : record.entries) {
        if (!paths::same_components(entry.original_path, original_path) ||
            !paths::same_components(entry.new_path, new_path))
            continue;
        entry.status = error ? EntryStatus::Failed : EntryStatus::Done;
        entry.error = std::move(error);
        return;
    }
}

Result<void> save(const fs::path& path, const RollbackRecord& record) {
    auto text = to_json(record);
    if (!text) return std::move(text).error();
    if (text->size() > kMaxJournalBytes)
        return Error::Io(paths::display(path) + " is too large for a rollback file");
    return atomic_file::write(path, *text);
}

std::vector<std::string> verify(const RollbackRecord& record) {
    std::vector<std::string> problems;
    const bool is_copy = record.operation == "copy";
    for (const auto& entry : record.entries) {
        const std::string original = paths::display(entry.original_path);
        const std::string target = paths::display(entry.new_path);
        if (entry.status == EntryStatus::Planned) {
            problems.push_back(original + " was never processed (still Planned)");
        } else if (entry.status == EntryStatus::Done) {
            if (!path_exists(entry.new_path))
                problems.push_back(original + " marked Done but " + target + " does not exist");
            // A file that already had its name was left where it is: its original is the result.
            if (!is_copy && path_exists(entry.original_path) &&
                !paths::same_components(entry.original_path, entry.new_path))
                problems.push_back(target + " marked Done but original " + original +
                                   " still exists");
        }
    }
    return problems;
}

UndoResults undo_runs(std::vector<RollbackRecord>& runs, std::size_t start) {
    return undo_runs_in(runs, start, fs::path());
}

Result<UndoResults> execute(const fs::path& path) {
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    auto lock = FolderLock::acquire(folder);
    if (!lock) return std::move(lock).error();
    remove_stale_temporaries(folder);
    const fs::path within = canonical_folder(folder);

    auto text = read_text(path);
    if (!text) return std::move(text).error();
    const std::size_t size = text->size();
    if (auto history = parse_history(*text)) {
        text->clear();
        text->shrink_to_fit();
        if (auto fits = check_undo_fits(path, size, history->runs, 0); !fits)
            return std::move(fits).error();
        UndoResults results = undo_runs_in(history->runs, 0, within);
        auto out = to_json(*history);
        if (!out) return std::move(out).error();
        if (out->size() > kMaxJournalBytes)
            return Error::Io(paths::display(path) + " is too large for a rollback file");
        if (auto written = atomic_file::write(path, *out); !written)
            return std::move(written).error();
        return results;
    }
    auto record = parse_record(*text);
    if (!record) return std::move(record).error();
    std::vector<RollbackRecord> runs{std::move(*record)};
    if (auto fits = check_undo_fits(path, size, runs, 0); !fits) return std::move(fits).error();
    UndoResults results = undo_runs_in(runs, 0, within);
    if (auto saved = save(path, runs.front()); !saved) return std::move(saved).error();
    return results;
}

Result<UndoResults> execute_from(const fs::path& folder, std::size_t run_index) {
    auto journal = Journal::open(folder);
    if (!journal) return std::move(journal).error();
    journal->remove_stale_temporaries();
    auto& runs = journal->history().runs;
    auto current = to_json(journal->history());
    if (!current) return std::move(current).error();
    if (auto fits = check_undo_fits(folder / kFileName, current->size(), runs, run_index); !fits)
        return std::move(fits).error();
    current->clear();
    current->shrink_to_fit();
    UndoResults results = undo_runs_in(runs, run_index, canonical_folder(folder));
    if (auto saved = journal->save(); !saved) return std::move(saved).error();
    return results;
}

// ---- FolderLock ----------------------------------------------------------------------------

Result<FolderLock> FolderLock::acquire(const fs::path& folder) {
    FolderLock lock;
    lock.fd_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.fd_.valid()) return Error::from_errno(errno);
    for (;;) {
        if (::flock(lock.fd_.get(), LOCK_EX) == 0) return lock;
        if (errno == EINTR) continue;
        break;
    }
    // Network file systems may refuse a lock on a folder: threads of this program still queue.
    const int err = errno;
    if (err != EBADF && err != ENOLCK && err != EOPNOTSUPP && err != EINVAL)
        return Error::from_errno(err);
    struct stat st {};
    if (::fstat(lock.fd_.get(), &st) != 0) return Error::from_errno(errno);
    lock.key_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    LocalLocks& locks = local_locks();
    std::unique_lock guard(locks.mutex);
    locks.released.wait(guard, [&] { return !locks.held.contains(lock.key_); });
    locks.held.insert(lock.key_);
    lock.local_ = true;
    return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::move(other.fd_)), local_(std::exchange(other.local_, false)), key_(other.key_) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        local_ = std::exchange(other.local_, false);
        key_ = other.key_;
    }
    return *this;
}

FolderLock::~FolderLock() {
    release();
}

void FolderLock::release() {
    if (local_) {
        LocalLocks& locks = local_locks();
        {
            std::lock_guard guard(locks.mutex);
            locks.held.erase(key_);
        }
        locks.released.notify_all();
        local_ = false;
    }
    fd_ = UniqueFd();  // closing the folder's descriptor drops its lock
}

// ---- Journal -------------------------------------------------------------------------------

Result<Journal> Journal::open(const fs::path& folder) {
    // Listing first, so that a missing or unreadable folder fails like every folder operation.
    if (auto files = find_in_folder(folder); !files) return std::move(files).error();
    auto lock = FolderLock::acquire(folder);
    if (!lock) return std::move(lock).error();
    Journal journal(folder, std::move(*lock));
    auto history = load_history(folder);
    if (!history) return std::move(history).error();
    journal.history_ = std::move(*history);
    return journal;
}

Result<fs::path> Journal::append_run(const PathPairs& pairs, std::string_view operation) {
    RollbackRecord record;
    record.created_utc = utc_now();
    record.operation = std::string(operation);
    record.entries.reserve(pairs.size());
    for (const auto& [original, target] : pairs)
        record.entries.push_back({original, target, EntryStatus::Planned, std::nullopt});
    history_.runs.push_back(std::move(record));
    auto saved = save_history_locked(folder_, history_, true);
    if (!saved) history_.runs.pop_back();
    return saved;
}

void Journal::remove_stale_temporaries() {
    rollback::remove_stale_temporaries(folder_);
}

Result<fs::path> Journal::save() {
    return save_history_locked(folder_, history_);
}

}  // namespace vesk::rollback
