#include "engine/rollback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "engine/atomic_file.hpp"
#include "engine/file_ops.hpp"
#include "engine/json_strict.hpp"
#include "engine/paths.hpp"

namespace vesk::rollback {

namespace fs = std::filesystem;
using Json = json_strict::Json;

namespace {

// A journal far beyond any real one is refused before it is read into memory.
constexpr std::uintmax_t kMaxJournalBytes = 256u << 20;

constexpr std::array<EntryStatus, 4> kStatuses = {EntryStatus::Planned, EntryStatus::Done,
                                                  EntryStatus::Failed, EntryStatus::RolledBack};

bool is_valid_utf8(std::string_view text) {
    return paths::lossy_utf8(text) == text;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[32];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buffer, n);
}

// ---- writing -------------------------------------------------------------------------------

struct InvalidPath {};

Json path_json(const fs::path& path) {
    if (!is_valid_utf8(path.native())) throw InvalidPath{};
    return path.native();
}

Json record_json(const RollbackRecord& record) {
    Json entries = Json::array();
    for (const auto& entry : record.entries) {
        Json e = Json::object();
        e["original_path"] = path_json(entry.original_path);
        e["new_path"] = path_json(entry.new_path);
        e["status"] = std::string(status_name(entry.status));
        if (entry.error) e["error"] = *entry.error;
        entries.push_back(std::move(e));
    }
    Json run = Json::object();
    run["created_utc"] = record.created_utc;
    run["operation"] = record.operation;
    run["entries"] = std::move(entries);
    return run;
}

template <typename Build>
Result<std::string> dump(Build build) {
    try {
        return build().dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const InvalidPath&) {
        return Error::Json("path contains invalid UTF-8 characters");
    } catch (const nlohmann::json::exception& e) {
        // Without the library's "[json.exception.type_error.316] " tag.
        std::string message = e.what();
        if (auto end = message.find("] ");
            message.starts_with("[json.exception") && end != std::string::npos)
            message.erase(0, end + 2);
        return Error::Json(message);
    }
}

// ---- reading -------------------------------------------------------------------------------

// Carries the first reading failure out of the nested readers.
struct ReadError {
    Error error;
};

const Json& field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw ReadError{json_strict::missing_field(key)};
    return *it;
}

void expect_object(const Json& value, std::string_view what) {
    if (!value.is_object()) throw ReadError{json_strict::invalid_type(value, what)};
}

const Json& expect_array(const Json& value) {
    if (!value.is_array()) throw ReadError{json_strict::invalid_type(value, "a sequence")};
    return value;
}

std::string read_string(const Json& value) {
    auto text = json_strict::get_string(value);
    if (!text) throw ReadError{std::move(text).error()};
    return std::move(*text);
}

EntryStatus read_status(const Json& value) {
    const std::string name = read_string(value);
    for (EntryStatus status : kStatuses)
        if (status_name(status) == name) return status;
    throw ReadError{
        json_strict::unknown_variant(name, {"Planned", "Done", "Failed", "RolledBack"})};
}

RollbackEntry read_entry(const Json& value) {
    expect_object(value, "struct RollbackEntry");
    RollbackEntry entry;
    entry.original_path = read_string(field(value, "original_path"));
    entry.new_path = read_string(field(value, "new_path"));
    entry.status = read_status(field(value, "status"));
    if (auto it = value.find("error"); it != value.end() && !it->is_null())
        entry.error = read_string(*it);
    return entry;
}

RollbackRecord read_record(const Json& value) {
    expect_object(value, "struct RollbackRecord");
    RollbackRecord record;
    record.created_utc = read_string(field(value, "created_utc"));
    record.operation = read_string(field(value, "operation"));
    const Json& entries = expect_array(field(value, "entries"));
    record.entries.reserve(entries.size());
    for (const auto& e : entries) record.entries.push_back(read_entry(e));
    return record;
}

template <typename T, typename Read>
Result<T> parse_with(std::string_view text, Read read) {
    auto doc = json_strict::parse(text);
    if (!doc) return std::move(doc).error();
    try {
        return read(*doc);
    } catch (ReadError& e) {
        return std::move(e.error);
    }
}

std::string too_large(const fs::path& path) {
    return paths::display(path) + " is too large for a rollback file";
}

Result<std::string> read_text(const fs::path& path) {
    // Non-blocking, so that a pipe planted under a journal's name cannot stall the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Error::from_errno(errno);
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error::Io(paths::display(path) + " is not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxJournalBytes)
        return Error::Io(too_large(path));
    std::string text;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        if (text.size() + static_cast<std::size_t>(n) > kMaxJournalBytes)
            return Error::Io(too_large(path));
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Whether both paths reach one and the same file (then a "copy" of it is the original).
bool same_file(const fs::path& a, const fs::path& b) {
    if (paths::same_components(a, b)) return true;
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::optional<std::string> undo_entry(const RollbackEntry& entry, bool is_copy) {
    if (!path_exists(entry.new_path)) return paths::display(entry.new_path) + " does not exist";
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

// A move entry still Planned whose file sits at its new path while its original name is free
// was moved by a run that died before its outcome reached the journal.
bool moved_before_crash(const RollbackEntry& entry) {
    return entry.status == EntryStatus::Planned && path_exists(entry.new_path) &&
           !path_exists(entry.original_path);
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
    return dump([&] {
        Json runs = Json::array();
        for (const auto& run : history.runs) runs.push_back(record_json(run));
        Json doc = Json::object();
        doc["runs"] = std::move(runs);
        return doc;
    });
}

Result<std::string> to_json(const RollbackRecord& record) {
    return dump([&] { return record_json(record); });
}

Result<RollbackHistory> parse_history(std::string_view text) {
    return parse_with<RollbackHistory>(text, [](const Json& doc) {
        expect_object(doc, "struct RollbackHistory");
        const Json& runs = expect_array(field(doc, "runs"));
        RollbackHistory history;
        history.runs.reserve(runs.size());
        for (const auto& run : runs) history.runs.push_back(read_record(run));
        return history;
    });
}

Result<RollbackRecord> parse_record(std::string_view text) {
    return parse_with<RollbackRecord>(text, [](const Json& doc) { return read_record(doc); });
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
            for (auto& run : loaded->runs) history.runs.push_back(std::move(run));
        } else {
            auto run = parse_record(*text);
            if (!run) return std::move(run).error();
            history.runs.push_back(std::move(*run));
        }
    }
    return history;
}

Result<fs::path> save_history(const fs::path& folder, const RollbackHistory& history) {
    const fs::path target = folder / kFileName;
    auto text = to_json(history);
    if (!text) return std::move(text).error();
    if (auto written = atomic_file::write(target, *text); !written)
        return std::move(written).error();
    auto files = find_in_folder(folder);
    if (!files) return std::move(files).error();
    for (const auto& path : *files)
        if (!paths::same_components(path, target)) ::unlink(path.c_str());
    return target;
}

Result<fs::path> append_run(const fs::path& folder, const PathPairs& pairs,
                            std::string_view operation) {
    auto history = load_history(folder);
    if (!history) return std::move(history).error();
    RollbackRecord record;
    record.created_utc = utc_now();
    record.operation = std::string(operation);
    record.entries.reserve(pairs.size());
    for (const auto& [original, target] : pairs)
        record.entries.push_back({original, target, EntryStatus::Planned, std::nullopt});
    history->runs.push_back(std::move(record));
    return save_history(folder, *history);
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
            if (!is_copy && path_exists(entry.original_path))
                problems.push_back(target + " marked Done but original " + original +
                                   " still exists");
        }
    }
    return problems;
}

UndoResults undo_runs(std::vector<RollbackRecord>& runs, std::size_t start) {
    UndoResults results;
    if (start >= runs.size()) return results;
    for (std::size_t r = runs.size(); r-- > start;) {
        RollbackRecord& run = runs[r];
        const bool is_copy = run.operation == "copy";
        for (auto e = run.entries.rbegin(); e != run.entries.rend(); ++e) {
            RollbackEntry& entry = *e;
            const bool attempt =
                entry.status == EntryStatus::Done || (!is_copy && moved_before_crash(entry));
            if (!attempt) continue;
            if (auto failure = undo_entry(entry, is_copy)) {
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

Result<UndoResults> execute(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return std::move(text).error();
    if (auto history = parse_history(*text)) {
        UndoResults results = undo_runs(history->runs, 0);
        auto out = to_json(*history);
        if (!out) return std::move(out).error();
        if (auto written = atomic_file::write(path, *out); !written)
            return std::move(written).error();
        return results;
    }
    auto record = parse_record(*text);
    if (!record) return std::move(record).error();
    std::vector<RollbackRecord> runs{std::move(*record)};
    UndoResults results = undo_runs(runs, 0);
    if (auto saved = save(path, runs.front()); !saved) return std::move(saved).error();
    return results;
}

Result<UndoResults> execute_from(const fs::path& folder, std::size_t run_index) {
    auto history = load_history(folder);
    if (!history) return std::move(history).error();
    UndoResults results = undo_runs(history->runs, run_index);
    if (auto saved = save_history(folder, *history); !saved) return std::move(saved).error();
    return results;
}

}  // namespace vesk::rollback
