/*
 * Tests the worker side of the '/' question. When an analysis finds packages whose names hold '/',
 * the state gets a SlashDialog for that job, listing the first name and the ones remaining.
 * slash_dialog_ok, slash_dialog_apply_all and slash_dialog_remember store answers in the job's
 * slash_choices and then ask the next name or close; only Remember also changes the settings and
 * saves them to the memory store. Further tests cover slash_preview, a later analysis replacing
 * the open question, removed jobs, and variables mode, which asks nothing.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "tests/app/worker_harness.hpp"
#include "tests/common/mxf_packages.hpp"

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
namespace packages = testing::packages;
using state::SlashChoice;
using testing::WorkerHarness;

// A card with three packages whose names hold '/' and one without: the names arrive in file
// order (cam1, cam2, cam3, cam4).
void write_card(const fs::path& dir, int first_id = 10) {
    // cam1 and cam3 give their name in two parts, which arrive joined as "Cam A / Cam B" and "X /
    // Y"; cam2 holds the '/' in a single name; cam4 has none and is never asked about. first_id
    // keeps ids apart when one test writes several cards.
    packages::write_package(dir, "cam1", "Cam A", std::string("Cam B"), first_id);
    packages::write_package(dir, "cam2", "Day 2 / Reel 4", std::nullopt, first_id + 10);
    packages::write_package(dir, "cam3", "X", std::string("Y"), first_id + 20);
    packages::write_package(dir, "cam4", "A004", std::nullopt, first_id + 30);
}

const std::vector<std::string> kSlashNames{"Cam A / Cam B", "Day 2 / Reel 4", "X / Y"};

// The row stored for `project`, or nullopt both when the store cannot be opened and when it holds
// no row.
std::optional<ProjectSettings> saved(std::string_view project) {
    auto store = MemoryStore::open();
    if (!store) return std::nullopt;
    auto row = store->get(project);
    return row ? *row : std::nullopt;
}

class SlashFlow : public ::testing::Test {
  protected:
    JobId analyse(const fs::path& folder) { return h.analyse(folder); }
    const AppState& s() const { return h.state.read(); }
    // Dereferences without a check; callers assert that slash_dialog is set first.
    const state::SlashDialog& dialog() const { return *s().slash_dialog; }

    WorkerHarness h;
};

TEST(SlashPreview, TheFirstFileNamedUnderEachModeWithTheOtherSettings) {
    testing::TempDir dir;
    packages::write_package(dir.path(), "cam1", "Cam A", std::string("Cam B"), 10);
    const auto files = pipeline::analyze({dir.path()}, {}).files;
    // Two files come from the one package, and the audio one is named first, so every preview ends
    // in "_A01.mxf".
    ASSERT_EQ(files.size(), 2u);

    struct Case {
        const char* package;
        const char* mode;
        const char* separator;
        bool res_marker;
        const char* expected;
    };
    const Case cases[] = {
        {"Cam A / Cam B", "left", " - ", true, "Cam A_Lo_A01.mxf"},
        {"Cam A / Cam B", "right", " - ", true, "Cam B_Lo_A01.mxf"},
        {"Cam A / Cam B", "combine", " - ", true, "Cam A - Cam B_Lo_A01.mxf"},
        {"Cam A / Cam B", "combine", "+", false, "Cam A+Cam B_A01.mxf"},
        // No engine for an unknown slash mode: the package name itself.
        {"Cam A / Cam B", "sideways", " - ", true, "Cam A / Cam B"},
        // No group of that name: nothing.
        {"Cam C / Cam D", "left", " - ", true, ""},
    };
    // The separator matters only for combine, and res_marker adds the "_Lo" part, e.g. "Cam A+Cam
    // B_A01.mxf" without it.
    for (const Case& c : cases) {
        Settings settings;
        settings.slash_separator = c.separator;
        settings.res_marker = c.res_marker;
        EXPECT_EQ(slash_preview(files, settings, c.package, c.mode), c.expected)
            << c.package << " " << c.mode;
    }
}

TEST_F(SlashFlow, OkAnswersOneNameAndAsksTheNextWithThatChoice) {
    write_card(h.dir / "card");
    const JobId id = analyse(h.dir / "card");

    ASSERT_TRUE(s().slash_dialog);
    EXPECT_EQ(dialog().job_id, id);
    EXPECT_EQ(dialog().package, kSlashNames[0]);
    EXPECT_EQ(dialog().remaining, (std::vector<std::string>{kSlashNames[1], kSlashNames[2]}));
    // The first question starts from the settings: mode "combine" with the default separator " -
    // ".
    EXPECT_EQ(dialog().choice, (SlashChoice{"combine", " - "}));
    EXPECT_EQ(dialog().preview_left, "Cam A_Lo_A01.mxf");
    EXPECT_EQ(dialog().preview_right, "Cam B_Lo_A01.mxf");
    EXPECT_EQ(dialog().preview_combine, "Cam A - Cam B_Lo_A01.mxf");

    // The user picks "left" on a choice that carries its own separator.
    h.state.write()->slash_dialog->choice = SlashChoice{"left", "+"};
    slash_dialog_ok(h.state);
    // Only the name just answered is stored, with the choice as it stood, separator included.
    EXPECT_EQ(h.job(id).slash_choices, (SlashChoices{{kSlashNames[0], SlashChoice{"left", "+"}}}));
    ASSERT_TRUE(s().slash_dialog);
    EXPECT_EQ(dialog().package, kSlashNames[1]);
    EXPECT_EQ(dialog().remaining, std::vector<std::string>{kSlashNames[2]});
    // The next name is asked with the previous answer preselected.
    EXPECT_EQ(dialog().choice, (SlashChoice{"left", "+"}));
    // The combine preview keeps the settings' separator.
    EXPECT_EQ(dialog().preview_combine, "Day 2 - Reel 4_Lo_A01.mxf");
    EXPECT_EQ(dialog().preview_left, "Day 2_Lo_A01.mxf");

    // Only the mode changes; the "+" separator carried from the first answer stays.
    h.state.write()->slash_dialog->choice.mode = "right";
    slash_dialog_ok(h.state);
    ASSERT_TRUE(s().slash_dialog);
    EXPECT_EQ(dialog().package, kSlashNames[2]);
    EXPECT_TRUE(dialog().remaining.empty());
    // The last name has nothing remaining, so this OK closes the question.
    slash_dialog_ok(h.state);

    EXPECT_FALSE(s().slash_dialog);
    EXPECT_EQ(h.job(id).slash_choices, (SlashChoices{{kSlashNames[0], {"left", "+"}},
                                                     {kSlashNames[1], {"right", "+"}},
                                                     {kSlashNames[2], {"right", "+"}}}));
    // Answers change nothing in the project's settings and save nothing.
    EXPECT_EQ(s().settings, Settings{});
    EXPECT_FALSE(saved("_default"));

    // The plan names each package as answered.
    const PlanView view =
        compute_plan_view(*h.job(id).analysis, s().settings, h.job(id).slash_choices, true);
    std::vector<std::string> names;
    for (const GroupView& g : view.groups)
        for (const PlanItemView& item : g.items) names.push_back(item.new_name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"A004_Lo_A01.mxf", "A004_Lo_V01.mxf", "Cam A_Lo_A01.mxf",
                                        "Cam A_Lo_V01.mxf", "Reel 4_Lo_A01.mxf",
                                        "Reel 4_Lo_V01.mxf", "Y_Lo_A01.mxf", "Y_Lo_V01.mxf"}));
}

TEST_F(SlashFlow, ApplyToAllAnswersEveryNameOfTheJobAndSavesNothing) {
    write_card(h.dir / "card");
    const JobId id = analyse(h.dir / "card");
    ASSERT_TRUE(s().slash_dialog);

    h.state.write()->slash_dialog->choice.mode = "left";
    // The current choice, mode "left" with separator " - ", answers the current name and all
    // remaining ones at once.
    slash_dialog_apply_all(h.state);

    EXPECT_FALSE(s().slash_dialog);
    SlashChoices expected;
    for (const auto& name : kSlashNames) expected[name] = SlashChoice{"left", " - "};
    EXPECT_EQ(h.job(id).slash_choices, expected);
    EXPECT_EQ(s().settings, Settings{});
    EXPECT_FALSE(saved("_default"));
}

TEST_F(SlashFlow, RememberSavesTheChoiceForTheProjectAndStopsTheQuestion) {
    struct Case {
        std::optional<std::string> project;
        std::string key;
    };
    // Without a current project the choice is saved under "_default"; with one it is saved under
    // the project's name.
    const Case cases[] = {{std::nullopt, "_default"}, {"Show", "Show"}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        h.state.write()->current_project = c.project;
        // Reset so that the first case's Remember does not keep the second case's analysis from
        // asking.
        h.state.write()->settings.slash_remembered = false;
        const fs::path card = h.dir / ("card" + std::to_string(n));
        // n is incremented first, so the cards get ids from 100 and 200 and do not collide.
        write_card(card, 100 * ++n);
        const JobId first = analyse(card);
        ASSERT_TRUE(s().slash_dialog);
        h.state.write()->slash_dialog->choice = SlashChoice{"right", " + "};
        slash_dialog_remember(h.state);

        EXPECT_FALSE(s().slash_dialog);
        EXPECT_EQ(h.job(first).slash_choices.size(), 3u);
        EXPECT_EQ(s().settings.slash_mode, "right");
        EXPECT_EQ(s().settings.slash_separator, " + ");
        EXPECT_TRUE(s().settings.slash_remembered);
        auto row = saved(c.key);
        ASSERT_TRUE(row);
        EXPECT_EQ(row->slash_mode, "right");
        EXPECT_EQ(row->slash_separator, " + ");
        EXPECT_TRUE(row->slash_remembered);

        // The next job of the project is not asked; its plan uses the remembered handling.
        const JobId second = analyse(card);
        EXPECT_FALSE(s().slash_dialog);
        EXPECT_TRUE(h.job(second).slash_choices.empty());
    }
}

TEST_F(SlashFlow, ALaterAnalysisReplacesTheOpenQuestion) {
    write_card(h.dir / "one", 10);
    packages::write_package(h.dir / "two", "cam9", "Left / Right", std::nullopt, 90);
    // The first job's question lists three names; the second card has a single '/' name.
    const JobId first = analyse(h.dir / "one");
    ASSERT_TRUE(s().slash_dialog);
    EXPECT_EQ(dialog().job_id, first);

    const JobId second = analyse(h.dir / "two");
    ASSERT_TRUE(s().slash_dialog);
    EXPECT_EQ(dialog().job_id, second);
    EXPECT_EQ(dialog().package, "Left / Right");
    EXPECT_TRUE(dialog().remaining.empty());

    // With no names remaining, one OK closes the question for the second job.
    slash_dialog_ok(h.state);
    EXPECT_FALSE(s().slash_dialog);
    // The first job's names were never answered: they keep the settings' handling.
    EXPECT_TRUE(h.job(first).slash_choices.empty());
    EXPECT_EQ(h.job(second).slash_choices.size(), 1u);
}

TEST_F(SlashFlow, ARemovedJobNeitherAsksNorTakesTheOpenQuestionAway) {
    write_card(h.dir / "one", 10);
    const JobId open = analyse(h.dir / "one");
    ASSERT_TRUE(s().slash_dialog);

    // A second job is removed while its analysis runs.
    packages::write_package(h.dir / "two", "cam9", "Left / Right", std::nullopt, 90);
    // The job is added and removed from the state before its analysis can finish; settle lets that
    // analysis run out.
    const JobId removed = h.add_job({h.dir / "two"});
    std::erase_if(h.state.write()->jobs, [&](const Job& j) { return j.id == removed; });
    h.settle();

    ASSERT_TRUE(s().slash_dialog);
    EXPECT_EQ(dialog().job_id, open);
    EXPECT_EQ(dialog().package, kSlashNames[0]);
}

TEST_F(SlashFlow, OkForAJobRemovedMeanwhileDropsTheRemainingNames) {
    write_card(h.dir / "card");
    const JobId id = analyse(h.dir / "card");
    ASSERT_TRUE(s().slash_dialog);
    // The job is gone before OK, so its remaining names are dropped and the question closes
    // instead of moving on.
    std::erase_if(h.state.write()->jobs, [&](const Job& j) { return j.id == id; });

    slash_dialog_ok(h.state);
    EXPECT_FALSE(s().slash_dialog);
}

TEST_F(SlashFlow, VariablesModeAsksNothing) {
    // In variables mode no question opens, even though the card holds the same three '/' names.
    h.state.write()->settings.mode = "variables";
    write_card(h.dir / "card");
    analyse(h.dir / "card");
    EXPECT_FALSE(s().slash_dialog);
}

}  // namespace
}  // namespace vesk::worker
