// Which of the questions after an analysis the window shows together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/app/components_harness.hpp"

namespace vesk {
namespace {

using testing::AppHarness;
using testing::texts;

// A Ready, analysed job with one essence gap, so that the incomplete-packages warning has a gap to
// show; the source folder name ends in the id.
Job job_with_gap(std::uint64_t id) {
    Job j;
    j.id = id;
    j.sources = {"/media/card" + std::to_string(id)};
    j.state = JobState::Ready();
    j.analysis = pipeline::Analysis{};
    j.essence_gaps = {{"A003", "HiRes", 2, 3}};
    return j;
}

// A rollback question for job 9 with one folder, selected, holding one recorded move.
state::RollbackDialog rollback_question() {
    state::RollbackFolderView view;
    view.selected = 0;
    view.folder = "/media/card9";
    view.points.push_back({"2026-01-02T03:04:05Z", "move", "a.mxf", "b.mxf", 1, 1});
    return state::RollbackDialog{{view}, {}, 9};
}

// While a slash question is open, the variables help and the essence warning stay hidden, but a
// rollback question shows beside it. With neither question set, both of the others show.
TEST(QuestionMounting, TheSlashQuestionHoldsTheOthersBackAndTheRollbackQuestionShowsBeside) {
    struct Case {
        const char* name;
        bool slash;
        bool rollback;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"slash only", true, false, {"'/' found in package name"}},
        {"slash and rollback",
         true,
         true,
         {"'/' found in package name", "Vesk rename history found"}},
        {"rollback only", false, true, {"Vesk rename history found"}},
        {"neither", false, false, {"Variables help", "Incomplete packages"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppHarness h;
        h.edit([&](AppState& s) {
            s.jobs.push_back(job_with_gap(0));
            s.essence_dialog = state::EssenceDialog{0, {}};
            s.variables_help = "{camera}";
            if (c.slash)
                s.slash_dialog =
                    state::SlashDialog{"A / B", {}, {"left", " - "}, "a", "b", "a - b", 0};
            if (c.rollback) s.rollback_dialog = rollback_question();
        });
        EXPECT_EQ(texts(h.rt, "modal-title"), c.titles);
    }
}

// The essence dialog is on job 0 with job 1 queued. No gap is shown while the slash question is
// open; after Apply to All the warning appears, and its note counts the one queued job.
TEST(QuestionMounting, TheEssenceWarningWaitsUnchangedUntilTheSlashQuestionIsAnswered) {
    AppHarness h;
    h.edit([](AppState& s) {
        s.jobs.push_back(job_with_gap(0));
        s.jobs.push_back(job_with_gap(1));
        s.essence_dialog = state::EssenceDialog{0, {1}};
        s.slash_dialog = state::SlashDialog{"A / B", {}, {"left", " - "}, "a", "b", "a - b", 0};
    });
    EXPECT_TRUE(texts(h.rt, "essence-gap").empty());
    h.rt.click(h.rt.by_text("Apply to All"));
    EXPECT_EQ(texts(h.rt, "modal-title"), std::vector<std::string>{"Incomplete packages"});
    EXPECT_EQ(texts(h.rt, "modal-note"),
              std::vector<std::string>{"1 more job(s) with incomplete packages after this one."});
}

// The project chooser also holds the essence warning back; closing it brings the warning back with
// job 0's gap "A003".
TEST(QuestionMounting, TheEssenceWarningWaitsWhileTheProjectChooserIsOpen) {
    AppHarness h;
    h.edit([](AppState& s) {
        s.jobs.push_back(job_with_gap(0));
        s.essence_dialog = state::EssenceDialog{0, {}};
        s.project_dialog = worker::fresh_project_dialog();
    });
    EXPECT_EQ(texts(h.rt, "modal-title"), std::vector<std::string>{"Project"});
    h.rt.click(h.rt.by_text("Close"));
    EXPECT_EQ(texts(h.rt, "modal-title"), std::vector<std::string>{"Incomplete packages"});
    EXPECT_EQ(texts(h.rt, "essence-gap-name"), std::vector<std::string>{"A003"});
}

TEST(QuestionMounting, VariablesHelpOpensFromThePatternFieldAndWritesIt) {
    AppHarness h;
    h.edit([](AppState& s) {
        s.settings.mode = "variables";
        s.settings.pattern = "{camera}";
        Job j = job_with_gap(0);
        // No gaps, so that no essence warning competes with the help dialog.
        j.essence_gaps.clear();
        s.jobs.push_back(std::move(j));
        s.selected_job = 0;
    });
    const ui::Node* help = nullptr;
    for (const ui::Node* b : h.rt.all_by_class("icon-btn"))
        if (const std::string* t = b->attribute("title"); t && *t == "Variables help") help = b;
    ASSERT_NE(help, nullptr);
    h.rt.click(help);
    ASSERT_EQ(texts(h.rt, "modal-title"), std::vector<std::string>{"Variables help"});
    for (int i = 0; i < 2; ++i)
        h.rt.click(&h.rt.all_by_class("learn-channel-row").at(1)->children.at(2));
    h.rt.click(h.rt.by_text("OK"));

    EXPECT_TRUE(texts(h.rt, "modal-title").empty());
    // The pattern field is the last child of the settings bar's second child, taken only if it is
    // an element.
    const ui::Node* field = h.rt.by_class("settings-bar")->children[1].children.back().is_element()
                                ? &h.rt.by_class("settings-bar")->children[1].children.back()
                                : nullptr;
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->value, "{camera}{date}{date}");
    // After OK, worker::initial_state gives the same pattern, so OK also stores it beyond the live
    // state.
    EXPECT_EQ(worker::initial_state().settings.pattern, "{camera}{date}{date}");
}

}  // namespace
}  // namespace vesk
