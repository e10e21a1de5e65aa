/*
 * Keeps per-project settings, each project's folders, and app-wide key/value state in a SQLite
 * database. `MemoryStore::open` picks the path and may move an older database file into place.
 * `open_at` creates the tables and adds any `kMigrations` column that `projects` lacks. The
 * settings SQL is generated once from the field table in project_settings: each field gives its
 * column and its place in the select, insert and update lists. `get` and `save` walk that same
 * table to read or bind each column at its place. Small helpers prepare a statement with text
 * bound in order, then run it, test for a row, or read one optional value.
 */
#include "engine/memory.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <system_error>
#include <type_traits>
#include <utility>

#include "engine/json_strict.hpp"
#include "text/utf8.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

// Milliseconds SQLite waits on a lock held elsewhere before failing; passed to `Connection::open`.
constexpr int kBusyTimeoutMs = 5000;

// IF NOT EXISTS lets the schema run on every open without touching existing tables. Columns added
// later come only from `kMigrations`.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS projects (project TEXT PRIMARY KEY, mode TEXT NOT NULL, "
    "pattern TEXT NOT NULL, prefix TEXT NOT NULL, res_marker INTEGER NOT NULL, in_place INTEGER "
    "NOT NULL, operation TEXT NOT NULL, slash_mode TEXT NOT NULL, slash_separator TEXT NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS project_folders (project TEXT NOT NULL, folder TEXT NOT NULL, "
    "PRIMARY KEY (project, folder));"
    "CREATE INDEX IF NOT EXISTS idx_project_folders_project ON project_folders(project);"
    "CREATE TABLE IF NOT EXISTS app_state (key TEXT PRIMARY KEY, value TEXT);";

// `column` is the name looked for in table_info; `statement` runs only when that name is absent.
struct Migration {
    const char* column;
    const char* statement;
};

// Applied in order by `migrate`, one column each. The NOT NULL columns carry DEFAULT 0 so existing
// rows get a value.
constexpr Migration kMigrations[] = {
    {"convention", "ALTER TABLE projects ADD COLUMN convention TEXT;"},
    {"slash_remembered",
     "ALTER TABLE projects ADD COLUMN slash_remembered INTEGER NOT NULL DEFAULT 0;"},
    {"audio_labels", "ALTER TABLE projects ADD COLUMN audio_labels TEXT;"},
    {"audio_camera_keys", "ALTER TABLE projects ADD COLUMN audio_camera_keys TEXT;"},
    {"use_audio_labels",
     "ALTER TABLE projects ADD COLUMN use_audio_labels INTEGER NOT NULL DEFAULT 0;"},
};

namespace ps = project_settings;

// The settings' column names, ordered by their place in one statement.
template <typename PlaceOf>
std::array<std::string_view, ps::kFieldCount> columns_by(PlaceOf place_of) {
    // `at` throws when a field's place is kFieldCount or more. A place claimed by no field stays
    // an empty string_view.
    std::array<std::string_view, ps::kFieldCount> columns{};
    ps::for_each_field([&](const auto& field) {
        columns.at(static_cast<std::size_t>(place_of(field))) = field.column;
    });
    return columns;
}

}  // namespace

const std::string& memory::select_settings_sql() {
    // Built on the first call and then reused. Columns follow select_place, so `get` reads each
    // field at its own select_place index.
    static const std::string sql =
        fmt::format("SELECT {} FROM projects WHERE project = ?1",
                    fmt::join(columns_by([](const auto& f) { return f.select_place; }), ", "));
    return sql;
}

// Parameter ?1 is the project; the setting at insert place i is ?(i + 2).
const std::string& memory::upsert_sql() {
    // With kFieldCount 3 the parameters read "?1, ?2, ?3, ?4". The update list leaves out
    // `project`, so a conflicting row keeps its key and takes every new value.
    static const std::string sql = [] {
        std::string parameters = "?1";
        for (std::size_t i = 0; i < ps::kFieldCount; ++i) parameters += fmt::format(", ?{}", i + 2);
        std::vector<std::string> updates;
        for (auto column : columns_by([](const auto& f) { return f.update_place; }))
            updates.push_back(fmt::format("{0} = excluded.{0}", column));
        return fmt::format(
            "INSERT INTO projects (project, {}) VALUES ({}) ON CONFLICT(project) DO UPDATE SET {}",
            fmt::join(columns_by([](const auto& f) { return f.insert_place; }), ", "), parameters,
            fmt::join(updates, ", "));
    }();
    return sql;
}

namespace {

constexpr std::string_view kProjectExists = "SELECT 1 FROM projects WHERE project = ?1";

std::string signature_key(std::string_view project) {
    // Media signatures live in app_state beside last_project; for example, project "Film" is
    // stored under "media_signature:Film".
    return fmt::format("media_signature:{}", project);
}

// Prepares `sql` with the texts bound to ?1, ?2, ...
Result<sqlite::Statement> prepare(sqlite::Connection& conn, std::string_view sql,
                                  std::initializer_list<std::string_view> texts) {
    // Bind indices start at 1: texts {a, b} bind ?1 = a and ?2 = b. A failed bind returns its
    // error and drops the statement.
    auto stmt = conn.prepare(sql);
    if (!stmt) return stmt;
    int index = 0;
    for (auto text : texts) {
        if (auto r = stmt->bind(++index, text); !r) return std::move(r).error();
    }
    return stmt;
}

// Runs a statement that returns no rows.
Result<void> run(sqlite::Connection& conn, std::string_view sql,
                 std::initializer_list<std::string_view> texts) {
    auto stmt = prepare(conn, sql, texts);
    if (!stmt) return std::move(stmt).error();
    return stmt->run();
}

// Whether the statement yields a row.
Result<bool> has_row(sqlite::Connection& conn, std::string_view sql,
                     std::initializer_list<std::string_view> texts) {
    auto stmt = prepare(conn, sql, texts);
    if (!stmt) return std::move(stmt).error();
    // A step that yields a row gives true, and an exhausted statement gives false.
    return stmt->step();
}

// The optional text of the first row's first column.
Result<std::optional<std::string>> optional_value(sqlite::Connection& conn, std::string_view sql,
                                                  std::initializer_list<std::string_view> texts) {
    auto stmt = prepare(conn, sql, texts);
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    // No row gives an empty optional rather than an error.
    if (!*row) return std::optional<std::string>();
    return stmt->column_optional_text(0);
}

// One setting's column: texts and flags as themselves, everything else as compact JSON text.
Result<void> bind_column(sqlite::Statement& stmt, int index, const std::string& value) {
    // These exact-type overloads win over the template for strings and flags, so only other types
    // become JSON.
    return stmt.bind(index, value);
}

Result<void> bind_column(sqlite::Statement& stmt, int index, bool value) {
    return stmt.bind_bool(index, value);
}

// Throws nlohmann::json::type_error on text that is not valid UTF-8.
template <typename T>
Result<void> bind_column(sqlite::Statement& stmt, int index, const T& value) {
    if constexpr (std::is_same_v<T, std::optional<NameConvention>>) {
        // An absent convention is stored as SQL NULL rather than as JSON null.
        if (!value) return stmt.bind_null(index);
    }
    // The dump is compact (indent -1). The strict handler throws on invalid UTF-8, and `save`
    // catches it.
    return stmt.bind(index, ps::value_to_json(value).dump(
                                -1, ' ', false, nlohmann::ordered_json::error_handler_t::strict));
}

Result<void> read_column(sqlite::Statement& stmt, int index, std::string& out) {
    auto value = stmt.column_text(index);
    if (!value) return std::move(value).error();
    out = std::move(value).value();
    return {};
}

Result<void> read_column(sqlite::Statement& stmt, int index, bool& out) {
    auto value = stmt.column_int(index);
    if (!value) return std::move(value).error();
    out = *value != 0;
    return {};
}

// A JSON column is read leniently: NULL, or text that is not the setting's JSON, gives the
// setting's empty value (no convention, an empty map).
template <typename T>
Result<void> read_column(sqlite::Statement& stmt, int index, T& out) {
    auto text = stmt.column_optional_text(index);
    if (!text) return std::move(text).error();
    // `out` is reset first, so every lenient failure below leaves the empty value.
    out = T{};
    if (!*text) return {};
    nlohmann::ordered_json parsed;
    if constexpr (std::is_same_v<T, std::optional<NameConvention>>) {
        // The convention goes through the strict parser, so duplicate keys or deep nesting give no
        // convention. The other types use the plain parser with exceptions off, which marks bad
        // text as discarded.
        auto strict = json_strict::parse(**text);
        if (!strict) return {};
        // A stored null is no convention too.
        parsed = std::move(strict).value();
    } else {
        parsed = nlohmann::ordered_json::parse(**text, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded()) return {};
    }
    T value{};
    // The decoded value is adopted only when `value_from_json` reports success; otherwise `out`
    // stays at T{}.
    if (ps::value_from_json(parsed, value)) out = std::move(value);
    return {};
}

std::optional<std::string> env(const char* name) {
    // The value is copied into an owned string. An unset variable gives nullopt, while a set but
    // empty one gives an empty string.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace

namespace memory {

fs::path database_path() {
    // The override is used as given, even when it is relative.
    if (auto override_path = env("VESK_MEMORY_DB")) return fs::path(*override_path);
    fs::path base = ".";
    // Without HOME the path is relative to the working directory.
    if (auto home = env("HOME")) base = fs::path(*home) / ".config";
    return base / "DalvoMediaTools" / "Vesk" / "vesk.db";
}

Result<void> migrate(sqlite::Connection& conn) {
    std::vector<std::string> columns;
    {
        auto stmt = conn.prepare("PRAGMA table_info(projects)");
        if (!stmt) return std::move(stmt).error();
        while (true) {
            auto row = stmt->step();
            if (!row) return std::move(row).error();
            if (!*row) break;
            // Column 1 of table_info rows holds the column name.
            auto name = stmt->column_text(1);
            if (!name) return std::move(name).error();
            columns.push_back(std::move(name).value());
        }
    }
    for (const auto& migration : kMigrations) {
        bool present = false;
        for (const auto& column : columns) present = present || column == migration.column;
        if (present) continue;
        // A failing statement stops the walk, and migrations already applied stay in place.
        if (auto r = conn.exec(migration.statement); !r) return r;
    }
    return {};
}

}  // namespace memory

Result<MemoryStore> MemoryStore::open() {
    fs::path path = memory::database_path();
    std::error_code ec;
    auto home = env("HOME");
    struct stat st;
    // The old database is moved only with no override, with HOME set, and when `stat` cannot find
    // a file at the new path.
    if (!env("VESK_MEMORY_DB") && home && ::stat(path.c_str(), &st) != 0) {
        fs::path legacy = fs::path(*home) / ".config" / "vesk" / "vesk.db";
        // Failures in this block stay in `ec`. The next `create_directories` call clears `ec` on
        // success, so they never abort the open.
        if (fs::exists(legacy, ec)) {
            // Best effort: when the move fails a fresh database is created at the new place.
            fs::create_directories(path.parent_path(), ec);
            fs::rename(legacy, path, ec);
        }
    }
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        // An already existing folder is not an error here.
        if (ec) return Error::from_errno(ec.value());
    }
    return open_at(path);
}

Result<MemoryStore> MemoryStore::open_at(const fs::path& path) {
    // CREATE makes a missing file, URI lets the path be a file: URI, and NOMUTEX fits the
    // single-thread use stated for the class.
    auto conn = sqlite::Connection::open(
        path.native(),
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        kBusyTimeoutMs);
    if (!conn) return std::move(conn).error();
    // The schema must run before `migrate`, which reads the `projects` table.
    if (auto r = conn->exec(kSchema); !r) return std::move(r).error();
    if (auto r = memory::migrate(*conn); !r) return std::move(r).error();
    return MemoryStore(std::move(conn).value());
}

Result<std::optional<ProjectSettings>> MemoryStore::get(std::string_view project) {
    auto stmt = prepare(conn_, memory::select_settings_sql(), {project});
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<ProjectSettings>();

    ProjectSettings settings;
    Result<void> result;
    // The field walk cannot break early, so once `result` fails the remaining fields are skipped.
    ps::for_each_field([&](const auto& field) {
        // The member pointer picks the `read_column` overload matching that field's type.
        if (result) result = read_column(*stmt, field.select_place, settings.*field.member);
    });
    if (!result) return std::move(result).error();
    return std::optional<ProjectSettings>(std::move(settings));
}

Result<void> MemoryStore::save(std::string_view project, const ProjectSettings& settings) {
    auto stmt = prepare(conn_, memory::upsert_sql(), {project});
    if (!stmt) return std::move(stmt).error();
    Result<void> result;
    try {
        ps::for_each_field([&](const auto& field) {
            // ?1 holds the project, so insert place 0 binds ?2.
            if (result) result = bind_column(*stmt, field.insert_place + 2, settings.*field.member);
        });
    } catch (const nlohmann::json::exception& e) {
        // A JSON column that cannot be written (text that is not UTF-8): nothing is stored.
        return Error::Json(e.what());
    }
    // On a bind failure the statement never runs, so nothing is written.
    if (!result) return result;
    return stmt->run();
}

Result<bool> MemoryStore::reset(std::string_view project) {
    auto exists = has_row(conn_, kProjectExists, {project});
    // A missing project returns false and gets no new row.
    if (!exists || !*exists) return exists;
    // The upsert writes the defaults over the existing row.
    if (auto r = save(project, ProjectSettings::defaults()); !r) return std::move(r).error();
    return true;
}

Result<bool> MemoryStore::delete_project(std::string_view project) {
    if (auto r = run(conn_, "DELETE FROM projects WHERE project = ?1", {project}); !r)
        return std::move(r).error();
    // `changes` counts only the latest statement, so it is read before the cleanup deletes.
    bool deleted = conn_.changes() > 0;
    // The settings row is what counts; leftovers here are harmless and retried by the next
    // delete.
    (void)run(conn_, "DELETE FROM project_folders WHERE project = ?1", {project});
    (void)run(conn_, "DELETE FROM app_state WHERE key = 'last_project' AND value = ?1", {project});
    return deleted;
}

Result<bool> MemoryStore::rename(std::string_view from, std::string_view to) {
    // Equal names return true without checking that the project exists.
    if (from == to) return true;
    // The checks and the three updates share one transaction, committed only at the end.
    auto tx = sqlite::Transaction::begin(conn_);
    if (!tx) return std::move(tx).error();
    auto from_exists = has_row(conn_, kProjectExists, {from});
    if (!from_exists || !*from_exists) return from_exists;
    auto to_exists = has_row(conn_, kProjectExists, {to});
    if (!to_exists) return to_exists;
    // When `to` is taken the result is false and no update runs.
    if (*to_exists) return false;
    // Each statement binds ?1 = to and ?2 = from. OR IGNORE skips a folder row that would
    // duplicate one already recorded under `to`, leaving it under `from`.
    for (auto sql : {"UPDATE projects SET project = ?1 WHERE project = ?2",
                     "UPDATE OR IGNORE project_folders SET project = ?1 WHERE project = ?2",
                     "UPDATE app_state SET value = ?1 WHERE key = 'last_project' AND value = ?2"}) {
        if (auto r = run(conn_, sql, {to, from}); !r) return std::move(r).error();
    }
    if (auto r = tx->commit(); !r) return std::move(r).error();
    return true;
}

Result<std::vector<std::string>> MemoryStore::list_projects() {
    // `project = ?1` is 1 for "_default", so DESC puts that row first and the second key orders
    // the rest.
    auto stmt = prepare(conn_, "SELECT project FROM projects ORDER BY project = ?1 DESC, project",
                        {memory::kDefaultProject});
    if (!stmt) return std::move(stmt).error();
    std::vector<std::string> names;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) return names;
        auto name = stmt->column_text(0);
        if (!name) return std::move(name).error();
        names.push_back(std::move(name).value());
    }
}

Result<std::vector<fs::path>> MemoryStore::list_folders(std::string_view project) {
    auto stmt = prepare(conn_, "SELECT folder FROM project_folders WHERE project = ?1", {project});
    if (!stmt) return std::move(stmt).error();
    std::vector<fs::path> folders;
    while (true) {
        auto row = stmt->step();
        if (!row) return std::move(row).error();
        if (!*row) return folders;
        auto folder = stmt->column_text(0);
        if (!folder) return std::move(folder).error();
        folders.emplace_back(std::move(folder).value());
    }
}

Result<void> MemoryStore::record_folder(std::string_view project, const fs::path& folder) {
    // OR IGNORE makes recording the same project and folder twice a no-op; the path's native text
    // goes through `text::lossy` first.
    return run(conn_, "INSERT OR IGNORE INTO project_folders (project, folder) VALUES (?1, ?2)",
               {project, text::lossy(folder.native())});
}

Result<std::optional<std::string>> MemoryStore::last_project() {
    return optional_value(conn_, "SELECT value FROM app_state WHERE key = 'last_project'", {});
}

Result<void> MemoryStore::set_last_project(const std::optional<std::string>& project) {
    // nullopt removes the entry, so `last_project` then yields an empty optional.
    if (!project) return run(conn_, "DELETE FROM app_state WHERE key = 'last_project'", {});
    // REPLACE keeps a single row for the key.
    return run(conn_, "INSERT OR REPLACE INTO app_state (key, value) VALUES ('last_project', ?1)",
               {*project});
}

Result<std::optional<std::string>> MemoryStore::media_signature(std::string_view project) {
    return optional_value(conn_, "SELECT value FROM app_state WHERE key = ?1",
                          {signature_key(project)});
}

Result<void> MemoryStore::set_media_signature(std::string_view project,
                                              std::string_view signature) {
    return run(conn_, "INSERT OR REPLACE INTO app_state (key, value) VALUES (?1, ?2)",
               {signature_key(project), signature});
}

Result<std::string> MemoryStore::fresh_project_name(std::string_view base) {
    std::string candidate(base);
    // For example, with "Film" and "Film (2)" stored, base "Film" gives "Film (3)". A `get` error
    // stops the search.
    for (std::uint64_t n = 2;; ++n) {
        auto stored = get(candidate);
        if (!stored) return std::move(stored).error();
        if (!*stored) return candidate;
        candidate = fmt::format("{} ({})", base, n);
    }
}

}  // namespace vesk
