/*
 * Checks the project memory store, which keeps each project's settings in a SQLite projects table,
 * folders in project_folders and single values such as the last project and media signatures in
 * app_state. MemoryTest gives each test its own database through VESK_MEMORY_DB and points HOME
 * inside the temporary folder, so MemoryStore::open lands there. Many tests open a second raw
 * connection to plant rows or read columns behind the store's back, and close it before asking the
 * store again. The cases cover path choice, legacy moves and migration, statement texts, column
 * mapping, hostile values and names, multi-step operations and locking.
 */
#include "engine/memory.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

// A raw connection for arranging and inspecting rows behind the store's back.
sqlite::Connection raw(const fs::path& path) {
    auto conn =
        sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, 5000);
    EXPECT_TRUE(conn.ok());
    return std::move(conn).value();
}

void exec(sqlite::Connection& conn, const char* sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r.ok()) << r.error().display() << " in " << sql;
}

// Steps once and reads column 0 of the first row, so the query must yield at least one row, as a
// COUNT(*) always does.
std::int64_t count(sqlite::Connection& conn, std::string_view sql) {
    auto stmt = conn.prepare(sql);
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(*stmt->step());
    return *stmt->column_int(0);
}

std::vector<std::string> columns_of_projects(sqlite::Connection& conn) {
    auto stmt = conn.prepare("PRAGMA table_info(projects)");
    std::vector<std::string> names;
    while (*stmt->step()) names.push_back(*stmt->column_text(1));
    return names;
}

// Delimiter '_' with four roles; saved, it becomes the compact JSON that
// SaveAndGetRoundTripEveryField looks for.
NameConvention sample_convention() {
    return NameConvention{
        U'_', {SegmentRole::Project, SegmentRole::Date, SegmentRole::Camera, SegmentRole::Ignore}};
}

// Settings that differ from the defaults in every field.
ProjectSettings full_settings() {
    // Field values include a non-ASCII prefix, a label holding escaped quotes and a camera with an
    // empty label map, so the JSON columns must escape text and keep empty entries.
    ProjectSettings s;
    s.mode = "variables";
    s.pattern = "{camera}_{date}";
    s.prefix = "Ä-Show";
    s.res_marker = false;
    s.in_place = false;
    s.operation = "move";
    s.slash_mode = "left";
    s.slash_separator = "+";
    s.slash_remembered = true;
    s.convention = sample_convention();
    s.audio_channel_labels = {{"A", {{"1", "Boom"}, {"2", "Lav \"Anna\""}}}, {"B", {}}};
    s.audio_camera_keys = {{"C001", "A"}, {"C002", "B"}};
    s.use_audio_labels = true;
    return s;
}

// Every test runs against its own database file; HOME points into the temporary folder too,
// so nothing can reach the user's own database.
class MemoryTest : public ::testing::Test {
  protected:
    // The db subfolder does not exist yet, which lets tests see whether opening creates it.
    fs::path db_path() const { return tmp_ / "db" / "vesk.db"; }

    MemoryStore open() {
        auto store = MemoryStore::open();
        EXPECT_TRUE(store.ok()) << store.error().display();
        return std::move(store).value();
    }

    TempDir tmp_;
    // Members are built in declaration order, so tmp_ must stay above this line: db_path() reads
    // tmp_ while the guard is constructed.
    EnvGuard db_{"VESK_MEMORY_DB", db_path().string()};
    // HOME is redirected too, so the paths built from it (the legacy file and the default
    // location) stay inside the temporary folder.
    EnvGuard home_{"HOME", (tmp_ / "home").string()};
};

// The override wins even when it is relative. Without it the path sits under HOME/.config, and
// with neither set it is relative to the working folder.
TEST_F(MemoryTest, DatabasePathFollowsOverrideThenHomeThenWorkingFolder) {
    struct Case {
        std::optional<std::string> override_path;
        std::optional<std::string> home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/x/y/custom.db", "/home/u", "/x/y/custom.db"},
        {"relative/my.db", std::nullopt, "relative/my.db"},
        {std::nullopt, "/home/u", "/home/u/.config/DalvoMediaTools/Vesk/vesk.db"},
        {std::nullopt, std::nullopt, "./DalvoMediaTools/Vesk/vesk.db"},
    };
    for (const auto& c : cases) {
        // These per-case guards shadow the fixture's, and as the expected paths show, nullopt
        // stands for the variable being absent.
        EnvGuard db("VESK_MEMORY_DB", c.override_path);
        EnvGuard home("HOME", c.home);
        EXPECT_EQ(memory::database_path(), c.expected);
    }
}

// With the override set, open builds the missing db folder and leaves a file at the legacy HOME
// location unread and unchanged.
TEST_F(MemoryTest, OpenWithOverrideCreatesFolderAndNeverTouchesLegacyFile) {
    auto legacy = tmp_.write("home/.config/vesk/vesk.db", "legacy bytes");
    ASSERT_FALSE(fs::exists(db_path().parent_path()));
    {
        auto store = open();
        ASSERT_TRUE(store.save("P", ProjectSettings::defaults()).ok());
    }
    EXPECT_TRUE(fs::is_regular_file(db_path()));
    EXPECT_EQ(testing::read_file(legacy), "legacy bytes");
}

TEST_F(MemoryTest, LegacyDatabaseIsMovedOnceToTheNewPlace) {
    // Clears the override so open takes the HOME-based path, the only case in which a legacy file
    // is considered.
    EnvGuard no_override("VESK_MEMORY_DB", std::nullopt);
    fs::path legacy = tmp_ / "home/.config/vesk/vesk.db";
    fs::path target = tmp_ / "home/.config/DalvoMediaTools/Vesk/vesk.db";
    fs::create_directories(legacy.parent_path());
    {
        // open_at writes a real database at the legacy place for open to find.
        auto old = MemoryStore::open_at(legacy);
        ASSERT_TRUE(old.ok());
        ASSERT_TRUE(old->save("Old Show", full_settings()).ok());
    }

    {
        // This first open must move the legacy file and read its settings back whole.
        auto store = open();
        auto got = store.get("Old Show");
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, full_settings());
    }
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::exists(target));

    // With both files present the legacy one is left alone.
    auto second_legacy = tmp_.write("home/.config/vesk/vesk.db", "not moved");
    {
        auto store = open();
        EXPECT_TRUE(store.get("Old Show")->has_value());
    }
    EXPECT_EQ(testing::read_file(second_legacy), "not moved");
}

TEST_F(MemoryTest, OpenFailuresAreReportedNotThrown) {
    // 4096 bytes of 'x' are not a database, and the last check requires that a failed open leaves
    // them untouched.
    tmp_.write("garbage.db", std::string(4096, 'x'));
    tmp_.write("file_not_folder", "x");
    fs::create_directories(tmp_ / "a_folder");

    struct Case {
        fs::path path;
        Error::Kind kind;
    };
    const Case cases[] = {
        {tmp_ / "garbage.db", Error::Kind::Memory},
        {tmp_ / "a_folder", Error::Kind::Memory},
        {tmp_ / "file_not_folder" / "vesk.db", Error::Kind::Io},
        {fs::path(std::string("bad\0name.db", 11)), Error::Kind::Memory},
    };
    for (const auto& c : cases) {
        EnvGuard db("VESK_MEMORY_DB", c.path.string());
        // Only the Io row goes through open(), which first creates the parent folder and here
        // meets a regular file in its way. The others are given to open_at directly.
        auto store = c.kind == Error::Kind::Io ? MemoryStore::open() : MemoryStore::open_at(c.path);
        ASSERT_FALSE(store.ok()) << c.path;
        EXPECT_EQ(store.error().kind(), c.kind) << store.error().display();
    }
    EXPECT_EQ(testing::read_file(tmp_ / "garbage.db"), std::string(4096, 'x'));
}

TEST_F(MemoryTest, FreshDatabaseHasEveryColumnInOrder) {
    { open(); }
    auto conn = raw(db_path());
    EXPECT_EQ(columns_of_projects(conn),
              (std::vector<std::string>{"project", "mode", "pattern", "prefix", "res_marker",
                                        "in_place", "operation", "slash_mode", "slash_separator",
                                        "convention", "slash_remembered", "audio_labels",
                                        "audio_camera_keys", "use_audio_labels"}));
}

// Builds a database with only the nine original projects columns, a folder row and a last_project
// entry, the layout the store must upgrade.
TEST_F(MemoryTest, OldFourTableDatabaseIsMigratedAndItsRowsRead) {
    fs::create_directories(db_path().parent_path());
    {
        auto conn = raw(db_path());
        exec(conn,
             "CREATE TABLE projects (project TEXT PRIMARY KEY, mode TEXT NOT NULL, pattern TEXT "
             "NOT NULL, prefix TEXT NOT NULL, res_marker INTEGER NOT NULL, in_place INTEGER NOT "
             "NULL, operation TEXT NOT NULL, slash_mode TEXT NOT NULL, slash_separator TEXT NOT "
             "NULL);"
             "CREATE TABLE project_folders (project TEXT NOT NULL, folder TEXT NOT NULL, PRIMARY "
             "KEY (project, folder));"
             "CREATE INDEX idx_project_folders_project ON project_folders(project);"
             "CREATE TABLE app_state (key TEXT PRIMARY KEY, value TEXT);"
             "INSERT INTO projects VALUES ('Old', 'variables', '{camera}', 'PX', 0, 1, 'move', "
             "'right', '/');"
             "INSERT INTO project_folders VALUES ('Old', '/media/card');"
             "INSERT INTO app_state VALUES ('last_project', 'Old');");
    }
    // Runs open twice: the first adds the newer columns, the second must find them present and
    // change nothing, and both must read the same values.
    for (int round = 0; round < 2; ++round) {  // the second open finds nothing to do
        auto store = open();
        auto got = store.get("Old");
        ASSERT_TRUE(got.ok()) << got.error().display();
        ASSERT_TRUE(got->has_value());
        // Starts from a default-constructed ProjectSettings because the columns the migration adds
        // hold no values for the old row.
        ProjectSettings expected;
        expected.mode = "variables";
        expected.pattern = "{camera}";
        expected.prefix = "PX";
        expected.res_marker = false;
        expected.operation = "move";
        expected.slash_mode = "right";
        expected.slash_separator = "/";
        EXPECT_EQ(**got, expected);
        EXPECT_EQ(*store.list_folders("Old"), std::vector<fs::path>{"/media/card"});
        EXPECT_EQ(*store.last_project(), "Old");
    }
    auto conn = raw(db_path());
    auto columns = columns_of_projects(conn);
    // The first nine columns are the original ones. The five added ones must follow in this order.
    EXPECT_EQ(std::vector<std::string>(columns.begin() + 9, columns.end()),
              (std::vector<std::string>{"convention", "slash_remembered", "audio_labels",
                                        "audio_camera_keys", "use_audio_labels"}));
}

// The statements are built from the settings' field table; they must stay the exact texts that
// other versions of the program also run.
TEST(MemoryStatements, BuiltFromTheFieldTableAsDocumented) {
    // The select lists audio_labels and use_audio_labels before convention, unlike the table and
    // the insert, so code reading columns by index must follow this order and not the schema's.
    EXPECT_EQ(memory::select_settings_sql(),
              "SELECT mode, pattern, prefix, res_marker, in_place, operation, slash_mode, "
              "slash_separator, audio_labels, use_audio_labels, convention, slash_remembered, "
              "audio_camera_keys FROM projects WHERE project = ?1");
    // Parameters ?1 to ?14 follow the insert's column list, with convention at ?10 and
    // audio_camera_keys at ?14. Saving a project that already exists updates every field except
    // the project name.
    EXPECT_EQ(
        memory::upsert_sql(),
        "INSERT INTO projects (project, mode, pattern, prefix, res_marker, in_place, operation, "
        "slash_mode, slash_separator, convention, slash_remembered, audio_labels, "
        "use_audio_labels, audio_camera_keys) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
        "?11, ?12, ?13, ?14) ON CONFLICT(project) DO UPDATE SET mode = excluded.mode, pattern = "
        "excluded.pattern, prefix = excluded.prefix, res_marker = excluded.res_marker, in_place "
        "= excluded.in_place, operation = excluded.operation, slash_mode = excluded.slash_mode, "
        "slash_separator = excluded.slash_separator, slash_remembered = "
        "excluded.slash_remembered, convention = excluded.convention, audio_labels = "
        "excluded.audio_labels, use_audio_labels = excluded.use_audio_labels, audio_camera_keys "
        "= excluded.audio_camera_keys");
}

// Each column holds its own field: a value written straight into one column comes back in
// that field only.
TEST_F(MemoryTest, EachColumnFeedsItsOwnField) {
    struct Case {
        const char* update;
        void (*expect)(ProjectSettings&);
    };
    const Case cases[] = {
        {"UPDATE projects SET mode = 'M'", [](ProjectSettings& s) { s.mode = "M"; }},
        {"UPDATE projects SET pattern = 'P'", [](ProjectSettings& s) { s.pattern = "P"; }},
        {"UPDATE projects SET prefix = 'X'", [](ProjectSettings& s) { s.prefix = "X"; }},
        {"UPDATE projects SET res_marker = 0", [](ProjectSettings& s) { s.res_marker = false; }},
        {"UPDATE projects SET in_place = 0", [](ProjectSettings& s) { s.in_place = false; }},
        {"UPDATE projects SET operation = 'O'", [](ProjectSettings& s) { s.operation = "O"; }},
        {"UPDATE projects SET slash_mode = 'S'", [](ProjectSettings& s) { s.slash_mode = "S"; }},
        {"UPDATE projects SET slash_separator = '|'",
         [](ProjectSettings& s) { s.slash_separator = "|"; }},
        {"UPDATE projects SET slash_remembered = 1",
         [](ProjectSettings& s) { s.slash_remembered = true; }},
        {"UPDATE projects SET convention = '{\"delimiter\":\"-\",\"segments\":[\"Date\"]}'",
         [](ProjectSettings& s) {
             s.convention = NameConvention{U'-', {SegmentRole::Date}};
         }},
        {"UPDATE projects SET audio_labels = '{\"A\":{\"1\":\"Boom\"}}'",
         [](ProjectSettings& s) {
             s.audio_channel_labels = {{"A", {{"1", "Boom"}}}};
         }},
        {"UPDATE projects SET audio_camera_keys = '{\"C1\":\"A\"}'",
         [](ProjectSettings& s) {
             s.audio_camera_keys = {{"C1", "A"}};
         }},
        {"UPDATE projects SET use_audio_labels = 1",
         [](ProjectSettings& s) { s.use_audio_labels = true; }},
    };
    // One store stays open across all cases, so each change made by a separate raw connection must
    // be visible to its next get.
    auto store = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        // Each case resets the row to defaults first, so only the column changed by that case
        // differs from expected.
        ASSERT_TRUE(store.save("P", ProjectSettings::defaults()).ok());
        {
            auto conn = raw(db_path());
            // The updates carry no WHERE clause. They hit every row, which here is only "P".
            exec(conn, c.update);
        }
        ProjectSettings expected = ProjectSettings::defaults();
        c.expect(expected);
        EXPECT_EQ(**store.get("P"), expected);
    }
}

TEST_F(MemoryTest, SaveAndGetRoundTripEveryField) {
    auto store = open();
    EXPECT_FALSE(store.get("Show")->has_value());

    ASSERT_TRUE(store.save("Show", ProjectSettings::defaults()).ok());
    // Saving the same name twice must update the one row in place, as the count below checks.
    ASSERT_TRUE(store.save("Show", full_settings()).ok());
    EXPECT_EQ(**store.get("Show"), full_settings());

    auto conn = raw(db_path());
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM projects"), 1);
    // JSON columns are compact, and a missing convention is NULL.
    EXPECT_EQ(count(conn,
                    "SELECT COUNT(*) FROM projects WHERE convention = "
                    "'{\"delimiter\":\"_\",\"segments\":[\"Project\",\"Date\",\"Camera\","
                    "\"Ignore\"]}'"),
              1);
    // Saving defaults stores NULL for the absent convention and '{}' for the empty label and
    // camera maps.
    ASSERT_TRUE(store.save("Show", ProjectSettings::defaults()).ok());
    EXPECT_EQ(count(conn,
                    "SELECT COUNT(*) FROM projects WHERE convention IS NULL AND "
                    "audio_labels = '{}' AND audio_camera_keys = '{}'"),
              1);
    EXPECT_EQ(**store.get("Show"), ProjectSettings::defaults());
}

// Each row damages columns of a saved full_settings row. Unreadable JSON or a convention the store
// refuses (a two-character delimiter with no segments) is dropped to empty without an error.
// Values of the wrong storage class fail the whole read.
TEST_F(MemoryTest, HostileColumnValues) {
    struct Case {
        const char* update;
        bool fails;
        // Applied to full_settings() to get what `get` should return.
        void (*expect)(ProjectSettings&);
    };
    const Case cases[] = {
        {"UPDATE projects SET convention = 'not json'", false,
         [](ProjectSettings& s) { s.convention.reset(); }},
        {"UPDATE projects SET convention = '{\"delimiter\":\"__\",\"segments\":[]}'", false,
         [](ProjectSettings& s) { s.convention.reset(); }},
        {"UPDATE projects SET convention = NULL", false,
         [](ProjectSettings& s) { s.convention.reset(); }},
        {"UPDATE projects SET audio_labels = 'not json', audio_camera_keys = '[1,2]'", false,
         [](ProjectSettings& s) {
             s.audio_channel_labels.clear();
             s.audio_camera_keys.clear();
         }},
        {"UPDATE projects SET audio_labels = '{\"A\":{\"1\":5}}', audio_camera_keys = NULL", false,
         [](ProjectSettings& s) {
             s.audio_channel_labels.clear();
             s.audio_camera_keys.clear();
         }},
        {"UPDATE projects SET res_marker = 7, slash_remembered = -1", false,
         [](ProjectSettings& s) { s.res_marker = s.slash_remembered = true; }},
        // TEXT affinity turns a number into its text.
        {"UPDATE projects SET mode = 42, audio_labels = 5", false,
         [](ProjectSettings& s) {
             s.mode = "42";
             s.audio_channel_labels.clear();
         }},
        {"UPDATE projects SET prefix = X'00ff'", true, nullptr},
        {"UPDATE projects SET in_place = 'yes'", true, nullptr},
        {"UPDATE projects SET use_audio_labels = 1.5", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        // The database file outlives each case, and this save overwrites the row left by the case
        // before.
        auto store = open();
        ASSERT_TRUE(store.save("P", full_settings()).ok());
        {
            auto conn = raw(db_path());
            exec(conn, c.update);
        }
        auto got = store.get("P");
        if (c.fails) {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().kind(), Error::Kind::Memory);
            // Failures carry this fixed prefix in their displayed text.
            EXPECT_TRUE(got.error().display().starts_with("Project memory database error: "));
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error().display();
        ProjectSettings expected = full_settings();
        c.expect(expected);
        EXPECT_EQ(**got, expected);
    }
}

TEST_F(MemoryTest, ValuesOfTheWrongStorageClassAreMemoryErrors) {
    fs::create_directories(db_path().parent_path());
    {
        // A hand-made table without declared types keeps numbers as numbers.
        auto conn = raw(db_path());
        // Columns without declared types have no affinity, so 42 stays an integer in mode.
        exec(conn,
             "CREATE TABLE projects (project PRIMARY KEY, mode, pattern, prefix, res_marker, "
             "in_place, operation, slash_mode, slash_separator);"
             "INSERT INTO projects VALUES ('num', 42, 'p', '', 1, 1, 'copy', 'combine', '-');"
             "INSERT INTO projects VALUES ('json', 'm', 'p', '', 1, 1, 'copy', 'combine', '-');");
    }
    // Opening adds the missing newer columns, which the blob update below needs.
    auto store = open();
    {
        auto conn = raw(db_path());
        // A blob, even one holding "{}", is not text.
        exec(conn, "UPDATE projects SET audio_camera_keys = X'7b7d' WHERE project = 'json'");
    }
    for (const char* name : {"num", "json"}) {
        auto got = store.get(name);
        ASSERT_FALSE(got.ok()) << name;
        EXPECT_EQ(got.error().kind(), Error::Kind::Memory);
    }
}

TEST_F(MemoryTest, HostileNamesAndTextsAreStoredVerbatim) {
    // The names mix quotes, SQL fragments, control bytes, LIKE wildcards, non-ASCII, edge spaces
    // and the special "_default", all of which must pass through bound parameters unchanged.
    const std::string names[] = {
        "O'Brien \"Show\"", "100% _done_", "tab\there\x01\x1f", "'; DROP TABLE projects; --",
        "x' OR '1'='1",     "Ünïcødé 🎬",   "  padded  ",        "_default"};
    auto store = open();
    for (const auto& name : names) {
        ProjectSettings s = full_settings();
        s.prefix = name;
        s.audio_camera_keys = {{name, name}};
        ASSERT_TRUE(store.save(name, s).ok()) << name;
        ASSERT_TRUE(store.record_folder(name, "/media/" + name).ok());
        ASSERT_TRUE(store.set_media_signature(name, "sig " + name).ok());
    }
    auto listed = *store.list_projects();
    EXPECT_EQ(listed.size(), std::size(names));
    // "_default" sorts first whatever else is stored.
    EXPECT_EQ(listed.front(), "_default");
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end());
        auto got = store.get(name);
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ((*got)->prefix, name);
        EXPECT_EQ((*got)->audio_camera_keys.at(name), name);
        EXPECT_EQ(*store.list_folders(name), std::vector<fs::path>{"/media/" + name});
        EXPECT_EQ(*store.media_signature(name), "sig " + name);
        ASSERT_TRUE(store.set_last_project(name).ok());
        EXPECT_EQ(*store.last_project(), name);
    }
    // A near miss of a stored name finds nothing: no trimming, no case folding, no LIKE.
    EXPECT_FALSE(store.get("padded")->has_value());
    // "100%" would match "100% _done_" under LIKE, and "_DEFAULT" would match "_default" under
    // case folding.
    EXPECT_FALSE(store.get("100%")->has_value());
    EXPECT_FALSE(store.get("_DEFAULT")->has_value());
}

TEST_F(MemoryTest, UnwritableJsonSettingStoresNothing) {
    auto store = open();
    ProjectSettings s = full_settings();
    // 0xff is not valid UTF-8, so this label cannot be written as JSON.
    s.audio_channel_labels["A"]["1"] = "bad \xff byte";
    auto r = store.save("P", s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Json);
    // The failed save must leave no row behind.
    EXPECT_FALSE(store.get("P")->has_value());
}

TEST_F(MemoryTest, ListProjectsPutsDefaultFirstThenByteOrder) {
    struct Case {
        std::vector<std::string> stored;
        std::vector<std::string> listed;
    };
    // Byte order puts every uppercase letter before every lowercase one (A is 0x41, a is 0x61),
    // hence A, B, a, b.
    const Case cases[] = {
        {{"b", "_default", "A"}, {"_default", "A", "b"}},
        {{"b", "A", "a", "B"}, {"A", "B", "a", "b"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Each case opens a fresh database so the cases share no rows.
        auto store = MemoryStore::open_at(dir / "vesk.db");
        ASSERT_TRUE(store.ok());
        for (const auto& name : c.stored) ASSERT_TRUE(store->save(name, {}).ok());
        // Folders alone do not make a project.
        ASSERT_TRUE(store->record_folder("only folders", "/m").ok());
        EXPECT_EQ(*store->list_projects(), c.listed);
    }
}

TEST_F(MemoryTest, RenameMovesSettingsFoldersAndLastProjectTogether) {
    auto store = open();
    ASSERT_TRUE(store.save("A", full_settings()).ok());
    ASSERT_TRUE(store.save("C", {}).ok());
    ASSERT_TRUE(store.record_folder("A", "/m/1").ok());
    ASSERT_TRUE(store.record_folder("A", "/m/2").ok());
    // B has a folder row but no settings row, so settings can move into B while its existing
    // folder row stays.
    ASSERT_TRUE(store.record_folder("B", "/m/2").ok());  // folders under B without settings
    ASSERT_TRUE(store.set_last_project("A").ok());
    ASSERT_TRUE(store.set_media_signature("A", "sig").ok());

    // Renaming to the same name succeeds and changes nothing.
    EXPECT_TRUE(*store.rename("A", "A"));
    // An existing target is refused, and C's settings stay as they were.
    EXPECT_FALSE(*store.rename("A", "C"));
    EXPECT_FALSE(*store.rename("missing", "D"));
    EXPECT_EQ(**store.get("C"), ProjectSettings{});
    EXPECT_FALSE(store.get("D")->has_value());

    ASSERT_TRUE(*store.rename("A", "B"));
    EXPECT_FALSE(store.get("A")->has_value());
    EXPECT_EQ(**store.get("B"), full_settings());
    auto folders = *store.list_folders("B");
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<fs::path>{"/m/1", "/m/2"}));
    // The pair B already had keeps A's copy under the old name.
    EXPECT_EQ(*store.list_folders("A"), std::vector<fs::path>{"/m/2"});
    EXPECT_EQ(*store.last_project(), "B");
    // Media signatures stay under the old name: rename does not move them.
    EXPECT_EQ(*store.media_signature("A"), "sig");
    EXPECT_FALSE(store.media_signature("B")->has_value());
}

TEST_F(MemoryTest, RenameIsAllOrNothing) {
    auto store = open();
    ASSERT_TRUE(store.save("A", full_settings()).ok());
    ASSERT_TRUE(store.record_folder("A", "/m/1").ok());
    {
        // Make the second statement fail after the first one has run.
        auto conn = raw(db_path());
        // The trigger makes any update of project_folders abort, after rename has already changed
        // the projects row.
        exec(conn,
             "CREATE TRIGGER refuse BEFORE UPDATE ON project_folders BEGIN SELECT "
             "RAISE(ABORT, 'refused'); END;");
    }
    auto r = store.rename("A", "B");
    ASSERT_FALSE(r.ok());
    // The trigger's message comes back as a Memory error, and all the checks below show the
    // settings change was rolled back with it.
    EXPECT_EQ(r.error(), Error::Memory("refused"));
    EXPECT_EQ(**store.get("A"), full_settings());
    EXPECT_FALSE(store.get("B")->has_value());
    EXPECT_EQ(*store.list_folders("A"), std::vector<fs::path>{"/m/1"});
}

TEST_F(MemoryTest, DeleteRemovesRowFoldersAndMatchingLastProject) {
    auto store = open();
    ASSERT_TRUE(store.save("A", {}).ok());
    ASSERT_TRUE(store.save("B", {}).ok());
    ASSERT_TRUE(store.record_folder("A", "/m/a").ok());
    ASSERT_TRUE(store.record_folder("Ghost", "/m/g").ok());
    ASSERT_TRUE(store.set_media_signature("A", "sig").ok());
    ASSERT_TRUE(store.set_last_project("A").ok());

    // Returns true because a settings row existed. Folders and the matching last_project go with
    // it, but the media signature stays.
    EXPECT_TRUE(*store.delete_project("A"));
    EXPECT_FALSE(store.get("A")->has_value());
    EXPECT_TRUE(store.list_folders("A")->empty());
    EXPECT_FALSE(store.last_project()->has_value());
    EXPECT_EQ(*store.media_signature("A"), "sig");

    // Another project's last-project entry survives; a name without settings still loses its
    // folders.
    ASSERT_TRUE(store.set_last_project("B").ok());
    // Ghost has no settings, so the result is false, yet its folders are still removed.
    EXPECT_FALSE(*store.delete_project("Ghost"));
    EXPECT_TRUE(store.list_folders("Ghost")->empty());
    EXPECT_EQ(*store.last_project(), "B");
    EXPECT_EQ(*store.list_projects(), std::vector<std::string>{"B"});
}

TEST_F(MemoryTest, ResetStoresDefaultsOnlyForAnExistingProject) {
    auto store = open();
    ASSERT_TRUE(store.save("A", full_settings()).ok());
    // Only an existing project is reset, and its row then holds exactly the defaults shown below.
    EXPECT_TRUE(*store.reset("A"));
    auto got = **store.get("A");
    EXPECT_EQ(got, ProjectSettings::defaults());
    EXPECT_EQ(got.mode, "package_name");
    EXPECT_EQ(got.pattern, "{prefix}_{date}_{camera}_{resolution}_{track}");
    EXPECT_EQ(got.slash_separator, " - ");

    // For an unknown name the result is false and no row is created.
    EXPECT_FALSE(*store.reset("never saved"));
    EXPECT_FALSE(store.get("never saved")->has_value());
}

TEST_F(MemoryTest, FreshProjectNameCountsFromTwo) {
    auto store = open();
    // A free name is returned unchanged. Taken names get " (n)" with n counting from 2.
    EXPECT_EQ(*store.fresh_project_name("Show"), "Show");
    ASSERT_TRUE(store.save("Show", {}).ok());
    EXPECT_EQ(*store.fresh_project_name("Show"), "Show (2)");
    ASSERT_TRUE(store.save("Show (2)", {}).ok());
    // Only a settings row takes a name, so "Show (3)" is still offered.
    ASSERT_TRUE(store.record_folder("Show (3)", "/m").ok());  // folders alone do not take it
    EXPECT_EQ(*store.fresh_project_name("Show"), "Show (3)");
}

TEST_F(MemoryTest, RecordFolderKeepsOnePairAndReplacesInvalidUtf8) {
    auto store = open();
    ASSERT_TRUE(store.record_folder("P", "/media/card").ok());
    // Recording the same pair twice keeps a single row.
    ASSERT_TRUE(store.record_folder("P", "/media/card").ok());
    ASSERT_TRUE(store.record_folder("P", fs::path("/media/bad\xff\xfe name")).ok());
    auto folders = *store.list_folders("P");
    std::sort(folders.begin(), folders.end());
    // Each of the two invalid bytes became the three-byte UTF-8 replacement sequence.
    EXPECT_EQ(folders,
              (std::vector<fs::path>{"/media/bad\xEF\xBF\xBD\xEF\xBF\xBD name", "/media/card"}));
}

TEST_F(MemoryTest, AppStateEntries) {
    auto store = open();
    EXPECT_FALSE(store.last_project()->has_value());
    ASSERT_TRUE(store.set_last_project("A").ok());
    ASSERT_TRUE(store.set_last_project("B").ok());
    EXPECT_EQ(*store.last_project(), "B");
    // Clearing the last project removes its row, as the count of one row at the end shows.
    ASSERT_TRUE(store.set_last_project(std::nullopt).ok());
    EXPECT_FALSE(store.last_project()->has_value());

    EXPECT_FALSE(store.media_signature("A")->has_value());
    ASSERT_TRUE(store.set_media_signature("A", "one").ok());
    ASSERT_TRUE(store.set_media_signature("A", "two").ok());
    EXPECT_EQ(*store.media_signature("A"), "two");
    // Signature keys are case-sensitive: "a" does not find A's value.
    EXPECT_FALSE(store.media_signature("a")->has_value());

    // The key is formed from the name; a project named like another key cannot reach it.
    auto conn = raw(db_path());
    EXPECT_EQ(count(conn,
                    "SELECT COUNT(*) FROM app_state WHERE key = 'media_signature:A' AND "
                    "value = 'two'"),
              1);
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM app_state"), 1);
}

TEST_F(MemoryTest, ReadOnlyDatabaseRefusesWritesAsMemoryErrors) {
    { open(); }
    // open_at accepts a SQLite URI, and this one opens the file for reading only.
    std::string uri = "file:" + db_path().string() + "?mode=ro";
    auto store = MemoryStore::open_at(uri);
    ASSERT_TRUE(store.ok()) << store.error().display();
    // Reads must work on the read-only file.
    EXPECT_TRUE(store->list_projects()->empty());
    struct Op {
        const char* name;
        std::function<Result<void>(MemoryStore&)> run;
    };
    const Op ops[] = {
        {"save", [](MemoryStore& s) { return s.save("P", {}); }},
        {"record_folder", [](MemoryStore& s) { return s.record_folder("P", "/m"); }},
        {"set_last_project", [](MemoryStore& s) { return s.set_last_project("P"); }},
        {"set_media_signature", [](MemoryStore& s) { return s.set_media_signature("P", "x"); }},
    };
    for (const auto& op : ops) {
        auto r = op.run(*store);
        ASSERT_FALSE(r.ok()) << op.name;
        EXPECT_EQ(r.error().kind(), Error::Kind::Memory) << op.name;
        // The text is SQLite's own message behind the store's fixed prefix.
        EXPECT_EQ(r.error().display(),
                  "Project memory database error: attempt to write a readonly database");
    }
}

TEST_F(MemoryTest, ParallelStoresOnTwoThreadsLoseNothing) {
    { open(); }
    constexpr int kPerThread = 40;
    std::atomic<int> failures{0};
    auto writer = [&](std::string prefix) {
        for (int i = 0; i < kPerThread; ++i) {
            // Each iteration opens a new store, so the two threads use separate connections that
            // contend for the file lock.
            auto store = MemoryStore::open();
            if (!store.ok()) {
                ++failures;
                continue;
            }
            ProjectSettings s;
            s.prefix = prefix + std::to_string(i);
            if (!store->save(s.prefix, s).ok()) ++failures;
            if (!store->record_folder(s.prefix, "/m/" + s.prefix).ok()) ++failures;
        }
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    auto store = open();
    // 2 × 40 = 80 projects, so no save from either thread was lost.
    EXPECT_EQ(store.list_projects()->size(), 2u * kPerThread);
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kPerThread; ++i) {
            std::string name = prefix + std::to_string(i);
            auto got = store.get(name);
            ASSERT_TRUE(got.ok() && got->has_value()) << name;
            EXPECT_EQ((*got)->prefix, name);
        }
    }
}

TEST_F(MemoryTest, WriterWaitsForAnotherConnectionsTransaction) {
    { open(); }
    auto holder = raw(db_path());
    // BEGIN IMMEDIATE takes the write lock at once, so any other writer must wait until the
    // commit.
    exec(holder, "BEGIN IMMEDIATE");
    exec(holder, "INSERT INTO app_state (key, value) VALUES ('held', 'yes')");

    std::thread releaser([&] {
        // Holds the lock for 300 ms. The save started meanwhile must wait for the commit rather
        // than fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(holder.exec("COMMIT").ok());
    });
    auto store = open();
    auto r = store.save("Waiting", full_settings());
    releaser.join();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(**store.get("Waiting"), full_settings());
    auto conn = raw(db_path());
    // The holder's own insert was committed too, so both transactions landed.
    EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM app_state WHERE key = 'held'"), 1);
}

TEST_F(MemoryTest, LockHeldBeyondTheBusyTimeoutIsAMemoryError) {
    { open(); }
    auto holder = raw(db_path());
    // BEGIN EXCLUSIVE blocks other connections until the rollback at the end, which comes only
    // after the save has given up.
    exec(holder, "BEGIN EXCLUSIVE");
    auto store = MemoryStore::open();
    // Opening may already fail on the locked schema; if not, the write must.
    Result<void> r = store.ok() ? store->save("P", {}) : Result<void>(store.error());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), Error::Kind::Memory);
    // The error text must mention the lock, so a user sees why the write failed.
    EXPECT_NE(r.error().message().find("locked"), std::string::npos) << r.error().message();
    exec(holder, "ROLLBACK");
}

}  // namespace
}  // namespace vesk
