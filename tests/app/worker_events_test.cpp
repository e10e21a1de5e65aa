/*
 * Checks apply_event, the reducer that folds worker events into AppState. The table test builds
 * two states from base(), applies the event to one and hand-edits the other, then compares them
 * whole, so any change beyond the intended one fails. Further tests follow an undo message through
 * a new analysis and check the essence gaps an analysis records. They also check what a finished
 * run writes into the memory store under its run project, and the text format of media_signature.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "tests/common/media_file.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
using testing::EnvGuard;
using testing::media_file;
using testing::TempDir;

// A job with the given id and the single source folder /media/card/<id>; for example, job_in(3,
// ...) gives /media/card/3.
Job job_in(JobId id, JobState job_state) {
    Job job;
    job.id = id;
    job.sources = {fs::path("/media/card") / std::to_string(id)};
    job.state = std::move(job_state);
    return job;
}

// Jobs 1 (Analyzing), 2 (Done, with a message of an earlier undo) and 3 (Ready); project "Show"
// current with its history loaded.
AppState base() {
    AppState s;
    s.jobs.push_back(job_in(1, JobState::Analyzing(0, 0)));
    Job done = job_in(2, JobState::Done());
    done.rolling_back = true;
    done.message = "Rollback failed: earlier";
    s.jobs.push_back(std::move(done));
    s.jobs.push_back(job_in(3, JobState::Ready()));
    // The next id after the three jobs.
    s.next_job_id = 4;
    s.selected_job = 3;
    s.current_project = "Show";
    // Folder "/f" still being read, as owner 7.
    s.project_history = state::ProjectHistory{"Show", {}, {}, {{"/f", 7, false}}, {"/f"}};
    return s;
}

// One table row: the event applied to base(), and the edits that turn a second base() into the
// expected result.
struct ReducerCase {
    const char* name;
    JobEvent event;
    std::function<void(AppState&)> expect;  // applied to a copy of the state before
};

TEST(ApplyEvent, EachEventChangesExactlyWhatItShould) {
    pipeline::Analysis two_files;
    two_files.files = {media_file("/m/A001_V01.mxf", "A001", false, 1),
                       media_file("/m/A001_A01.mxf", "A001", true, 1)};
    two_files.failures = {{"/m/bad.mxf", "Failed to parse metadata: short"}};

    // Events carry the job id first. In RollbackDone, the second field flags an error, the third
    // is the message and the fourth is the count of failures.
    const std::vector<ReducerCase> cases{
        {"analysis progress, whatever the state was", AnalyzeProgress{3, 4, 9},
         [](AppState& s) { s.job(3)->state = JobState::Analyzing(4, 9); }},
        {"processing progress", ProcessProgress{3, 1, 8},
         [](AppState& s) { s.job(3)->state = JobState::Processing(1, 8); }},
        {"analysis error", Analyzed{1, std::string("IO error: gone")},
         [](AppState& s) { s.job(1)->state = JobState::Failed("IO error: gone"); }},
        {"analysis", Analyzed{1, two_files},
         [&](AppState& s) {
             // A successful analysis makes the job Ready, stores the analysis and moves
             // analysis_serial from 0 to 1.
             Job& j = *s.job(1);
             j.state = JobState::Ready();
             j.analysis = two_files;
             j.analysis_serial = 1;
         }},
        // A run or undo that ended, of any job, may have changed the files under every plan.
        {"processing error", Processed{3, std::string("IO error: full")},
         [](AppState& s) {
             s.job(3)->state = JobState::Failed("IO error: full");
             // disk_generation goes from 0 to 1 when any run or undo ends, for a listed job or
             // not, as the removed-job cases show.
             s.disk_generation = 1;
         }},
        {"undo error keeps the state and the button", RollbackDone{2, true, "IO error: x", 0},
         [](AppState& s) {
             // With the error flag set, the message becomes "Rollback failed: " plus the text,
             // replacing the earlier one, and the state stays Done.
             s.job(2)->message = "Rollback failed: IO error: x";
             s.job(2)->rolling_back = false;
             s.project_history.reset();
             s.disk_generation = 1;
         }},
        {"undo without failures",
         RollbackDone{2, false, "Rollback complete: 5 restored, 0 failed", 0},
         [](AppState& s) {
             s.job(2)->state = JobState::RolledBack();
             s.job(2)->message = "Rollback complete: 5 restored, 0 failed";
             s.job(2)->rolling_back = false;
             s.project_history.reset();
             s.disk_generation = 1;
         }},
        {"undo with failures stays Done",
         RollbackDone{2, false, "Rollback complete: 0 restored, 5 failed", 5},
         [](AppState& s) {
             s.job(2)->message = "Rollback complete: 0 restored, 5 failed";
             // A nonzero count of failures keeps the job Done and records the count in
             // undo_failed.
             s.job(2)->undo_failed = 5;
             s.job(2)->rolling_back = false;
             s.project_history.reset();
             s.disk_generation = 1;
         }},
        {"history of a folder the history shown is reading",
         History{{{"/f", "t", "copy", "Done", 1, 1, 0}}, {"p"}, 7},
         [](AppState& s) {
             // Owner 7 matches the read of "/f", so the entries and {"p"} are taken in and that
             // pending read is removed while the folder list stays. With owner 8, as in the next
             // case, nothing changes.
             s.project_history = state::ProjectHistory{
                 "Show", {{"/f", "t", "copy", "Done", 1, 1, 0}}, {"p"}, {}, {"/f"}};
         }},
        {"history of a folder no longer being read",
         History{{{"/f", "t", "copy", "Done", 1, 1, 0}}, {}, 8}, [](AppState&) {}},
        // Events of a removed job change no job.
        {"removed: analysis progress", AnalyzeProgress{9, 1, 2}, [](AppState&) {}},
        {"removed: analysis", Analyzed{9, two_files}, [](AppState&) {}},
        {"removed: analysis error", Analyzed{9, std::string("x")}, [](AppState&) {}},
        {"removed: processing progress", ProcessProgress{9, 1, 2}, [](AppState&) {}},
        {"removed: processing error", Processed{9, std::string("x")},
         [](AppState& s) { s.disk_generation = 1; }},
        {"removed: processed", Processed{9, pipeline::ExecutionReport{}},
         [](AppState& s) { s.disk_generation = 1; }},
        {"removed: undo still drops the history", RollbackDone{9, false, "m", 0},
         [](AppState& s) {
             // Even for a removed job, an undo drops the current project's history and bumps
             // disk_generation.
             s.project_history.reset();
             s.disk_generation = 1;
         }},
    };
    // Both states start from base(), so any difference is a change beyond the expected edits.
    for (const auto& c : cases) {
        AppState actual = base();
        apply_event(actual, c.event);
        AppState expected = base();
        c.expect(expected);
        EXPECT_EQ(actual, expected) << c.name;
    }
}

TEST(ApplyEvent, UndoKeepsAnotherProjectsHistory) {
    AppState s = base();
    s.project_history = state::ProjectHistory{"Other", {}, {}, {}, {}};
    // With "Show" as the current project, the undo keeps a history loaded for "Other".
    apply_event(s, RollbackDone{2, false, "m", 0});
    ASSERT_TRUE(s.project_history);
    EXPECT_EQ(s.project_history->project, "Other");
}

TEST(ApplyEvent, AnalysisRecordsIncompletePackages) {
    AppState s = base();
    pipeline::Analysis analysis;
    MxfFile video = media_file("/m/A001_V01.mxf", "A001", false, 1);
    video.metadata.file_package_id = "urn:p1";
    // The file is package p1 and references three packages, so two of them are missing: missing 2
    // out of a total of 3. B001 references none and records no gap.
    video.metadata.referenced_package_ids = {"urn:p1", "urn:p2", "urn:p3"};
    analysis.files = {video, media_file("/m/B001_V01.mxf", "B001", false, 1)};
    apply_event(s, Analyzed{1, analysis});
    const Job& job = *s.job(1);
    ASSERT_EQ(job.essence_gaps.size(), 1u);
    EXPECT_EQ(job.essence_gaps[0].package, "A001");
    EXPECT_EQ(job.essence_gaps[0].resolution, "UnknownRes");
    EXPECT_EQ(job.essence_gaps[0].missing, 2u);
    EXPECT_EQ(job.essence_gaps[0].total, 3u);
    // A later analysis of the same job replaces everything and moves the serial on.
    apply_event(s, Analyzed{1, pipeline::Analysis{}});
    EXPECT_TRUE(s.job(1)->essence_gaps.empty());
    EXPECT_EQ(s.job(1)->analysis_serial, 2u);
}

TEST(ApplyEvent, UndoFailureFromTheDialogStaysOnTheJobThroughItsNewAnalysis) {
    AppState s = base();
    s.job(1)->state = JobState::RollbackFound();
    // The error flag is false, yet the message and the count 1 are recorded. The later progress
    // event and analysis make the job Ready and leave the message in place.
    apply_event(s, RollbackDone{1, false, "Rollback failed: /m: IO error: gone", 1});
    apply_event(s, AnalyzeProgress{1, 1, 1});
    apply_event(s, Analyzed{1, pipeline::Analysis{}});
    EXPECT_EQ(s.job(1)->state, JobState::Ready());
    EXPECT_EQ(s.job(1)->message, "Rollback failed: /m: IO error: gone");
}

class ProcessedEvent : public ::testing::Test {
  protected:
    TempDir dir;
    // Points VESK_MEMORY_DB at a database inside this test's temp dir, which the Processed events
    // write into.
    EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};

    // The report of a move run whose rollback file sits in `folder`.
    pipeline::ExecutionReport report_in(const fs::path& folder) {
        pipeline::ExecutionReport r;
        r.rollback_path = folder / "rollback.vesk";
        r.operation = "move";
        return r;
    }
    std::vector<fs::path> folders(std::string_view project) {
        // value() throws when the store reports an error, which fails the test. The store is
        // opened again for each query.
        return MemoryStore::open()->list_folders(project).value();
    }
    std::optional<std::string> signature(std::string_view project) {
        return MemoryStore::open()->media_signature(project).value();
    }
};

TEST_F(ProcessedEvent, RecordsTheRunUnderTheProjectItWasAcceptedUnder) {
    AppState s = base();
    pipeline::Analysis analysis;
    analysis.files = {media_file("/m/A001_V01.mxf", "A001", false, 1)};
    s.job(3)->analysis = analysis;
    s.job(3)->run_project = "Show";
    // The user switched to "Later" while the run of "Show" was going.
    s.current_project = "Later";
    s.project_history = state::ProjectHistory{"Later", {}, {}, {}, {}};
    apply_event(s, Processed{3, report_in("/media/out")});

    // Folders and signature go under run_project "Show", not under the current project "Later".
    // "A001|A" is the one package plus the letter of its video track 1.
    EXPECT_EQ(folders("Show"), std::vector<fs::path>{"/media/out"});
    EXPECT_EQ(signature("Show"), "A001|A");
    EXPECT_TRUE(folders("Later").empty());
    EXPECT_EQ(signature("Later"), std::nullopt);
    // The loaded history of "Later" is dropped after the run.
    EXPECT_FALSE(s.project_history);
    EXPECT_EQ(s.job(3)->state, JobState::Done());
    EXPECT_EQ(s.job(3)->report->rollback_path, "/media/out/rollback.vesk");
}

TEST_F(ProcessedEvent, NewRunClearsTheTextOfAnEarlierUndo) {
    AppState s = base();
    s.job(2)->state = JobState::Processing(3, 3);
    // A new run clears the "Rollback failed: earlier" message that job 2 carried.
    apply_event(s, Processed{2, report_in("/media/out")});
    EXPECT_EQ(s.job(2)->message, std::nullopt);
    EXPECT_EQ(s.job(2)->state, JobState::Done());
}

TEST_F(ProcessedEvent, DefaultProjectKeepsItsHistoryAndRemovedJobsRecordNothing) {
    AppState s = base();
    s.current_project.reset();
    s.project_history = state::ProjectHistory{"x", {}, {}, {}, {}};
    s.job(3)->run_project = "_default";
    apply_event(s, Processed{3, report_in("/media/out")});
    // With no current project, the loaded history "x" survives the run.
    EXPECT_TRUE(s.project_history);
    EXPECT_EQ(folders("_default"), std::vector<fs::path>{"/media/out"});
    // No analysis: no signature.
    EXPECT_EQ(signature("_default"), std::nullopt);

    // Job 9 is not in the state, so its run writes nothing under any project.
    apply_event(s, Processed{9, report_in("/media/gone")});
    EXPECT_EQ(folders("_default"), std::vector<fs::path>{"/media/out"});
    EXPECT_TRUE(folders("Show").empty());
}

TEST(MediaSignature, NamesAndVideoTrackLetters) {
    struct Case {
        const char* name;
        std::vector<MxfFile> files;
        std::string signature;
    };
    // The format is the distinct package names, sorted and comma-joined, then '|', then the
    // distinct letters of picture tracks, sorted and comma-joined, where a letter is 64 + track.
    // No groups gives just "|". Track 63 gives 64 + 63 = 127, the one-byte \x7F, which sorts
    // before the two-byte U+0108.
    const std::vector<Case> cases{
        {"no groups", {}, "|"},
        {"two packages",
         {media_file("/m/b.mxf", "A002", false, 2), media_file("/m/a.mxf", "A001", false, 1),
          media_file("/m/c.mxf", "A001", true, 1)},
         "A001,A002|A,B"},
        {"sound only and track 0 give no letter",
         {media_file("/m/a.mxf", "S01", true, 1), media_file("/m/v.mxf", "V00", false, 0)},
         "S01,V00|"},
        {"same letter once",
         {media_file("/m/x.mxf", "X", false, 1), media_file("/m/y.mxf", "Y", false, 1)},
         "X,Y|A"},
        // 64 + 200 is U+0108, two bytes in UTF-8.
        {"letters past one byte",
         {media_file("/m/x.mxf", "X", false, 200), media_file("/m/y.mxf", "Y", false, 63)},
         "X,Y|\x7F,\xC4\x88"},
    };
    for (const auto& c : cases) {
        pipeline::Analysis analysis;
        analysis.files = c.files;
        EXPECT_EQ(media_signature(analysis), c.signature) << c.name;
    }
}

}  // namespace
}  // namespace vesk::worker
