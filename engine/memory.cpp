#include "engine/memory.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <system_error>
#include <utility>

#include "engine/json_strict.hpp"
#include "engine/paths.hpp"
#include "engine/profile.hpp"

namespace vesk {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS projects (project TEXT PRIMARY KEY, mode TEXT NOT NULL, "
    "pattern TEXT NOT NULL, prefix TEXT NOT NULL, res_marker INTEGER NOT NULL, in_place INTEGER "
    "NOT NULL, operation TEXT NOT NULL, slash_mode TEXT NOT NULL, slash_separator TEXT NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS project_folders (project TEXT NOT NULL, folder TEXT NOT NULL, "
    "PRIMARY KEY (project, folder));"
    "CREATE INDEX IF NOT EXISTS idx_project_folders_project ON project_folders(project);"
    "CREATE TABLE IF NOT EXISTS app_state (key TEXT PRIMARY KEY, value TEXT);";

struct Migration {
    const char* column;
    const char* statement;
};

constexpr Migration kMigrations[] = {
    {"convention", "ALTER TABLE projects ADD COLUMN convention TEXT;"},
    {"slash_remembered",
     "ALTER TABLE projects ADD COLUMN slash_remembered INTEGER NOT NULL DEFAULT 0;"},
    {"audio_labels", "ALTER TABLE projects ADD COLUMN audio_labels TEXT;"},
    {"audio_camera_keys", "ALTER TABLE projects ADD COLUMN audio_camera_keys TEXT;"},
    {"use_audio_labels",
     "ALTER TABLE projects ADD COLUMN use_audio_labels INTEGER NOT NULL DEFAULT 0;"},
};

constexpr std::string_view kSelectSettings =
    "SELECT mode, pattern, prefix, res_marker, in_place, operation, slash_mode, "
    "slash_separator, audio_labels, use_audio_labels, convention, slash_remembered, "
    "audio_camera_keys FROM projects WHERE project = ?1";

constexpr std::string_view kUpsert =
    "INSERT INTO projects (project, mode, pattern, prefix, res_marker, in_place, operation, "
    "slash_mode, slash_separator, convention, slash_remembered, audio_labels, use_audio_labels, "
    "audio_camera_keys) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(project) DO UPDATE SET mode = excluded.mode, pattern = excluded.pattern, "
    "prefix = excluded.prefix, res_marker = excluded.res_marker, in_place = excluded.in_place, "
    "operation = excluded.operation, slash_mode = excluded.slash_mode, slash_separator = "
    "excluded.slash_separator, slash_remembered = excluded.slash_remembered, convention = "
    "excluded.convention, audio_labels = excluded.audio_labels, use_audio_labels = "
    "excluded.use_audio_labels, audio_camera_keys = excluded.audio_camera_keys";

constexpr std::string_view kProjectExists = "SELECT 1 FROM projects WHERE project = ?1";

std::string signature_key(std::string_view project) {
    return fmt::format("media_signature:{}", project);
}

// Prepares `sql` with the texts bound to ?1, ?2, ...
Result<sqlite::Statement> prepare(sqlite::Connection& conn, std::string_view sql,
                                  std::initializer_list<std::string_view> texts) {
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
    return stmt->step();
}

// The optional text of the first row's first column.
Result<std::optional<std::string>> optional_value(sqlite::Connection& conn, std::string_view sql,
                                                  std::initializer_list<std::string_view> texts) {
    auto stmt = prepare(conn, sql, texts);
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<std::string>();
    return stmt->column_optional_text(0);
}

std::string compact(const nlohmann::ordered_json& value) {
    // Throws nlohmann::json::type_error on text that is not valid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// The label maps as JSON objects, in map iteration order.
nlohmann::ordered_json labels_json(const AudioChannelLabels& labels) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [camera, channels] : labels) {
        nlohmann::ordered_json inner = nlohmann::ordered_json::object();
        for (const auto& [channel, label] : channels) inner[channel] = label;
        out[camera] = std::move(inner);
    }
    return out;
}

nlohmann::ordered_json camera_keys_json(const AudioCameraKeys& keys) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [detected, key] : keys) out[detected] = key;
    return out;
}

// A JSON column read leniently: NULL or anything but the expected shape gives an empty map.
template <typename Map>
Map read_map_column(const std::optional<std::string>& text,
                    Result<Map> (*reader)(const nlohmann::ordered_json&)) {
    if (!text) return {};
    auto parsed = nlohmann::ordered_json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return {};
    auto map = reader(parsed);
    if (!map) return {};
    return std::move(map).value();
}

using Json = nlohmann::ordered_json;

Result<AudioCameraKeys> read_camera_keys(const Json& value) {
    if (!value.is_object()) return json_strict::invalid_type(value, "a map");
    AudioCameraKeys keys;
    for (const auto& [detected, key] : value.items()) {
        auto text = json_strict::get_string(key);
        if (!text) return std::move(text).error();
        keys.insert_or_assign(detected, std::move(text).value());
    }
    return keys;
}

Result<AudioChannelLabels> read_channel_labels(const Json& value) {
    if (!value.is_object()) return json_strict::invalid_type(value, "a map");
    AudioChannelLabels labels;
    for (const auto& [camera, channels] : value.items()) {
        // Each camera's channels have the same shape as the camera-key map.
        auto inner = read_camera_keys(channels);
        if (!inner) return std::move(inner).error();
        labels.insert_or_assign(camera, std::move(inner).value());
    }
    return labels;
}

std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

constexpr std::string_view kSettingsFields[] = {
    "mode",
    "pattern",
    "prefix",
    "res_marker",
    "in_place",
    "operation",
    "slash_mode",
    "slash_separator",
    "slash_remembered",
    "convention",
    "audio_channel_labels",
    "audio_camera_keys",
    "use_audio_labels",
};
constexpr std::size_t kSettingsFieldCount = std::size(kSettingsFields);

// Reads field `index` (declared order) of ProjectSettings from `value` into `out`.
Result<void> read_settings_field(std::size_t index, const Json& value, ProjectSettings& out) {
    auto assign = [](auto result, auto& field) -> Result<void> {
        if (!result) return std::move(result).error();
        field = std::move(result).value();
        return {};
    };
    switch (index) {
        case 0:
            return assign(json_strict::get_string(value), out.mode);
        case 1:
            return assign(json_strict::get_string(value), out.pattern);
        case 2:
            return assign(json_strict::get_string(value), out.prefix);
        case 3:
            return assign(json_strict::get_bool(value), out.res_marker);
        case 4:
            return assign(json_strict::get_bool(value), out.in_place);
        case 5:
            return assign(json_strict::get_string(value), out.operation);
        case 6:
            return assign(json_strict::get_string(value), out.slash_mode);
        case 7:
            return assign(json_strict::get_string(value), out.slash_separator);
        case 8:
            return assign(json_strict::get_bool(value), out.slash_remembered);
        case 9:
            if (value.is_null()) {
                out.convention.reset();
                return {};
            }
            return assign(convention::from_json(value), out.convention);
        case 10:
            return assign(read_channel_labels(value), out.audio_channel_labels);
        case 11:
            return assign(read_camera_keys(value), out.audio_camera_keys);
        case 12:
            return assign(json_strict::get_bool(value), out.use_audio_labels);
    }
    return {};
}

}  // namespace

Json ProjectSettings::to_json() const {
    Json out = Json::object();
    out["mode"] = mode;
    out["pattern"] = pattern;
    out["prefix"] = prefix;
    out["res_marker"] = res_marker;
    out["in_place"] = in_place;
    out["operation"] = operation;
    out["slash_mode"] = slash_mode;
    out["slash_separator"] = slash_separator;
    out["slash_remembered"] = slash_remembered;
    out["convention"] = convention ? convention::to_json(*convention) : Json(nullptr);
    out["audio_channel_labels"] = labels_json(audio_channel_labels);
    out["audio_camera_keys"] = camera_keys_json(audio_camera_keys);
    out["use_audio_labels"] = use_audio_labels;
    return out;
}

Result<ProjectSettings> ProjectSettings::from_json(const Json& value) {
    ProjectSettings settings;
    if (value.is_array()) {
        if (value.size() < kSettingsFieldCount)
            return json_strict::invalid_length(value.size(),
                                               "struct ProjectSettings with 13 elements");
        if (value.size() > kSettingsFieldCount)
            return json_strict::invalid_length(value.size(), "fewer elements in array");
        for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
            if (auto r = read_settings_field(i, value[i], settings); !r)
                return std::move(r).error();
        }
        return settings;
    }
    if (!value.is_object()) return json_strict::invalid_type(value, "struct ProjectSettings");
    bool seen[kSettingsFieldCount] = {};
    for (const auto& [key, member] : value.items()) {
        for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
            if (key != kSettingsFields[i]) continue;
            if (auto r = read_settings_field(i, member, settings); !r) return std::move(r).error();
            seen[i] = true;
        }
    }
    for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
        // "convention" may be left out: no convention.
        if (!seen[i] && kSettingsFields[i] != "convention")
            return json_strict::missing_field(kSettingsFields[i]);
    }
    return settings;
}

namespace {

std::string trim(std::string_view text) {
    // ASCII white space and the other Unicode White_Space characters, as UTF-8.
    static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                                 "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                                 "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                                 "\u2029", "\u202F", "\u205F", "\u3000"};
    auto is_ascii_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    bool changed = true;
    while (changed && !text.empty()) {
        changed = false;
        if (is_ascii_space(text.front())) {
            text.remove_prefix(1);
            changed = true;
            continue;
        }
        if (is_ascii_space(text.back())) {
            text.remove_suffix(1);
            changed = true;
            continue;
        }
        for (auto wide : kWide) {
            if (text.starts_with(wide)) {
                text.remove_prefix(wide.size());
                changed = true;
            } else if (text.ends_with(wide)) {
                text.remove_suffix(wide.size());
                changed = true;
            }
        }
    }
    return std::string(text);
}

}  // namespace

namespace memory {

fs::path database_path() {
    if (auto override_path = env("VESK_MEMORY_DB")) return fs::path(*override_path);
    fs::path base = ".";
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
            auto name = stmt->column_text(1);
            if (!name) return std::move(name).error();
            columns.push_back(std::move(name).value());
        }
    }
    for (const auto& migration : kMigrations) {
        bool present = false;
        for (const auto& column : columns) present = present || column == migration.column;
        if (present) continue;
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
    if (!env("VESK_MEMORY_DB") && home && ::stat(path.c_str(), &st) != 0) {
        fs::path legacy = fs::path(*home) / ".config" / "vesk" / "vesk.db";
        if (fs::exists(legacy, ec)) {
            // Best effort: when the move fails a fresh database is created at the new place.
            fs::create_directories(path.parent_path(), ec);
            fs::rename(legacy, path, ec);
        }
    }
    if (fs::path parent = path.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return Error::from_errno(ec.value());
    }
    return open_at(path);
}

Result<MemoryStore> MemoryStore::open_at(const fs::path& path) {
    auto conn = sqlite::Connection::open(
        path.native(),
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        kBusyTimeoutMs);
    if (!conn) return std::move(conn).error();
    if (auto r = conn->exec(kSchema); !r) return std::move(r).error();
    if (auto r = memory::migrate(*conn); !r) return std::move(r).error();
    return MemoryStore(std::move(conn).value());
}

Result<std::optional<ProjectSettings>> MemoryStore::get(std::string_view project) {
    auto stmt = prepare(conn_, kSelectSettings, {project});
    if (!stmt) return std::move(stmt).error();
    auto row = stmt->step();
    if (!row) return std::move(row).error();
    if (!*row) return std::optional<ProjectSettings>();

    ProjectSettings s;
    auto text = [&](int index, std::string& out) -> Result<void> {
        auto value = stmt->column_text(index);
        if (!value) return std::move(value).error();
        out = std::move(value).value();
        return {};
    };
    auto flag = [&](int index, bool& out) -> Result<void> {
        auto value = stmt->column_int(index);
        if (!value) return std::move(value).error();
        out = *value != 0;
        return {};
    };
    std::optional<std::string> labels, convention, camera_keys;
    auto json_text = [&](int index, std::optional<std::string>& out) -> Result<void> {
        auto value = stmt->column_optional_text(index);
        if (!value) return std::move(value).error();
        out = std::move(value).value();
        return {};
    };
    for (auto r :
         {text(0, s.mode), text(1, s.pattern), text(2, s.prefix), flag(3, s.res_marker),
          flag(4, s.in_place), text(5, s.operation), text(6, s.slash_mode),
          text(7, s.slash_separator), json_text(8, labels), flag(9, s.use_audio_labels),
          json_text(10, convention), flag(11, s.slash_remembered), json_text(12, camera_keys)}) {
        if (!r) return std::move(r).error();
    }
    if (convention) {
        if (auto c = convention::from_json_text(*convention)) s.convention = std::move(c).value();
    }
    s.audio_channel_labels = read_map_column<AudioChannelLabels>(labels, &read_channel_labels);
    s.audio_camera_keys = read_map_column<AudioCameraKeys>(camera_keys, &read_camera_keys);
    return std::optional<ProjectSettings>(std::move(s));
}

Result<void> MemoryStore::save(std::string_view project, const ProjectSettings& settings) {
    std::optional<std::string> convention, labels, camera_keys;
    try {
        if (settings.convention) convention = convention::to_json_compact(*settings.convention);
        labels = compact(labels_json(settings.audio_channel_labels));
        camera_keys = compact(camera_keys_json(settings.audio_camera_keys));
    } catch (const nlohmann::json::exception& e) {
        return Error::Json(e.what());
    }
    auto stmt =
        prepare(conn_, kUpsert, {project, settings.mode, settings.pattern, settings.prefix});
    if (!stmt) return std::move(stmt).error();
    for (auto r : {stmt->bind_bool(5, settings.res_marker), stmt->bind_bool(6, settings.in_place),
                   stmt->bind(7, settings.operation), stmt->bind(8, settings.slash_mode),
                   stmt->bind(9, settings.slash_separator),
                   convention ? stmt->bind(10, *convention) : stmt->bind_null(10),
                   stmt->bind_bool(11, settings.slash_remembered), stmt->bind(12, *labels),
                   stmt->bind_bool(13, settings.use_audio_labels), stmt->bind(14, *camera_keys)}) {
        if (!r) return r;
    }
    return stmt->run();
}

Result<bool> MemoryStore::reset(std::string_view project) {
    auto exists = has_row(conn_, kProjectExists, {project});
    if (!exists || !*exists) return exists;
    if (auto r = save(project, ProjectSettings::defaults()); !r) return std::move(r).error();
    return true;
}

Result<bool> MemoryStore::delete_project(std::string_view project) {
    if (auto r = run(conn_, "DELETE FROM projects WHERE project = ?1", {project}); !r)
        return std::move(r).error();
    bool deleted = conn_.changes() > 0;
    // The settings row is what counts; leftovers here are harmless and retried by the next
    // delete.
    (void)run(conn_, "DELETE FROM project_folders WHERE project = ?1", {project});
    (void)run(conn_, "DELETE FROM app_state WHERE key = 'last_project' AND value = ?1", {project});
    return deleted;
}

Result<bool> MemoryStore::rename(std::string_view from, std::string_view to) {
    if (from == to) return true;
    auto tx = sqlite::Transaction::begin(conn_);
    if (!tx) return std::move(tx).error();
    auto from_exists = has_row(conn_, kProjectExists, {from});
    if (!from_exists || !*from_exists) return from_exists;
    auto to_exists = has_row(conn_, kProjectExists, {to});
    if (!to_exists) return to_exists;
    if (*to_exists) return false;
    for (auto sql : {"UPDATE projects SET project = ?1 WHERE project = ?2",
                     "UPDATE OR IGNORE project_folders SET project = ?1 WHERE project = ?2",
                     "UPDATE app_state SET value = ?1 WHERE key = 'last_project' AND value = ?2"}) {
        if (auto r = run(conn_, sql, {to, from}); !r) return std::move(r).error();
    }
    if (auto r = tx->commit(); !r) return std::move(r).error();
    return true;
}

Result<std::vector<std::string>> MemoryStore::list_projects() {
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
    return run(conn_, "INSERT OR IGNORE INTO project_folders (project, folder) VALUES (?1, ?2)",
               {project, paths::lossy_utf8(folder.native())});
}

Result<std::optional<std::string>> MemoryStore::last_project() {
    return optional_value(conn_, "SELECT value FROM app_state WHERE key = 'last_project'", {});
}

Result<void> MemoryStore::set_last_project(const std::optional<std::string>& project) {
    if (!project) return run(conn_, "DELETE FROM app_state WHERE key = 'last_project'", {});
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
    for (std::uint64_t n = 2;; ++n) {
        auto stored = get(candidate);
        if (!stored) return std::move(stored).error();
        if (!*stored) return candidate;
        candidate = fmt::format("{} ({})", base, n);
    }
}

Result<std::optional<ProjectProfile>> MemoryStore::export_profile(std::string_view project) {
    auto stored = get(project);
    if (!stored) return std::move(stored).error();
    if (!*stored) return std::optional<ProjectProfile>();
    return std::optional<ProjectProfile>(
        ProjectProfile{ProjectProfile::kVersion, std::string(project), std::move(**stored)});
}

Result<std::string> MemoryStore::import_profile(const ProjectProfile& profile) {
    std::string name = trim(profile.project);
    if (name.empty()) return Error::Other("profile has an empty project name");
    if (auto r = save(name, profile.settings); !r) return std::move(r).error();
    return name;
}

}  // namespace vesk
