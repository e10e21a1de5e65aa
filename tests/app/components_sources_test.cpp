// The Jobs column: drops and the folder dialog make jobs, cards, removal, the drag mark.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/components/sources.hpp"
#include "engine/memory.hpp"
#include "engine/pipeline/analysis.hpp"
#include "engine/pipeline/plan.hpp"
#include "tests/app/components_harness.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;
using testing::clip;
using testing::texts;

// A folder holding one clip renamed in place once, so it has rename history.
fs::path processed_folder(const testing::TempDir& dir, const std::string& name) {
    clip(dir, fs::path(name) / "C0001_V01.0a0b0c0d.mxf", "SHOW_A_240115_10h20m30s-01");
    auto analysis = pipeline::analyze({dir / name}, nullptr);
    auto plan = worker::build_job_plan(analysis.files, Settings{}, {});
    EXPECT_TRUE(plan.ok());
    auto report = pipeline::execute_plan(plan->items, "move", dir / name, nullptr);
    EXPECT_TRUE(report.ok());
    return dir / name;
}

TEST(SourcesColumn, EmptyStartShowsTheDropZoneAndTheHint) {
    AppHarness h;
    EXPECT_EQ(texts(h.rt, "big"), std::vector<std::string>{"Drop folders here"});
    EXPECT_EQ(texts(h.rt, "small"),
              std::vector<std::string>{"or click to browse — e.g. Avid MediaFiles/MXF/1"});
    EXPECT_EQ(texts(h.rt, "analysis-empty").front(),
              "No jobs yet.Drop a folder of MXF media to get started.");
}

TEST(SourcesColumn, ADropOfThreeItemsMakesThreeJobs) {
    AppHarness h;
    clip(h.dir, "a/C1_V01.00000001.mxf", "SHOW_A_240115_10h20m30s-01");
    clip(h.dir, "b/C2_V01.00000002.mxf", "SHOW_A_240115_10h20m30s-02");
    auto single = clip(h.dir, "c/C3_V01.00000003.mxf", "SHOW_A_240115_10h20m30s-03");
    h.rt.drop(h.rt.by_class("dropzone"), {h.dir / "a", h.dir / "b", single});

    const AppState& s = h.state().read();
    ASSERT_EQ(s.jobs.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.jobs[i].id, i);
        EXPECT_EQ(s.jobs[i].sources.size(), 1u);
    }
    EXPECT_EQ(s.selected_job, 2u);
    // They show at once, while their folders' history is looked for on a worker.
    EXPECT_EQ(texts(h.rt, "chip"), std::vector<std::string>(3, "Looking for rollback file"));
    EXPECT_EQ(
        texts(h.rt, "job-sub"),
        (std::vector<std::string>{"JOB:000 · 0 files", "JOB:001 · 0 files", "JOB:002 · 0 files"}));
    ASSERT_TRUE(h.settle([&] {
        for (const auto& j : h.state().read().jobs)
            if (!j.state.is(JobState::Kind::Ready)) return false;
        return true;
    }));
    // With the default project current, the analysis asks for a project afterwards.
    EXPECT_TRUE(h.state().read().ask_project || h.state().read().project_dialog);
    // The processed column's History header shares the title class.
    EXPECT_EQ(texts(h.rt, "job-title"),
              (std::vector<std::string>{"a", "b", "C3_V01.00000003.mxf", "History"}));
    EXPECT_EQ(texts(h.rt, "job-sub").front(), "JOB:000 · 1 files");
    auto cards = h.rt.all_by_class("job-card");
    EXPECT_EQ(*cards[2]->attribute("class"), "job-card selectable ready selected");
    EXPECT_EQ(*cards[0]->attribute("class"), "job-card selectable ready");
}

TEST(SourcesColumn, SubLineCountsFoldersAndPadsIds) {
    AppHarness h;
    h.edit([](AppState& s) {
        Job j;
        j.id = 1234;
        j.sources = {"/m/x", "/m/y"};
        j.state = JobState::Analyzing(0, 0);
        s.jobs.push_back(j);
    });
    EXPECT_EQ(texts(h.rt, "job-sub"), std::vector<std::string>{"JOB:1234 · 0 files · 2 folders"});
}

TEST(SourcesColumn, NamedProjectDoesNotAskForOne) {
    AppHarness h;
    h.edit([](AppState& s) { s.current_project = "Show"; });
    fs::create_directories(h.dir / "empty");
    sources::add_job(h.state(), ui::channel<worker::JobEvent>().first, {h.dir / "empty"});
    EXPECT_FALSE(h.state().read().ask_project);
    h.settle();
}

TEST(SourcesColumn, FoldersWithHistoryWaitInTheRollbackDialog) {
    AppHarness h;
    auto first = processed_folder(h.dir, "one");
    auto second = processed_folder(h.dir, "two");
    h.edit([](AppState& s) { s.current_project = "Show"; });
    // Each drop's history is looked for on a worker of its own; the second comes once the first
    // asks, so that it queues behind it.
    h.rt.drop(h.rt.by_class("dropzone"), {first});
    EXPECT_EQ(texts(h.rt, "chip"), std::vector<std::string>{"Looking for rollback file"});
    EXPECT_FALSE(h.state().read().rollback_dialog);
    ASSERT_TRUE(h.settle([&] { return h.state().read().rollback_dialog.has_value(); }));
    h.rt.drop(h.rt.by_class("dropzone"), {second});
    EXPECT_EQ(texts(h.rt, "chip"),
              (std::vector<std::string>{"Rollback file found", "Looking for rollback file"}));
    ASSERT_TRUE(h.settle([&] { return h.job(1).state.is(JobState::Kind::RollbackFound); }));

    const AppState& s = h.state().read();
    ASSERT_EQ(s.jobs.size(), 2u);
    EXPECT_EQ(texts(h.rt, "chip"),
              (std::vector<std::string>{"Rollback file found", "Rollback file found"}));
    EXPECT_EQ(*h.rt.all_by_class("job-card")[0]->attribute("class"),
              "job-card selectable analyzing");
    ASSERT_TRUE(s.rollback_dialog);
    EXPECT_EQ(s.rollback_dialog->job_id, 0u);
    EXPECT_EQ(s.rollback_dialog->pending, std::vector<std::uint64_t>{1});
    EXPECT_FALSE(s.ask_project);
    // No analysis started, and both folders are recorded for the project.
    EXPECT_EQ(worker::live_threads(), 0u);
    auto store = MemoryStore::open();
    ASSERT_TRUE(store.ok());
    auto folders = store->list_folders("Show");
    ASSERT_TRUE(folders.ok());
    EXPECT_EQ(folders->size(), 2u);
}

TEST(SourcesColumn, FolderDialogMakesOneJobPerFolderAndCancelMakesNone) {
    AppHarness h;
    h.rt.click(h.rt.by_class("dropzone"));  // cancelled
    EXPECT_TRUE(h.state().read().jobs.empty());
    fs::create_directories(h.dir / "p");
    fs::create_directories(h.dir / "q");
    h.rt.answer_folders({h.dir / "p", h.dir / "q"});
    h.rt.click(h.rt.by_class("dropzone"));
    ASSERT_EQ(h.state().read().jobs.size(), 2u);
    EXPECT_EQ(h.rt.dialogs().back().kind, "folders");
    EXPECT_EQ(h.rt.dialogs().back().options.title, "");
    h.settle();
}

TEST(SourcesColumn, RemoveButtonAndSelection) {
    AppHarness h;
    h.edit([](AppState& s) {
        for (std::uint64_t id : {0, 1, 2}) {
            Job j;
            j.id = id;
            j.sources = {"/m/" + std::to_string(id)};
            j.state = id == 1 ? JobState::Processing(1, 3) : JobState::Ready();
            s.jobs.push_back(j);
        }
        s.selected_job = 2;
    });
    auto removers = h.rt.all_by_class("job-remove");
    ASSERT_EQ(removers.size(), 2u);  // none on the processing job
    // Removing another job keeps the selection and does not select the removed card.
    h.rt.click(removers[0]);
    ASSERT_EQ(h.state().read().jobs.size(), 2u);
    EXPECT_EQ(h.state().read().selected_job, 2u);
    // Removing the selected job leaves none selected.
    h.rt.click(h.rt.all_by_class("job-remove")[0]);
    EXPECT_EQ(h.state().read().jobs.size(), 1u);
    EXPECT_EQ(h.state().read().selected_job, std::nullopt);
    // A click on a card selects it.
    h.rt.click(h.rt.by_class("job-card"));
    EXPECT_EQ(h.state().read().selected_job, 1u);
}

// Removing a job while its folder is read stops the reading: no result comes for it, so nothing
// opens the project chooser for a job that is gone.
TEST(SourcesColumn, RemovingAnAnalysingJobStopsItsAnalysis) {
    AppHarness h;
    for (int i = 0; i < 300; ++i)
        clip(h.dir, "card/c" + std::to_string(i) + "_V01.0a1b2c3d.mxf", "SHOW_A001");
    h.rt.drop(h.rt.by_class("dropzone"), {h.dir / "card"});
    ASSERT_EQ(h.state().read().jobs.size(), 1u);
    ASSERT_TRUE(h.rt.pump_until([&] { return h.job(0).state.is(JobState::Kind::Analyzing); }));
    ASSERT_TRUE(h.state().read().ask_project);
    h.rt.click(h.rt.by_class("job-remove"));
    ASSERT_TRUE(h.state().read().jobs.empty());
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(h.state().read().project_dialog);
    EXPECT_TRUE(h.state().read().ask_project);
}

TEST(SourcesColumn, DragMarkFollowsEnterLeaveAndDrop) {
    AppHarness h;
    auto zone = [&] { return h.rt.by_class("dropzone"); };
    h.rt.fire(zone(), ui::Event{.type = "dragenter"});
    EXPECT_EQ(*zone()->attribute("class"), "dropzone dragging");
    h.rt.fire(zone(), ui::Event{.type = "dragleave"});
    EXPECT_EQ(*zone()->attribute("class"), "dropzone");
    h.rt.fire(zone(), ui::Event{.type = "dragenter"});
    h.rt.drop(zone(), {});
    EXPECT_EQ(*zone()->attribute("class"), "dropzone");
    EXPECT_TRUE(h.state().read().jobs.empty());
    // The page must let a drop happen and keep it from replacing the page.
    EXPECT_EQ(zone()->listener("dragover")->flags & ui::kPreventDefault, ui::kPreventDefault);
    EXPECT_EQ(zone()->listener("drop")->flags & ui::kPreventDefault, ui::kPreventDefault);
}

TEST(SourcesColumn, FailedUndoStaysOnTheJobCard) {
    AppHarness h;
    h.edit([](AppState& s) {
        Job j;
        j.id = 0;
        j.sources = {"/m/card"};
        j.state = JobState::Ready();
        j.message = "Rollback failed: /m/card: IO error: Permission denied (os error 13)";
        s.jobs.push_back(j);
        Job k = j;
        k.id = 1;
        k.message = "Rollback complete: 2 restored, 0 failed";
        s.jobs.push_back(k);
    });
    EXPECT_EQ(texts(h.rt, "job-message"),
              std::vector<std::string>{
                  "Rollback failed: /m/card: IO error: Permission denied (os error 13)"});
}

TEST(SourcesColumn, PartialUndoFromTheRollbackDialogStaysOnTheJobCard) {
    AppHarness h;
    const fs::path card = processed_folder(h.dir, "card");
    // The original name is taken again: that file cannot get it back.
    h.dir.write("card/C0001_V01.0a0b0c0d.mxf", "not media");
    h.rt.drop(h.rt.by_class("dropzone"), {card});
    ASSERT_TRUE(h.settle([&] { return h.state().read().rollback_dialog.has_value(); }));
    h.rt.click(h.rt.by_text("Roll Back"));
    ASSERT_TRUE(h.settle([&] { return h.job(0).state.is(JobState::Kind::Ready); }));
    h.rt.pump();
    EXPECT_EQ(texts(h.rt, "job-message"),
              std::vector<std::string>{"Rollback complete: 0 restored, 1 failed"});

    // Processed again, the job's earlier undo is no longer its news.
    h.edit([&](AppState& s) {
        s.job(0)->state = JobState::Processing(0, 1);
        worker::apply_event(s, worker::Processed{0, pipeline::ExecutionReport{}});
    });
    EXPECT_TRUE(texts(h.rt, "job-message").empty());
}

}  // namespace
}  // namespace vesk
