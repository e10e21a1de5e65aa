/*
 * Tests the setup flow in the worker, driven by free functions over a StateSignal: create_project
 * makes an offer, setup_set_wizard and setup_set_learn change its flags, and setup_continue or
 * setup_skip close it. Jobs are built from folders of MXF packages written by test helpers and,
 * when marked analysed, run through pipeline::analyze so that camera names can be found. Continue
 * opens the wizard when it is ticked, and its then_learn flag carries the learn tick on, so the
 * learn dialog opens only after the last wizard name. With learning alone, the learn dialog opens
 * straight away on the offered job, or on the selected job if the offered one is gone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/mxf_packages.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
namespace packages = testing::packages;
using state::SetupDialog;

// The database path points into a "db" subfolder of the temporary directory.
class Setup : public ::testing::Test {
  protected:
    // A job over a folder with one picture and one sound file per package name.
    Job job(state::JobId id, const std::vector<std::string>& names, bool analysed = true) {
        // Each job gets its own folder "card<id>", and each name becomes one package whose id
        // starts at "c16" and goes up by 16, so the ids in a folder never clash.
        const fs::path folder = dir.path() / ("card" + std::to_string(id));
        int n = 0x10;
        for (const std::string& name : names) {
            packages::write_package(folder, "c" + std::to_string(n), name, std::nullopt, n);
            n += 0x10;
        }
        Job j;
        j.id = id;
        j.sources = {folder};
        // An unanalysed job stays in Analyzing(0, 0) with no analysis set, so create_project must
        // pass it over.
        j.state = analysed ? JobState::Ready() : JobState::Analyzing(0, 0);
        if (analysed) j.analysis = pipeline::analyze({folder}, {});
        return j;
    }
    // Two jobs of two cameras each, the second selected, and the offer made for the first.
    void offer_for_first() {
        auto s = state.write();
        s->jobs.push_back(job(1, {"SHOW_CAMA_0315_10h00m00s", "SHOW_CAMB_0315_10h00m00s"}));
        s->jobs.push_back(job(2, {"OTHER_CAMX_0316_09h00m00s"}));
        s->selected_job = 2;
        s->setup_dialog = SetupDialog{"Show", 1, true, false};
    }
    // Gives an empty list when there is no learn dialog, so a test can compare the result
    // directly.
    std::vector<std::string> learn_cameras() const {
        std::vector<std::string> out;
        if (s().learn_dialog)
            for (const auto& c : s().learn_dialog->cameras) out.push_back(c.camera);
        return out;
    }
    const AppState& s() const { return state.read(); }

    testing::TempDir dir;
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "db/vesk.db").string()};
    StateSignal state{AppState{}};
};

// Traced through the second case, jobs 0 and 1 are unanalysed and job 2 is analysed; job 0 is
// selected, but the offer goes to job 2. The earlier offer is set first, so replacing it and
// leaving it alone can both be checked.
TEST_F(Setup, CreatingAProjectOffersSetUpOnTheAnalysedJob) {
    struct Case {
        const char* what;
        std::vector<bool> analysed;  // jobs 0, 1, ...
        std::optional<state::JobId> selected;
        std::optional<state::JobId> offered;
    };
    const std::vector<Case> cases{
        {"the selected analysed job", {true, true}, 1, 1},
        {"selected without analysis: the first analysed", {false, false, true}, 0, 2},
        {"nothing selected", {false, true}, std::nullopt, 1},
        {"no analysed job: no offer", {false}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto w = state.write();
            *w = AppState{};
            // Job ids equal their index here, starting at 0.
            for (std::size_t i = 0; i < c.analysed.size(); ++i)
                w->jobs.push_back(job(i, {"SHOW_CAMA_0315_10h00m00s"}, c.analysed[i]));
            w->selected_job = c.selected;
            w->setup_dialog = SetupDialog{"Earlier", 9, false, true};
        }
        open_project_dialog(state);
        // The padded name must come out trimmed as "Show".
        project_dialog_new_name(state, "  Show  ");
        create_project(state);
        EXPECT_FALSE(s().project_dialog);
        EXPECT_EQ(s().current_project, "Show");
        if (c.offered) {
            EXPECT_EQ(s().setup_dialog, (SetupDialog{"Show", *c.offered, true, false}));
        } else {
            // The earlier offer is left as it was.
            EXPECT_EQ(s().setup_dialog, (SetupDialog{"Earlier", 9, false, true}));
        }
    }
}

TEST_F(Setup, ContinueStartsWhatIsTicked) {
    offer_for_first();
    // Setting learn to true and back to false leaves it off; with the wizard also unticked,
    // Continue opens nothing and keeps job 2 selected.
    setup_set_learn(state, true);
    setup_set_learn(state, false);
    setup_set_wizard(state, false);
    setup_continue(state);
    EXPECT_FALSE(s().setup_dialog);
    EXPECT_FALSE(s().wizard_dialog);
    EXPECT_FALSE(s().learn_dialog);
    EXPECT_EQ(s().selected_job, 2u);

    // Wizard only: no learning afterwards.
    state.write()->setup_dialog = SetupDialog{"Show", 1, true, false};
    setup_continue(state);
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_FALSE(s().wizard_dialog->then_learn);
    while (s().wizard_dialog) wizard_dialog_skip(state);
    EXPECT_FALSE(s().learn_dialog);

    // Skip closes the offer and starts nothing.
    state.write()->setup_dialog = SetupDialog{"Show", 1, true, true};
    setup_skip(state);
    EXPECT_FALSE(s().setup_dialog);
    EXPECT_FALSE(s().wizard_dialog);
    EXPECT_FALSE(s().learn_dialog);
}

TEST_F(Setup, BothTickedRunTheWizardThenTheLearning) {
    offer_for_first();
    // The wizard works on the selected job.
    state.write()->selected_job = 1;
    setup_set_learn(state, true);
    setup_continue(state);
    ASSERT_TRUE(s().wizard_dialog);
    EXPECT_TRUE(s().wizard_dialog->then_learn);
    // Job 1 has two camera names: one is shown now and one is left in remaining.
    EXPECT_EQ(s().wizard_dialog->remaining.size(), 1u);

    wizard_dialog_ok(state);
    // OK moves on to the second name, and learning must wait until the wizard is done.
    ASSERT_TRUE(s().wizard_dialog);  // the second name
    EXPECT_FALSE(s().learn_dialog);
    wizard_dialog_skip(state);
    EXPECT_FALSE(s().wizard_dialog);
    EXPECT_EQ(learn_cameras(), (std::vector<std::string>{"CAMA", "CAMB"}));
}

// Names such as "A001" have no delimiter to split on, so even with both options ticked, Continue
// only closes the offer.
TEST_F(Setup, BothTickedOnNamesWithoutDelimiterOpenNothing) {
    {
        auto w = state.write();
        w->jobs.push_back(job(1, {"A001", "B002"}));
        w->selected_job = 1;
        w->setup_dialog = SetupDialog{"Show", 1, true, true};
    }
    setup_continue(state);
    EXPECT_FALSE(s().setup_dialog);
    EXPECT_FALSE(s().wizard_dialog);
    EXPECT_FALSE(s().learn_dialog);
}

TEST_F(Setup, LearnOnlySelectsTheOfferedJobAndLearnsOnIt) {
    offer_for_first();
    setup_set_wizard(state, false);
    setup_set_learn(state, true);
    setup_continue(state);
    EXPECT_FALSE(s().setup_dialog);
    EXPECT_FALSE(s().wizard_dialog);
    // Learning alone moves the selection from job 2 to the offered job 1.
    EXPECT_EQ(s().selected_job, 1u);
    EXPECT_EQ(learn_cameras(), (std::vector<std::string>{"CAMA", "CAMB"}));
}

// Once job 1 is gone, the selection is left as it was. Learning then runs on the selected job,
// which gives CAMX from job 2, or opens nothing when no job is selected.
TEST_F(Setup, LearnOnlyLeavesTheSelectionWhenTheOfferedJobWasRemoved) {
    struct Case {
        const char* what;
        std::optional<state::JobId> selected;
        std::vector<std::string> cameras;
    };
    const std::vector<Case> cases{
        {"the removed job was selected", std::nullopt, {}},
        {"another job is selected", 2, {"CAMX"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *state.write() = AppState{};
        offer_for_first();
        {
            auto w = state.write();
            std::erase_if(w->jobs, [](const Job& j) { return j.id == 1; });
            w->selected_job = c.selected;
            w->setup_dialog->wizard = false;
            w->setup_dialog->learn = true;
        }
        setup_continue(state);
        EXPECT_FALSE(s().setup_dialog);
        EXPECT_EQ(s().selected_job, c.selected);
        EXPECT_EQ(learn_cameras(), c.cameras);
    }
}

TEST_F(Setup, ActionsWithoutAnOfferChangeNothing) {
    state.write()->jobs.push_back(job(1, {"SHOW_CAMA_0315_10h00m00s"}));
    // A full snapshot, so AppState equality can show that none of the four actions changed
    // anything.
    const AppState before = s();
    setup_set_wizard(state, false);
    setup_set_learn(state, true);
    setup_continue(state);
    setup_skip(state);
    EXPECT_EQ(s(), before);
}

}  // namespace
}  // namespace vesk::worker
