/*
 * Tests how settings live in the project memory database. initial_state reads the "_default" row
 * and the last project. persist_settings writes the settings as the default row when no project is
 * current. set_current_project switches projects and records the last one, and
 * apply_project_memory loads a project's row. HOME and VESK_MEMORY_DB point into each test's own
 * folder, so the worker and the test's store() open the same database file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::TempDir;

class ProjectMemory : public ::testing::Test {
  protected:
    TempDir dir;
    EnvGuard home{"HOME", (dir / "home").string()};
    EnvGuard db{"VESK_MEMORY_DB", (dir / "db/vesk.db").string()};

    // Opens a new handle on each call, so values written by the code under test are read back
    // through a separate open. The open is assumed to succeed.
    MemoryStore store() { return std::move(MemoryStore::open()).value(); }
    // Builds a row with only the three fields these tests vary, leaving the rest default.
    static ProjectSettings named(std::string mode, std::string prefix, bool in_place) {
        ProjectSettings p;
        p.mode = std::move(mode);
        p.prefix = std::move(prefix);
        p.in_place = in_place;
        return p;
    }
};

// On first start, the state equals a default AppState and there is no default row. One persist
// creates the row, equal to project_settings_from of the settings.
TEST_F(ProjectMemory, FirstStartHoldsTheDefaultsAndTheFirstEditCreatesTheDefaultRow) {
    AppState s = initial_state();
    EXPECT_EQ(s, AppState{});
    EXPECT_EQ(store().get("_default").value(), std::nullopt);

    s.settings.in_place = false;
    s.settings.output_folder = dir / "dest";
    persist_settings(s);

    // A fresh start finds the edit but never the destination folder.
    AppState again = initial_state();
    EXPECT_FALSE(again.settings.in_place);
    EXPECT_EQ(again.settings.output_folder, std::nullopt);
    EXPECT_EQ(again.current_project, std::nullopt);
    EXPECT_EQ(store().get("_default").value(), state::project_settings_from(s.settings));
}

// The braces close this handle before initial_state opens its own. "Show" has a row, so that row
// supplies every naming setting.
TEST_F(ProjectMemory, LastProjectComesBackWhenItStillExists) {
    {
        auto st = store();
        ASSERT_TRUE(st.save("_default", named("package_name", "D", false)));
        ASSERT_TRUE(st.save("Show", named("variables", "S", true)));
        ASSERT_TRUE(st.set_last_project("Show"));
    }
    AppState s = initial_state();
    EXPECT_EQ(s.current_project, "Show");
    EXPECT_EQ(s.settings.mode, "variables");
    EXPECT_EQ(s.settings.prefix, "S");
    EXPECT_TRUE(s.settings.in_place);
}

// The last project has no row, so nothing is made current and the default row's prefix applies.
TEST_F(ProjectMemory, DeletedLastProjectLeavesTheDefaultCurrent) {
    {
        auto st = store();
        ASSERT_TRUE(st.save("_default", named("package_name", "D", false)));
        ASSERT_TRUE(st.set_last_project("Gone"));
    }
    AppState s = initial_state();
    EXPECT_EQ(s.current_project, std::nullopt);
    EXPECT_EQ(s.settings.prefix, "D");
}

// "Folders only" is known only by a recorded folder. It becomes current, but every naming field,
// including the pattern and slash mode, comes from the default row.
TEST_F(ProjectMemory, LastProjectWithFoldersOnlyTakesNamingFromTheDefaultRow) {
    {
        auto st = store();
        ProjectSettings d = named("variables", "D", false);
        d.pattern = "{prefix}_{track}";
        d.slash_mode = "left";
        ASSERT_TRUE(st.save("_default", d));
        ASSERT_TRUE(st.record_folder("Folders only", dir / "media"));
        ASSERT_TRUE(st.set_last_project("Folders only"));
    }
    AppState s = initial_state();
    EXPECT_EQ(s.current_project, "Folders only");
    EXPECT_EQ(s.settings.mode, "variables");
    EXPECT_EQ(s.settings.pattern, "{prefix}_{track}");
    EXPECT_EQ(s.settings.prefix, "D");
    EXPECT_FALSE(s.settings.in_place);
    EXPECT_EQ(s.settings.slash_mode, "left");
}

// B has no row. Mode and prefix come from the default row, yet in_place stays false although the
// default row says true. Operation, slash mode, audio labels and the output folder are kept, the
// project history is dropped and B is stored as the last project.
TEST_F(ProjectMemory, SwitchingToAProjectWithoutRowKeepsProcessingSettings) {
    ASSERT_TRUE(store().save("_default", named("variables", "D", true)));
    AppState s;
    s.current_project = "A";
    s.settings.in_place = false;
    s.settings.operation = "move";
    s.settings.slash_mode = "right";
    s.settings.use_audio_labels = true;
    s.settings.mode = "package_name";
    s.settings.prefix = "A";
    s.settings.output_folder = dir / "dest";
    s.project_history = state::ProjectHistory{"A", {}, {}, {}, {}};

    set_current_project(s, "B");
    EXPECT_EQ(s.current_project, "B");
    EXPECT_FALSE(s.project_history);
    EXPECT_EQ(s.settings.mode, "variables");
    EXPECT_EQ(s.settings.prefix, "D");
    EXPECT_FALSE(s.settings.in_place);
    EXPECT_EQ(s.settings.operation, "move");
    EXPECT_EQ(s.settings.slash_mode, "right");
    EXPECT_TRUE(s.settings.use_audio_labels);
    EXPECT_EQ(s.settings.output_folder, dir / "dest");
    EXPECT_EQ(store().last_project().value(), "B");
}

// Switching to the current project is a no-op: the unsaved prefix and the history stay, and
// nothing is stored as the last project.
TEST_F(ProjectMemory, SwitchingToTheCurrentProjectChangesNothing) {
    AppState s;
    s.current_project = "A";
    s.project_history = state::ProjectHistory{"A", {}, {}, {}, {}};
    s.settings.prefix = "unsaved";
    const AppState before = s;
    set_current_project(s, "A");
    EXPECT_EQ(s, before);
    EXPECT_EQ(store().last_project().value(), std::nullopt);
}

// Clearing the project keeps the settings and clears the stored last project, so the next persist
// writes them to the default row.
TEST_F(ProjectMemory, SwitchingToNoneKeepsTheSettingsAndTheNextEditSavesThemAsDefault) {
    AppState s;
    s.current_project = "Deleted";
    s.settings.prefix = "kept";
    ASSERT_TRUE(store().set_last_project("Deleted"));
    set_current_project(s, std::nullopt);
    EXPECT_EQ(s.settings.prefix, "kept");
    EXPECT_EQ(store().last_project().value(), std::nullopt);
    persist_settings(s);
    EXPECT_EQ(store().get("_default").value()->prefix, "kept");
}

// Every remembered field replaces the current one. Only the output folder, which the row does not
// hold, survives, as the expected value built with apply_memory shows.
TEST_F(ProjectMemory, RememberedProjectReplacesEverySetting) {
    ProjectSettings remembered = named("variables", "R", false);
    remembered.res_marker = false;
    ASSERT_TRUE(store().save("R", remembered));
    AppState s;
    s.settings.output_folder = dir / "dest";
    apply_project_memory(s, "R");
    Settings expected;
    expected.apply_memory(remembered);
    expected.output_folder = dir / "dest";
    EXPECT_EQ(s.settings, expected);
}

// A folder at the database path makes opening fail. initial_state then falls back to defaults, and
// later calls still change the in-memory state.
TEST_F(ProjectMemory, UnreadableDatabaseLeavesTheDefaults) {
    fs::create_directories(dir / "db/vesk.db");  // a folder where the file should be
    AppState s = initial_state();
    EXPECT_EQ(s, AppState{});
    s.settings.prefix = "x";
    persist_settings(s);  // ignored without a message
    set_current_project(s, "P");
    EXPECT_EQ(s.current_project, "P");
    EXPECT_EQ(s.settings.prefix, "x");
}

}  // namespace
}  // namespace vesk::worker
