/*
 * Drives the incomplete-package modal through DialogHarness: its fixed texts, one row per essence
 * gap of the shown job, a note counting the jobs still queued, and OK advancing through
 * EssenceDialog's queue until the modal closes. A shown job that has vanished from state still
 * leaves the modal open, but without rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/components/essence_dialog.hpp"
#include "tests/app/dialog_harness.hpp"

namespace vesk::essence_dialog {
namespace {

using state::EssenceDialog;
using state::JobId;
using testing::DialogHarness;

// Jobs 0, 1 and 2 with incomplete packages; job 0 shown, 1 and 2 waiting.
AppState three_waiting() {
    AppState s;
    for (JobId id = 0; id < 3; ++id) {
        Job job;
        job.id = id;
        job.sources = {"/card" + std::to_string(id)};
        job.essence_gaps = {{"A00" + std::to_string(id), "HiRes", 2, 5}};
        s.jobs.push_back(std::move(job));
    }
    // A second gap on job 0 only, so the first screen lists two rows while jobs 1 and 2 show one
    // each.
    s.jobs[0].essence_gaps.push_back({"A009", "LoRes", 1, 2});
    // Job 0 is shown; jobs 1 then 2 wait in the queue.
    s.essence_dialog = EssenceDialog{0, {1, 2}};
    return s;
}

std::string note(int n) {
    return std::to_string(n) + " more job(s) with incomplete packages after this one.";
}

TEST(EssenceDialogModal, ShowsEachJobsPackagesInTurnUntilTheQueueIsEmpty) {
    DialogHarness d(three_waiting(), EssenceDialogModal);
    EXPECT_EQ(d.text_of("modal-title"), "Incomplete packages");
    EXPECT_EQ(d.text_of("modal-sub"),
              "These packages reference essence files that aren't in the dropped folders. "
              "Renaming an incomplete package leaves it offline in Avid — check for missing "
              "files before processing.");
    EXPECT_EQ(d.texts_of("essence-gap-name"), (std::vector<std::string>{"A000", "A009"}));
    EXPECT_EQ(d.texts_of("essence-gap-detail"),
              (std::vector<std::string>{"HiRes — 2 of 5 essences missing",
                                        "LoRes — 1 of 2 essences missing"}));
    // Each gap row is keyed by its name and resolution joined with a dash.
    ASSERT_NE(d.rt.by_key("A009-LoRes"), nullptr);
    EXPECT_EQ(d.text_of("modal-note"), note(2));

    d.rt.click(d.rt.by_text("OK"));
    EXPECT_EQ(d.texts_of("essence-gap-name"), std::vector<std::string>{"A001"});
    EXPECT_EQ(d.text_of("modal-note"), note(1));
    d.rt.click(d.rt.by_text("OK"));
    EXPECT_EQ(d.texts_of("essence-gap-name"), std::vector<std::string>{"A002"});
    // With the queue empty, the note element is absent rather than reading 0 more jobs.
    EXPECT_EQ(d.rt.by_class("modal-note"), nullptr);
    d.rt.click(d.rt.by_text("OK"));
    EXPECT_FALSE(d.shown());
}

TEST(EssenceDialogModal, AShownJobRemovedMeanwhileStaysOpenWithoutRows) {
    DialogHarness d(three_waiting(), EssenceDialogModal);
    std::erase_if(d.state.write()->jobs, [](const Job& j) { return j.id == 0; });
    // render() is needed here because the write came from the test, not from a click.
    d.render();
    EXPECT_TRUE(d.shown());
    EXPECT_TRUE(d.rt.all_by_class("essence-gap").empty());
    d.rt.click(d.rt.by_text("OK"));
    EXPECT_EQ(d.texts_of("essence-gap-name"), std::vector<std::string>{"A001"});
}

TEST(EssenceDialogModal, NothingWithoutAWarning) {
    DialogHarness d(AppState{}, EssenceDialogModal);
    EXPECT_FALSE(d.shown());
}

}  // namespace
}  // namespace vesk::essence_dialog
