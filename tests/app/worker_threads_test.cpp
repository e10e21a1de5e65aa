/*
 * Runs the worker's threads end to end: analysis, processing, rollback, the rollback dialog's
 * queue of jobs, and the end of the program. Some tests read events straight from a channel they
 * make. Others go through app.sender, whose events are applied to app.state only while the harness
 * pumps (wait_for, settle). live_threads counts running worker threads. Tests wait for it to reach
 * zero before reading a channel to the end or looking at files, so no event or file change is
 * still pending.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "engine/rollback.hpp"
#include "tests/app/worker_harness.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/unprivileged.hpp"

// Passed to posix_spawn so the helper program gets this process's environment.
extern char** environ;

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
using Kind = JobState::Kind;
using testing::WorkerHarness;
using testing::write_clip;

// Lists one folder, not recursively, sorted so comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Every event a thread sends up to and including its analysis.
std::vector<JobEvent> events_until_analyzed(ui::Receiver<JobEvent>& rx) {
    // Polls every 2 ms, and stops after the Analyzed event or 20 seconds. On timeout it returns
    // what it has, so the caller's size checks fail instead of hanging.
    std::vector<JobEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto e = rx.try_recv()) {
            events.push_back(std::move(*e));
            if (std::holds_alternative<Analyzed>(events.back())) break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return events;
}

// A card of three clips of two packages, analysed and Ready.
class WorkerRoad : public ::testing::Test {
  protected:
    // Declared before card, which is built from app.dir. original holds the card's sorted names
    // before any run.
    WorkerHarness app;
    fs::path card = app.dir / "card";
    std::vector<std::string> original;

    void SetUp() override {
        // Three clips, two of which share SHOW_A001, so the plan has two packages.
        write_clip(app.dir, "card/one_V01.0a1b2c3d.mxf", "SHOW_A001");
        write_clip(app.dir, "card/one_V02.0a1b2c3e.mxf", "SHOW_A001");
        write_clip(app.dir, "card/two_V01.0a1b2c3f.mxf", "SHOW_B002");
        original = names_in(card);
    }

    // Adds the job through the harness and pumps until Ready. EXPECT lets the test continue and
    // report later failures on timeout.
    JobId ready_job(std::vector<fs::path> paths) {
        JobId id = app.add_job(std::move(paths));
        EXPECT_TRUE(app.wait_for(id, Kind::Ready));
        return id;
    }

    // The names the plan shows for the selected job.
    std::vector<std::string> planned_names() {
        // A new cache each time computes from the current state. The selected job is assumed to
        // have a view, and the names are sorted to compare with names_in.
        PlanViewCache cache;
        std::vector<std::string> names;
        for (const auto& g : cache.get(app.state.read())->groups)
            for (const auto& row : g.items) names.push_back(row.new_name);
        return sorted(names);
    }

    // Counts the runs in the folder's rollback history, 0 when none can be loaded.
    std::size_t runs_in(const fs::path& folder) {
        auto history = rollback::load_history(folder);
        return history ? history->runs.size() : 0;
    }
};

// Every event before the last must be progress for job 4 with a total of 3. done must rise
// strictly, start at 1 and end at 3, and the final Analyzed must hold all three files with no
// failures.
TEST_F(WorkerRoad, AnalysisReportsTheFirstAndTheLastFileThenTheResult) {
    auto [tx, rx] = ui::channel<JobEvent>();
    start_analysis(tx, 4, {card});
    const auto events = events_until_analyzed(rx);
    ASSERT_GE(events.size(), 3u);
    // Progress in between may be left out (at most one per display frame), never reordered.
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const auto* p = std::get_if<AnalyzeProgress>(&events[i]);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->job_id, 4u);
        EXPECT_EQ(p->total, 3u);
        EXPECT_GT(p->done, last);
        if (i == 0) {
            EXPECT_EQ(p->done, 1u);
        }
        last = p->done;
    }
    EXPECT_EQ(last, 3u);
    const auto& analysis = std::get<pipeline::Analysis>(std::get<Analyzed>(events.back()).result);
    EXPECT_EQ(analysis.files.size(), 3u);
    EXPECT_TRUE(analysis.failures.empty());
}

TEST_F(WorkerRoad, AnalysisOfManyFilesSendsFarFewerProgressEventsThanFiles) {
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i)
        write_clip(app.dir, "many/c" + std::to_string(i) + "_V01.0a1b2c3d.mxf", "SHOW_A001");
    auto [tx, rx] = ui::channel<JobEvent>();
    start_analysis(tx, 5, {app.dir / "many"});
    const auto events = events_until_analyzed(rx);
    ASSERT_TRUE(std::holds_alternative<Analyzed>(events.back()));
    // 400 / 4 gives 100, so even the Analyzed event counts toward the limit.
    EXPECT_LT(events.size(), kFiles / 4u);
    // The event before Analyzed must be the exact final progress, 400 of 400, whatever was left
    // out before it.
    const auto& final_progress = std::get<AnalyzeProgress>(events[events.size() - 2]);
    EXPECT_EQ(final_progress.done, static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(final_progress.total, static_cast<std::uint64_t>(kFiles));
}

TEST_F(WorkerRoad, AStoppedAnalysisEndsWithoutAResult) {
    // 2000 files give job 7 enough work for the stop to arrive during its analysis.
    constexpr int kFiles = 2000;
    for (int i = 0; i < kFiles; ++i)
        write_clip(app.dir, "many/c" + std::to_string(i) + "_V01.0a1b2c3d.mxf", "SHOW_A001");
    auto [tx, rx] = ui::channel<JobEvent>();
    start_analysis(tx, 7, {app.dir / "many"});
    // Another job's analysis is left alone.
    start_analysis(tx, 8, {card});
    // Jobs 7 and 8 share one channel, so a wrong stop would show as a missing or extra Analyzed.
    stop_analysis(7);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (live_threads() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Both threads must have ended before the channel is drained, so every event either thread
    // sent is present.
    ASSERT_EQ(live_threads(), 0u);
    std::vector<JobId> analysed;
    while (auto e = rx.try_recv())
        if (const auto* a = std::get_if<Analyzed>(&*e)) analysed.push_back(a->job_id);
    EXPECT_EQ(analysed, std::vector<JobId>{8});
}

TEST_F(WorkerRoad, ARunOfManyFilesSendsFarFewerProgressEventsThanFilesAndTheLastExactly) {
    constexpr int kFiles = 400;
    for (int i = 0; i < kFiles; ++i)
        write_clip(app.dir, "many/c" + std::to_string(i) + "_V01.0a1b2c3d.mxf",
                   "SHOW_A" + std::to_string(i));
    // Plans directly through the engine. 400 distinct package names leave no conflicts, so the run
    // moves every file.
    auto analysis = pipeline::analyze({app.dir / "many"}, [](std::size_t, std::size_t) {});
    auto plan = build_job_plan(analysis.files, app.state.read().settings, {});
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->items.size(), static_cast<std::size_t>(kFiles));
    ASSERT_TRUE(plan->conflicts.empty());

    auto [tx, rx] = ui::channel<JobEvent>();
    // Moves in place, with the journal kept in the files' own folder.
    start_processing(tx, 6, plan->items, "move", app.dir / "many");
    std::vector<JobEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (events.empty() || !std::holds_alternative<Processed>(events.back()))) {
        if (auto e = rx.try_recv())
            events.push_back(std::move(*e));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(events.size(), 2u);
    const auto& report =
        std::get<pipeline::ExecutionReport>(std::get<Processed>(events.back()).result);
    EXPECT_EQ(report.succeeded.size(), static_cast<std::size_t>(kFiles));
    EXPECT_LT(events.size(), kFiles / 4u);
    // The exact final progress, 400 of 400, must come right before Processed.
    const auto& final_progress = std::get<ProcessProgress>(events[events.size() - 2]);
    EXPECT_EQ(final_progress.done, static_cast<std::uint64_t>(kFiles));
    EXPECT_EQ(final_progress.total, static_cast<std::uint64_t>(kFiles));
}

TEST_F(WorkerRoad, FolderWithoutMediaEndsReadyAndEmpty) {
    fs::create_directories(app.dir / "empty");
    JobId id = ready_job({app.dir / "empty"});
    // An empty folder is not a failure: the job reaches Ready with an empty analysis and no
    // essence gaps.
    EXPECT_EQ(app.job(id).analysis, pipeline::Analysis{});
    EXPECT_TRUE(app.job(id).essence_gaps.empty());
}

TEST_F(WorkerRoad, ProcessInPlaceRenamesOnceAndJournalsOneRun) {
    JobId id = ready_job({card});
    // Taken before the run. The assert makes sure the run has names to change.
    const auto expected = planned_names();
    ASSERT_NE(expected, original);

    ASSERT_TRUE(process_selected(app.state, app.sender));
    // Accepted at once: the run waits at 0 of 3 until the engine has its journal folder.
    EXPECT_EQ(app.job(id).state, JobState::Processing(0, 3));
    // A second click (or Enter) finds the job no longer Ready.
    EXPECT_FALSE(process_selected(app.state, app.sender));
    ASSERT_TRUE(app.wait_for(id, Kind::Done));
    EXPECT_FALSE(process_selected(app.state, app.sender));

    const Job& job = app.job(id);
    ASSERT_TRUE(job.report);
    EXPECT_EQ(job.report->succeeded.size(), 3u);
    EXPECT_TRUE(job.report->failed.empty());
    EXPECT_EQ(job.report->operation, "move");
    EXPECT_EQ(job.report->rollback_path, card / "rollback.vesk");
    auto after = names_in(card);
    // The run writes its journal, rollback.vesk, into the card. Apart from it, the card must hold
    // exactly the planned names.
    after.erase(std::find(after.begin(), after.end(), "rollback.vesk"));
    EXPECT_EQ(after, expected);
    EXPECT_EQ(runs_in(card), 1u);

    // Recorded for the default project with the media's signature.
    auto store = MemoryStore::open();
    EXPECT_EQ(store->list_folders("_default").value(), std::vector<fs::path>{card});
    // The expected signature lists both packages of the card.
    EXPECT_EQ(store->media_signature("_default").value(), "SHOW_A001,SHOW_B002|A");
    // The settings in use were saved when the run was accepted.
    EXPECT_TRUE(store->get("_default").value());
}

TEST_F(WorkerRoad, ProcessNeedsAReadyJobAndAWholeConflictFreePlan) {
    JobId id = ready_job({card});
    struct Case {
        const char* name;
        std::function<void(AppState&)> change;
    };
    // Each case breaks one condition of a Ready, valid, conflict-free plan with files.
    const std::vector<Case> cases{
        {"no selection", [](AppState& s) { s.selected_job.reset(); }},
        {"analysing", [&](AppState& s) { s.job(id)->state = JobState::Analyzing(1, 3); }},
        {"done", [&](AppState& s) { s.job(id)->state = JobState::Done(); }},
        {"no destination", [](AppState& s) { s.settings.in_place = false; }},
        {"invalid settings", [](AppState& s) { s.settings.mode = "other"; }},
        {"no files",
         [&](AppState& s) {
             s.job(id)->analysis->files.clear();
             // The serial is bumped with the cleared files, as a new analysis would do.
             ++s.job(id)->analysis_serial;
         }},
        {"conflicts known for this plan",
         [&](AppState& s) {
             // A stored check under the key of the current plan, with one conflict, is enough to
             // refuse.
             s.job(id)->check = state::PlanCheck{
                 plan_check_key(s, *s.job(id)), {"target exists: x"}, {true, false, false}};
         }},
    };
    // Each case starts from the same Ready state, not from the previous case's changes.
    const AppState ready = app.state.read();
    for (const auto& c : cases) {
        AppState changed = ready;
        c.change(changed);
        app.state.set(changed);
        EXPECT_FALSE(process_selected(app.state, app.sender)) << c.name;
        // A refusal must leave the state exactly as set.
        EXPECT_EQ(app.state.read(), changed) << c.name;
    }
    app.settle();
    // After settling, no file may have been renamed by any refused case.
    EXPECT_EQ(names_in(card), original);
}

// The run checks the plan against the disk itself before it touches anything: a plan that
// conflicts is turned down, and the plan shown is checked again.
TEST_F(WorkerRoad, AConflictingPlanIsTurnedDownByItsRunAndCheckedAgain) {
    JobId id = ready_job({card});
    fs::create_directories(app.dir / "out");
    std::uint64_t generation = 0;
    {
        auto s = app.state.write();
        s->settings.in_place = false;
        s->settings.output_folder = app.dir / "out";
        // The first file twice makes four items with a duplicate target in out. Because no check
        // is stored for this plan, process_selected still accepts it.
        s->job(id)->analysis->files.push_back(s->job(id)->analysis->files.front());
        ++s->job(id)->analysis_serial;
        generation = s->disk_generation;
    }
    ASSERT_TRUE(process_selected(app.state, app.sender));
    EXPECT_EQ(app.job(id).state, JobState::Processing(0, 4));
    ASSERT_TRUE(app.wait_for(id, Kind::Ready));
    // The refused run bumps the disk generation by exactly one, and the job returns to Ready with
    // no run project.
    EXPECT_EQ(app.state.read().disk_generation, generation + 1);
    EXPECT_EQ(app.job(id).run_project, std::nullopt);
    EXPECT_TRUE(names_in(app.dir / "out").empty());
    EXPECT_EQ(names_in(card), original);
}

TEST_F(WorkerRoad, CopyIntoADestinationKeepsTheSources) {
    JobId id = ready_job({card});
    {
        auto s = app.state.write();
        s->settings.in_place = false;
        s->settings.operation = "copy";
        s->settings.output_folder = app.dir / "out";
    }
    // The destination is created before planning and running.
    fs::create_directories(app.dir / "out");
    const auto expected = planned_names();
    ASSERT_TRUE(process_selected(app.state, app.sender));
    ASSERT_TRUE(app.wait_for(id, Kind::Done));
    // A copy leaves every source name in place, and out holds the planned names plus the journal.
    EXPECT_EQ(names_in(card), original);
    auto out = names_in(app.dir / "out");
    out.erase(std::find(out.begin(), out.end(), "rollback.vesk"));
    EXPECT_EQ(out, expected);
    EXPECT_EQ(app.job(id).report->operation, "copy");
}

TEST_F(WorkerRoad, RollbackRestoresTheNamesAndRunsOnceAtATime) {
    JobId id = ready_job({card});
    ASSERT_TRUE(process_selected(app.state, app.sender));
    ASSERT_TRUE(app.wait_for(id, Kind::Done));

    ASSERT_TRUE(rollback_job(app.state, app.sender, id));
    // rolling_back stays set until the undo's result is applied.
    EXPECT_TRUE(app.job(id).rolling_back);
    // The second click waits for the first undo's result.
    EXPECT_FALSE(rollback_job(app.state, app.sender, id));
    ASSERT_TRUE(app.wait_for(id, Kind::RolledBack));
    EXPECT_FALSE(app.job(id).rolling_back);
    EXPECT_EQ(app.job(id).message, "Rollback complete: 3 restored, 0 failed");
    auto after = names_in(card);
    after.erase(std::find(after.begin(), after.end(), "rollback.vesk"));
    EXPECT_EQ(after, original);
    // Rolled back: no further undo from this card.
    EXPECT_FALSE(rollback_job(app.state, app.sender, id));
    // An unknown job id is refused as well.
    EXPECT_FALSE(rollback_job(app.state, app.sender, 99));
}

TEST_F(WorkerRoad, UndoWithFailuresKeepsTheJobDoneAndItsButton) {
    JobId id = ready_job({card});
    ASSERT_TRUE(process_selected(app.state, app.sender));
    ASSERT_TRUE(app.wait_for(id, Kind::Done));
    // Someone moved one renamed file away: its undo fails.
    const auto moved = app.job(id).report->succeeded.front().second;
    fs::rename(moved, app.dir / "aside.mxf");

    ASSERT_TRUE(rollback_job(app.state, app.sender, id));
    app.settle();
    EXPECT_EQ(app.job(id).state, JobState::Done());
    // Two restores succeed and one fails. The job stays Done, so its undo button remains.
    EXPECT_EQ(app.job(id).message, "Rollback complete: 2 restored, 1 failed");
    EXPECT_FALSE(app.job(id).rolling_back);

    // Put back, a second undo retries what failed.
    fs::rename(app.dir / "aside.mxf", moved);
    ASSERT_TRUE(rollback_job(app.state, app.sender, id));
    ASSERT_TRUE(app.wait_for(id, Kind::RolledBack));
    // Only the file that failed is restored by the retry; the two already restored are not counted
    // again.
    EXPECT_EQ(app.job(id).message, "Rollback complete: 1 restored, 0 failed");
    auto after = names_in(card);
    after.erase(std::find(after.begin(), after.end(), "rollback.vesk"));
    EXPECT_EQ(after, original);
}

TEST_F(WorkerRoad, UnreadableJournalLeavesTheJobDoneWithTheError) {
    JobId id = ready_job({card});
    ASSERT_TRUE(process_selected(app.state, app.sender));
    ASSERT_TRUE(app.wait_for(id, Kind::Done));
    // The journal is replaced by text that is not valid JSON, so reading it fails.
    app.dir.write("card/rollback.vesk", "{ not json");
    ASSERT_TRUE(rollback_job(app.state, app.sender, id));
    app.settle();
    EXPECT_EQ(app.job(id).state, JobState::Done());
    ASSERT_TRUE(app.job(id).message);
    EXPECT_EQ(app.job(id).message->rfind("Rollback failed: ", 0), 0u) << *app.job(id).message;
    // A failed read leaves the job Done, so another undo is still accepted.
    EXPECT_TRUE(rollback_job(app.state, app.sender, id));
    app.settle();
}

// With a single file dropped, the journal goes in the file's own folder. The file is gone and its
// planned name exists.
TEST_F(WorkerRoad, SingleFileInPlaceJournalsInItsFolder) {
    const fs::path file = card / "two_V01.0a1b2c3f.mxf";
    JobId id = ready_job({file});
    const auto expected = planned_names();
    ASSERT_TRUE(process_selected(app.state, app.sender));
    ASSERT_TRUE(app.wait_for(id, Kind::Done));
    ASSERT_TRUE(app.job(id).report->failed.empty());
    EXPECT_EQ(app.job(id).report->rollback_path, card / "rollback.vesk");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(card / expected.at(0)));
    EXPECT_EQ(runs_in(card), 1u);
}

TEST_F(WorkerRoad, InPlaceRunOfAFolderGoneSinceItsAnalysisFailsTheJobAndWritesNothing) {
    // Renamed, or removed: either way it is not a dropped file, and its parent is not the job's.
    for (bool removed : {false, true}) {
        // The second pass starts from the original card, because the first pass failed without
        // changing it and moved it back.
        JobId id = ready_job({card});
        const fs::path moved = app.dir / "card moved";
        fs::rename(card, moved);
        if (removed) fs::remove_all(moved);
        // The folder is looked at by the run's thread, never the window's.
        EXPECT_TRUE(process_selected(app.state, app.sender));
        ASSERT_TRUE(app.wait_for(id, Kind::Failed));
        // The message names the card's path from the analysis, not its new place.
        EXPECT_EQ(app.job(id).state, JobState::Failed("Source folder not found: " + card.string()));
        // No journal in the parent, nothing moved.
        EXPECT_FALSE(fs::exists(app.dir / "rollback.vesk"));
        EXPECT_FALSE(fs::exists(card));
        if (!removed) {
            EXPECT_EQ(names_in(moved), original);
            fs::rename(moved, card);
        }
    }
}

// Processes the card in place, then drops it again as a job with rename history.
class RollbackDialogRoad : public WorkerRoad {
  protected:
    std::vector<std::string> renamed;

    // Runs one in-place job to Done, so the card holds a journal with one run before each test.
    void SetUp() override {
        WorkerRoad::SetUp();
        JobId first = ready_job({card});
        EXPECT_TRUE(process_selected(app.state, app.sender));
        EXPECT_TRUE(app.wait_for(first, Kind::Done));
        renamed = names_in(card);
    }

    JobId drop_with_history(std::vector<fs::path> paths) {
        // The views are read from disk before the state's write guard is taken.
        auto views = rollback_folder_views(paths);
        auto s = app.state.write();
        JobId id = s->next_job_id++;
        Job job;
        job.id = id;
        job.sources = paths;
        job.state = JobState::RollbackFound();
        s->jobs.push_back(job);
        // The first drop opens the dialog on itself with these views. Later drops only join the
        // pending queue.
        if (!s->rollback_dialog)
            s->rollback_dialog = state::RollbackDialog{views, {}, id};
        else
            s->rollback_dialog->pending.push_back(id);
        return id;
    }
};

TEST_F(RollbackDialogRoad, FolderViewsOfferEveryRunOldestChosen) {
    // A folder without history yields no view, so only the card is offered.
    const auto views = rollback_folder_views({app.dir / "nothing", card});
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].folder, card);
    EXPECT_EQ(views[0].selected, 0u);
    ASSERT_EQ(views[0].points.size(), 1u);
    const auto& p = views[0].points[0];
    EXPECT_EQ(p.operation, "move");
    EXPECT_EQ(p.files, 3u);
    EXPECT_EQ(p.undoable, 3u);
    EXPECT_NE(std::find(original.begin(), original.end(), p.example_original), original.end());
    EXPECT_NE(std::find(renamed.begin(), renamed.end(), p.example_current), renamed.end());
    // Only the length of the timestamp text is compared.
    EXPECT_EQ(p.when.size(), std::string("2024-01-15T10:20:30Z").size());
}

TEST_F(RollbackDialogRoad, RollBackRestoresThenAnalysesAgain) {
    JobId id = drop_with_history({card});
    auto [tx, rx] = ui::channel<JobEvent>();
    rollback_dialog_rollback(app.state, tx);
    // The dialog closes at once, while the job stays RollbackFound until the undo's result is
    // applied by hand.
    EXPECT_FALSE(app.state.read().rollback_dialog);
    EXPECT_EQ(app.job(id).state, JobState::RollbackFound());

    // The undo's result comes first and marks the job rolled back; its analysis follows.
    const auto events = events_until_analyzed(rx);
    ASSERT_GE(events.size(), 4u);  // progress of the first and the last of three files at least
    // With three files, at most one progress event (done 2) lies between the first and the last,
    // so no more than five events arrive.
    ASSERT_LE(events.size(), 5u);
    ASSERT_TRUE(std::holds_alternative<RollbackDone>(events[0]));
    apply_event(app.state, events[0]);
    EXPECT_EQ(app.job(id).state, JobState::RolledBack());
    EXPECT_EQ(app.job(id).message, "Rollback complete: 3 restored, 0 failed");
    // The rest, progress then Analyzed, take the job to Ready with three files.
    for (std::size_t i = 1; i < events.size(); ++i) apply_event(app.state, events[i]);
    EXPECT_EQ(app.job(id).state, JobState::Ready());
    EXPECT_EQ(app.job(id).analysis->files.size(), 3u);
    auto after = names_in(card);
    after.erase(std::find(after.begin(), after.end(), "rollback.vesk"));
    EXPECT_EQ(after, original);
}

TEST_F(RollbackDialogRoad, KeepingEveryFolderRollsNothingBack) {
    JobId id = drop_with_history({card});
    // Clearing the only folder's selection means nothing is undone. The job is just analysed, with
    // the message saying so.
    app.state.write()->rollback_dialog->folders[0].selected.reset();
    rollback_dialog_rollback(app.state, app.sender);
    ASSERT_TRUE(app.wait_for(id, Kind::Ready));
    EXPECT_EQ(app.job(id).message, "No rollback — keeping current names");
    EXPECT_EQ(names_in(card), renamed);
}

TEST_F(RollbackDialogRoad, ContinueAnalysesWithTheCurrentNames) {
    JobId id = drop_with_history({card});
    rollback_dialog_continue(app.state, app.sender);
    // Continue starts the analysis at once, shown as 0 of 0 before any progress arrives.
    EXPECT_EQ(app.job(id).state, JobState::Analyzing(0, 0));
    ASSERT_TRUE(app.wait_for(id, Kind::Ready));
    EXPECT_EQ(app.job(id).message, std::nullopt);
    EXPECT_EQ(names_in(card), renamed);
}

TEST_F(RollbackDialogRoad, FailedUndoIsReportedAndTheJobAnalysedAgain) {
    JobId id = drop_with_history({card});
    app.dir.write("card/rollback.vesk", "{ not json");
    rollback_dialog_rollback(app.state, app.sender);
    ASSERT_TRUE(app.wait_for(id, Kind::Ready));
    ASSERT_TRUE(app.job(id).message);
    // The failure message begins with the folder's path, and the job is still analysed to Ready.
    EXPECT_EQ(app.job(id).message->rfind("Rollback failed: " + card.string() + ": ", 0), 0u)
        << *app.job(id).message;
}

TEST_F(RollbackDialogRoad, AnsweringOpensTheNextQueuedJobsQuestion) {
    JobId shown = drop_with_history({card});
    JobId removed = drop_with_history({card});
    JobId no_history = drop_with_history({app.dir / "elsewhere"});
    JobId next = drop_with_history({card});
    JobId last = drop_with_history({card});
    // jobs[0] is the job from SetUp and jobs[1] is `shown`, so begin() + 2 is `removed`.
    app.state.write()->jobs.erase(app.state.write()->jobs.begin() + 2);  // job `removed`
    ASSERT_EQ(app.state.read().job(removed), nullptr);

    AppState s = app.state.read();
    std::vector<JobToAnalyse> look_up;
    // Works on a copy of the state. It returns the open question for `shown`, closes the dialog,
    // and moves each queued job that still exists into look_up in queue order, skipping `removed`.
    auto taken = take_rollback_dialog(s, look_up);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->job_id, shown);
    // The queued jobs are looked at again, in queue order: their history may have changed.
    EXPECT_FALSE(s.rollback_dialog);
    EXPECT_EQ(look_up, (std::vector<JobToAnalyse>{
                           {no_history, {app.dir / "elsewhere"}}, {next, {card}}, {last, {card}}}));
    for (JobId id : {no_history, next, last})
        EXPECT_EQ(s.job(id)->state, JobState::LookingForHistory());
    AppState none = s;
    // With no dialog open, there is nothing to take.
    EXPECT_FALSE(take_rollback_dialog(none, look_up));

    app.state.set(s);
    // The lookups run on threads. Their events, applied while settling, reopen the dialog for
    // `next`, with `last` still queued.
    start_history_lookups(app.sender, look_up);
    app.settle();
    const AppState& after = app.state.read();
    ASSERT_TRUE(after.rollback_dialog);
    EXPECT_EQ(after.rollback_dialog->job_id, next);
    EXPECT_EQ(after.rollback_dialog->pending, std::vector<JobId>{last});
    EXPECT_EQ(after.rollback_dialog->folders, rollback_folder_views({card}));
    // Without history, the job has no question left: it was analysed.
    EXPECT_FALSE(after.job(no_history)->state.is(Kind::LookingForHistory));
    EXPECT_FALSE(after.job(no_history)->state.is(Kind::RollbackFound));
}

TEST_F(RollbackDialogRoad, AQueuedJobWhoseHistoryIsGoneIsAnalysedNotLeftWaiting) {
    // Its journal deleted, or damaged, while the question before it was open.
    for (bool damaged : {false, true}) {
        JobId shown = drop_with_history({card});
        JobId queued = drop_with_history({card});
        if (damaged)
            app.dir.write("card/rollback.vesk", "{ not json");
        else
            fs::remove(card / "rollback.vesk");
        rollback_dialog_continue(app.state, app.sender);
        EXPECT_FALSE(app.state.read().rollback_dialog);
        // The queued job goes back to looking for history instead of waiting on the closed dialog.
        EXPECT_EQ(app.job(queued).state, JobState::LookingForHistory());
        ASSERT_TRUE(app.wait_for(queued, Kind::Ready)) << damaged;
        ASSERT_TRUE(app.wait_for(shown, Kind::Ready)) << damaged;
        // Whether the journal was removed or damaged, the queued job is analysed with all three
        // files.
        EXPECT_EQ(app.job(queued).analysis->files.size(), 3u);
    }
}

TEST_F(RollbackDialogRoad, RollBackForAJobRemovedWhileItsQuestionWasOpenStillUndoes) {
    JobId id = drop_with_history({card});
    // The job is removed while its question is still open.
    std::erase_if(app.state.write()->jobs, [id](const Job& j) { return j.id == id; });
    rollback_dialog_rollback(app.state, app.sender);
    EXPECT_FALSE(app.state.read().rollback_dialog);
    app.settle();
    auto after = names_in(card);
    after.erase(std::find(after.begin(), after.end(), "rollback.vesk"));
    // The undo still restores the card's names, and the removed job is not recreated.
    EXPECT_EQ(after, original);
    EXPECT_EQ(app.state.read().job(id), nullptr);
}

TEST(EndOfProgram, ReturnsTheCodeWhenNoThreadRunsAndEndsAtOnceWhenOneDoes) {
    // With no thread running, end_of_program returns the code it is given.
    EXPECT_EQ(live_threads(), 0u);
    EXPECT_EQ(end_of_program(3), 3);

    testing::TempDir dir;
    // The clips are written before the fork, so the child finds them. 200 files give its analysis
    // thread work left when end_of_program runs.
    for (int i = 0; i < 200; ++i)
        write_clip(dir, "card/c" + std::to_string(i) + "_V01.0a1b2c3d.mxf", "SHOW");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto [tx, rx] = ui::channel<JobEvent>();
        start_analysis(tx, 1, {dir / "card"});
        _exit(end_of_program(5) == 5 ? 6 : 7);  // a normal return would give 6
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 5 means end_of_program ended the child itself with its code instead of returning.
    EXPECT_EQ(WEXITSTATUS(status), 5);
}

// A program returns from main while a reader of the history is stuck on a share that does not
// answer, and the share answers during its exit: the reader ends without touching anything the
// exit destroyed. The sanitizer build tells a use after free.
TEST(EndOfProgram, AReaderReleasedDuringTheExitTouchesNothingFreed) {
#if !defined(VESK_SLOW_FS) || !defined(VESK_EXIT_WITH_READER)
    // The build defines neither the slow file system nor the helper program.
    GTEST_SKIP() << "built without FUSE";
#else
    testing::TempDir dir;
    fs::create_directories(dir / "disk/card");
    // A journal with one run is placed in the card, and the card is served through the slow file
    // system at share.
    ASSERT_TRUE(rollback::append_run(dir / "disk/card", {{"/m/a.mxf", "/m/b.mxf"}}, "move"));
    testing::FuseMount mount(
        {VESK_SLOW_FS, (dir / "disk").string(), (dir / "share").string(), "0", "rw"},
        dir / "share");
    if (!mount.mounted()) GTEST_SKIP() << "FUSE cannot mount here";
    mount.signal(SIGUSR1);

    // The child's output comes through a pipe and its errors go to a file. The child's copy of the
    // read end is closed.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const fs::path errors = dir / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = VESK_EXIT_WITH_READER, folder = (dir / "share/card").string();
    // The helper is given the card's path on the share.
    char* argv[] = {program.data(), folder.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(spawned, 0);
    std::FILE* said = ::fdopen(out[0], "r");
    char line[64] = "";
    // Every static of the program is gone by now.
    EXPECT_TRUE(std::fgets(line, sizeof line, said));
    EXPECT_STREQ(line, "exiting\n");
    // Sent only after the child reports that it is exiting, so the stuck reader is released during
    // the exit.
    mount.signal(SIGUSR2);
    EXPECT_TRUE(std::fgets(line, sizeof line, said));
    EXPECT_STREQ(line, "released\n");
    std::fclose(said);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream stream(errors);
    const std::string reported{std::istreambuf_iterator<char>(stream), {}};
    // The child must exit 0 with empty error output, where a sanitizer report would appear.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << reported;
    EXPECT_EQ(reported, "");
#endif
}

// When the system gives no more threads, each job whose thread cannot start fails with the
// reason, and the program goes on.
TEST(JobThreads, AJobWhoseThreadCannotStartFailsWithTheReason) {
    // Root is not held to a limit on processes, so the jobs start as an unprivileged user.
    auto skipped = testing::run_unprivileged([] {
        // A limit of zero processes makes every thread creation fail. Each start function must
        // then send its failure event at once instead of running a thread, so live_threads stays
        // 0.
        const rlimit none{0, 0};
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
        const std::string why =
            "failed to spawn thread: Resource temporarily unavailable (os error 11)";
        auto [tx, rx] = ui::channel<JobEvent>();
        start_analysis(tx, 1, {"/nonexistent"});
        start_processing(tx, 2, {}, "copy", "/nonexistent");
        start_rollback(tx, 3, "/nonexistent/rollback.vesk");
        load_history_folders(tx, {"/nonexistent"});
        EXPECT_EQ(live_threads(), 0u);

        // Throws when the channel is empty, so a missing event fails the test instead of hanging
        // it.
        auto next = [&rx]() -> JobEvent {
            auto event = rx.try_recv();
            if (!event) throw std::runtime_error("no event");
            return std::move(*event);
        };
        // Events arrive in call order, each carrying the same failure text in its own event type.
        const JobEvent analysed = next();
        ASSERT_TRUE(std::holds_alternative<Analyzed>(analysed));
        EXPECT_EQ(std::get<Analyzed>(analysed).job_id, 1u);
        EXPECT_EQ(std::get<std::string>(std::get<Analyzed>(analysed).result), why);
        const auto processed = std::get<Processed>(next());
        EXPECT_EQ(processed.job_id, 2u);
        EXPECT_EQ(std::get<std::string>(processed.result), why);
        const auto rolled_back = std::get<RollbackDone>(next());
        EXPECT_EQ(rolled_back.job_id, 3u);
        EXPECT_TRUE(rolled_back.is_error);
        EXPECT_EQ(rolled_back.message, why);
        const auto history = std::get<History>(next());
        EXPECT_EQ(history.problems, std::vector<std::string>{why});

        // The job shows it as its failure.
        AppState state;
        Job job;
        job.id = 1;
        job.state = JobState::Analyzing(0, 0);
        state.jobs.push_back(job);
        // Applied to a job that is analysing, the failure text becomes the job's Failed state.
        apply_event(state, analysed);
        EXPECT_EQ(state.job(1)->state, JobState::Failed(why));
    });
    // run_unprivileged gives a reason when it cannot run the body as an unprivileged user.
    if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace vesk::worker
