#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"
#include "engine/project_settings.hpp"
#include "engine/sqlite.hpp"

namespace vesk {

struct ProjectProfile;

// The project memory database, open for one action. Used only by the thread that opened it.
class MemoryStore {
  public:
    // Opens the database at `memory::database_path`, creating its folder and moving a database
    // from the old location once.
    static Result<MemoryStore> open();
    // Opens (or creates) the database file at `path` and brings its schema up to date.
    static Result<MemoryStore> open_at(const std::filesystem::path& path);

    Result<std::optional<ProjectSettings>> get(std::string_view project);
    Result<void> save(std::string_view project, const ProjectSettings& settings);
    // True when the project had a row, which now holds the defaults.
    Result<bool> reset(std::string_view project);
    // True when a settings row was deleted; folder rows and the last-project entry go too.
    Result<bool> delete_project(std::string_view project);
    // True when renamed (or when both names are equal); false when `from` has no row or `to`
    // has one.
    Result<bool> rename(std::string_view from, std::string_view to);
    // "_default" first, then byte-wise ascending.
    Result<std::vector<std::string>> list_projects();
    Result<std::vector<std::filesystem::path>> list_folders(std::string_view project);
    Result<void> record_folder(std::string_view project, const std::filesystem::path& folder);
    Result<std::optional<std::string>> last_project();
    Result<void> set_last_project(const std::optional<std::string>& project);
    Result<std::optional<std::string>> media_signature(std::string_view project);
    Result<void> set_media_signature(std::string_view project, std::string_view signature);
    // `base`, or "base (n)" with the smallest n >= 2 that has no settings row.
    Result<std::string> fresh_project_name(std::string_view base);

    // The profile operations are defined with the profile (engine/profile_store.cpp).
    // None when the project has no stored settings.
    Result<std::optional<ProjectProfile>> export_profile(std::string_view project);
    // Stores the profile's settings under its trimmed project name and returns that name.
    Result<std::string> import_profile(const ProjectProfile& profile);

  private:
    explicit MemoryStore(sqlite::Connection conn) : conn_(std::move(conn)) {}
    sqlite::Connection conn_;
};

namespace memory {

using vesk::MemoryStore;
using vesk::ProjectSettings;

// The name under which the settings used while no project is selected are stored.
inline constexpr std::string_view kDefaultProject = "_default";

// `VESK_MEMORY_DB` when set; otherwise HOME/.config (or "." without HOME) joined with
// DalvoMediaTools/Vesk/vesk.db.
std::filesystem::path database_path();

// The read of `MemoryStore::get` and the upsert of `MemoryStore::save`, made from the settings'
// field table.
const std::string& select_settings_sql();
const std::string& upsert_sql();

// Adds the columns of `projects` that a database from an older version lacks.
Result<void> migrate(sqlite::Connection& conn);

}  // namespace memory

}  // namespace vesk
