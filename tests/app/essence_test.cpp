/*
 * Checks how essence gaps found by analysis feed a job's essence_gaps and the EssenceDialog queue
 * through apply_event, and how essence_dialog_ok moves down that queue. End to end through
 * WorkerHarness, it checks that an incomplete package on disk yields a gap row, opens the dialog
 * and flags only its own plan group. analysis_with_gap makes a one-file analysis whose extra
 * referenced package ids match no file, and with_jobs makes jobs 0 to count-1.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "tests/app/worker_harness.hpp"
#include "tests/common/mxf_packages.hpp"

namespace vesk::worker {
namespace {

namespace fs = std::filesystem;
namespace packages = testing::packages;
using state::EssenceDialog;
using state::EssenceGapView;
using testing::WorkerHarness;

// One picture file of package `name` that refers to its own essence and to `missing` others.
pipeline::Analysis analysis_with_gap(const std::string& name, int missing) {
    MxfFile file;
    file.path = "/card/" + name + "_V01.mxf";
    file.file_name = name + "_V01.mxf";
    file.metadata.package_name = name;
    file.metadata.file_package_id = name + "-own";
    // The file's own package id is among its references, so it counts as one found essence. With
    // missing set to 2, the job therefore expects 2 of 3 missing, as the first test checks at its
    // end.
    file.metadata.referenced_package_ids = {name + "-own"};
    for (int i = 0; i < missing; ++i)
        file.metadata.referenced_package_ids.push_back(name + "-missing-" + std::to_string(i));
    file.track.number = 1;
    return pipeline::Analysis{{file}, {}};
}

AppState with_jobs(int count) {
    AppState s;
    for (int i = 0; i < count; ++i) {
        Job job;
        job.id = static_cast<JobId>(i);
        job.sources = {"/card" + std::to_string(i)};
        s.jobs.push_back(std::move(job));
    }
    // Keeps next_job_id past every id in use.
    s.next_job_id = static_cast<JobId>(count);
    return s;
}

TEST(EssenceWarning, JobsWithGapsAreShownFirstComeFirstServedAndQueuedOnce) {
    struct Step {
        JobId job;
        int missing;  // 0: a complete analysis
        std::optional<EssenceDialog> expected;
    };
    // Each step applies one analysis and checks the dialog afterwards. The first job with gaps is
    // shown and later ones join the back of the queue. A job already shown or queued is not added
    // again, and a complete analysis leaves everything as it was.
    const std::vector<Step> steps{
        {0, 0, std::nullopt},  // no gaps: no warning
        {1, 2, EssenceDialog{1, {}}},
        {2, 1, EssenceDialog{1, {2}}},
        {1, 2, EssenceDialog{1, {2}}},  // the shown job again
        {3, 1, EssenceDialog{1, {2, 3}}},
        {2, 1, EssenceDialog{1, {2, 3}}},  // a queued job again
        {0, 0, EssenceDialog{1, {2, 3}}},
    };
    AppState s = with_jobs(4);
    for (const Step& step : steps) {
        apply_event(
            s, Analyzed{step.job, analysis_with_gap("P" + std::to_string(step.job), step.missing)});
        EXPECT_EQ(s.essence_dialog, step.expected) << "after job " << step.job;
    }
    EXPECT_EQ(s.job(1)->essence_gaps, (std::vector<EssenceGapView>{{"P1", "UnknownRes", 2, 3}}));
}

TEST(EssenceWarning, ARemovedJobIsNeverQueued) {
    AppState s = with_jobs(2);
    apply_event(s, Analyzed{0, analysis_with_gap("P0", 1)});
    // Only jobs 0 and 1 exist, so the analysis for job 7 leaves the dialog on job 0 with nothing
    // queued.
    apply_event(s, Analyzed{7, analysis_with_gap("P7", 1)});
    EXPECT_EQ(s.essence_dialog, (EssenceDialog{0, {}}));
}

TEST(EssenceWarning, OkShowsTheNextQueuedJobThatStillHasGaps) {
    struct Case {
        const char* name;
        EssenceDialog open;
        std::vector<JobId> removed;
        std::vector<JobId> without_gaps;
        std::vector<std::optional<EssenceDialog>> after_each_ok;
    };
    // Worked case: with job 1 removed and the queue {1, 2}, OK skips 1 to show 2 and leaves {1};
    // the next OK finds job 1 still gone and closes the dialog.
    const std::vector<Case> cases{
        {"three jobs in turn",
         {0, {1, 2}},
         {},
         {},
         {EssenceDialog{1, {2}}, EssenceDialog{2, {}}, std::nullopt}},
        {"a removed job is passed over but stays queued",
         {0, {1, 2}},
         {1},
         {},
         {EssenceDialog{2, {1}}, std::nullopt}},
        {"a job without gaps is passed over",
         {0, {1, 2}},
         {},
         {1},
         {EssenceDialog{2, {1}}, std::nullopt}},
        {"every occurrence of the shown id leaves the queue",
         {0, {2, 1, 2}},
         {},
         {},
         {EssenceDialog{2, {1}}, EssenceDialog{1, {}}, std::nullopt}},
        {"nothing queued", {0, {}}, {}, {}, {std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState s = with_jobs(3);
        // Every job starts with a gap; each case then clears some gaps or removes jobs before the
        // dialog is opened.
        for (Job& job : s.jobs) job.essence_gaps = {{"P", "HiRes", 1, 2}};
        for (JobId id : c.without_gaps) s.job(id)->essence_gaps.clear();
        for (JobId id : c.removed) std::erase_if(s.jobs, [&](const Job& j) { return j.id == id; });
        s.essence_dialog = c.open;
        StateSignal state(std::move(s));
        for (const auto& expected : c.after_each_ok) {
            essence_dialog_ok(state);
            EXPECT_EQ(state.read().essence_dialog, expected);
        }
        essence_dialog_ok(state);  // closed: nothing happens
        EXPECT_FALSE(state.read().essence_dialog);
    }
}

TEST(EssenceWarning, AnIncompletePackageOnDiskIsFoundAndShownOnItsCard) {
    WorkerHarness h;
    packages::write_package(h.dir / "card", "cam1", "A001", std::nullopt, 10);
    packages::write_incomplete_package(h.dir / "card", "cam3", "A003", 30, 3);
    const JobId id = h.add_job({h.dir / "card"});
    ASSERT_TRUE(h.wait_for(id, JobState::Kind::Ready));
    h.settle();

    EXPECT_EQ(h.job(id).essence_gaps, (std::vector<EssenceGapView>{{"A003", "LoRes", 2, 3}}));
    EXPECT_EQ(h.state.read().essence_dialog, (EssenceDialog{id, {}}));
    const PlanView view = compute_plan_view(*h.job(id).analysis, h.state.read().settings, {}, true);
    ASSERT_EQ(view.groups.size(), 2u);
    EXPECT_EQ(view.groups[0].gap_warning, std::nullopt);
    // Only the incomplete package's group carries a warning, with the same counts as its gap row.
    EXPECT_EQ(view.groups[1].gap_warning, "2 of 3 essences missing");
}

}  // namespace
}  // namespace vesk::worker
