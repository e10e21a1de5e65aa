/*
 * Tests the variables help editor driven through a StateSignal. open_variables_help copies the
 * current settings pattern into the state's variables_help draft, and insert and pattern edit only
 * that draft. Apply copies the draft into settings and stores it in the memory store; cancel
 * discards it. Pattern, insert and apply change nothing while no draft is open. Each test gets its
 * own temp dir, with VESK_MEMORY_DB pointed at a database file inside it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::worker {
namespace {

using testing::EnvGuard;
using testing::TempDir;

class VariablesHelp : public ::testing::Test {
  protected:
    // Reads the pattern stored for a project. Gives nullopt when the store cannot be opened, the
    // lookup fails, or no row exists for that project.
    std::optional<std::string> saved_pattern(std::string_view project) {
        auto store = MemoryStore::open();
        if (!store) return std::nullopt;
        auto row = store->get(project);
        if (!row || !*row) return std::nullopt;
        return (*row)->pattern;
    }

    // Declared before db, so the directory exists when the guard sets the path, and it is
    // destroyed only after the guard has restored the variable.
    TempDir dir;
    EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};
    StateSignal state{AppState{}};
    // The default pattern, which a freshly opened help starts from in these tests.
    const std::string original = Settings{}.pattern;
};

TEST_F(VariablesHelp, InsertAppendsAndOkSavesTheEditedPattern) {
    state.write()->current_project = "Show";
    open_variables_help(state);
    EXPECT_EQ(state.read().variables_help, original);
    variables_help_insert(state, "{date}");
    variables_help_insert(state, "{date}");
    EXPECT_EQ(state.read().variables_help, original + "{date}{date}");
    EXPECT_EQ(state.read().settings.pattern, original);  // nothing before OK

    variables_help_apply(state);
    EXPECT_FALSE(state.read().variables_help);
    EXPECT_EQ(state.read().settings.pattern, original + "{date}{date}");
    EXPECT_EQ(saved_pattern("Show"), original + "{date}{date}");
    // The current project is "Show", so nothing is written under "_default".
    EXPECT_EQ(saved_pattern("_default"), std::nullopt);
}

TEST_F(VariablesHelp, CancelKeepsThePatternAndReopeningForgetsTheEdit) {
    open_variables_help(state);
    variables_help_pattern(state, "{camera}");
    variables_help_insert(state, "{date}");
    variables_help_cancel(state);

    EXPECT_FALSE(state.read().variables_help);
    EXPECT_EQ(state.read().settings.pattern, original);
    EXPECT_EQ(saved_pattern("_default"), std::nullopt);
    open_variables_help(state);
    EXPECT_EQ(state.read().variables_help, original);
}

TEST_F(VariablesHelp, AnEmptyPatternIsStoredAsTyped) {
    open_variables_help(state);
    variables_help_pattern(state, "");
    variables_help_apply(state);
    EXPECT_EQ(state.read().settings.pattern, "");
    // An empty draft is saved as an empty string rather than as no pattern: the row exists and
    // holds "".
    EXPECT_EQ(saved_pattern("_default"), "");
}

TEST_F(VariablesHelp, EditsWithTheHelpClosedChangeNothing) {
    variables_help_pattern(state, "{camera}");
    variables_help_insert(state, "{date}");
    variables_help_apply(state);
    // The whole state still equals a default AppState.
    EXPECT_EQ(state.read(), AppState{});
    EXPECT_EQ(saved_pattern("_default"), std::nullopt);
}

}  // namespace
}  // namespace vesk::worker
