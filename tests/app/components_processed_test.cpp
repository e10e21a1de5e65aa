// The Processed column: cards of processed jobs, progress, results and the Rollback button.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tests/app/components_harness.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;
using testing::clip;
using testing::texts;

// Builds a bare job with source "/m/card<id>", e.g. id 3 gives "/m/card3". It has no analysis, no
// report and no message.
Job job_in(std::uint64_t id, JobState st) {
    Job j;
    j.id = id;
    j.sources = {"/m/card" + std::to_string(id)};
    j.state = std::move(st);
    return j;
}

// Before any job exists, the column shows only the empty hint. Then six jobs are added, one per
// state, and only ids 3, 4 and 5 (Processing, Failed and RolledBack) get a Processed card.
TEST(ProcessedColumn, OnlyProcessedJobsHaveCards) {
    AppHarness h;
    EXPECT_EQ(texts(h.rt, "processed-empty"),
              std::vector<std::string>{"Nothing processed yet.\nAnalyse a job, then hit Process — "
                                       "progress and results land here."});
    h.edit([](AppState& s) {
        s.jobs.push_back(job_in(0, JobState::Analyzing(0, 0)));
        s.jobs.push_back(job_in(1, JobState::Ready()));
        s.jobs.push_back(job_in(2, JobState::RollbackFound()));
        s.jobs.push_back(job_in(3, JobState::Processing(1, 8)));
        s.jobs.push_back(job_in(4, JobState::Failed("IO error: disk full")));
        s.jobs.push_back(job_in(5, JobState::RolledBack()));
    });
    const ui::Node* column = h.rt.by_text("Processed");
    ASSERT_NE(column, nullptr);
    std::vector<std::string> keys;
    // Cards with the "selectable" class are skipped so that only the Processed column's cards are
    // kept. Their keys are the job ids as text.
    for (const auto* c : h.rt.all_by_class("job-card"))
        if (!c->has_class("selectable")) keys.push_back(*c->key);
    EXPECT_EQ(keys, (std::vector<std::string>{"3", "4", "5"}));
    EXPECT_TRUE(texts(h.rt, "processed-empty").empty());
    // The failed job: its text in a red banner, no results, no rollback line.
    const ui::Node* failed = nullptr;
    for (const auto* c : h.rt.all_by_class("job-card"))
        if (!c->has_class("selectable") && c->key == "4") failed = c;
    ASSERT_NE(failed, nullptr);
    // The failure text is expected at child index 2 of the card, so this check depends on the
    // card's child order.
    EXPECT_EQ(failed->children[2].text_content(), "IO error: disk full");
    EXPECT_EQ(*failed->children[2].attribute("class"), "banner red");
    // None of the jobs carries a report, so no rollback-path line is rendered at all.
    EXPECT_EQ(texts(h.rt, "rollback-path").size(), 0u);
}

TEST(ProcessedColumn, ProgressFillRoundsHalvesToEven) {
    struct Case {
        std::uint64_t done, total;
        const char* width;
    };
    // The fill width is done*100/total rounded half to even. 1/8 is 12.5 and gives 12, 3/8 is 37.5
    // and gives 38, and 1/3 is 33.3 and gives 33. A zero total gives 0%.
    const Case cases[] = {{1, 8, "width: 12%;"},
                          {3, 8, "width: 38%;"},
                          {0, 0, "width: 0%;"},
                          {8, 8, "width: 100%;"},
                          {1, 3, "width: 33%;"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        AppHarness h;
        h.edit([&](AppState& s) {
            s.jobs.push_back(job_in(0, JobState::Processing(c.done, c.total)));
        });
        EXPECT_EQ(*h.rt.by_class("progress-fill")->attribute("style"), c.width);
        // The "done / total files" label is checked alongside the width, including "0 / 0 files".
        EXPECT_NE(h.rt.by_text(fmt::format("{} / {} files", c.done, c.total)), nullptr);
    }
}

// The report has 120 successes, 3 failures and one verification line. Only the first 50 successes
// get an "ok" row, every failure gets an "err" row, and the summary still counts all 120.
TEST(ProcessedColumn, ResultsShowFiftySuccessesAndEveryFailure) {
    AppHarness h;
    h.edit([](AppState& s) {
        Job j = job_in(0, JobState::Done());
        pipeline::ExecutionReport r;
        r.rollback_path = "/m/card0/rollback.vesk";
        r.operation = "move";
        for (int i = 0; i < 120; ++i)
            r.succeeded.emplace_back(fmt::format("/m/card0/old{}.mxf", i),
                                     fmt::format("/m/card0/new{}.mxf", i));
        for (int i = 0; i < 3; ++i)
            r.failed.emplace_back(fmt::format("/m/card0/bad{}.mxf", i), "target exists");
        r.verification = {"missing target: /m/card0/new7.mxf"};
        j.report = r;
        s.jobs.push_back(j);
    });
    EXPECT_EQ(h.rt.all_by_class("ok").size(), 50u);
    EXPECT_EQ(h.rt.all_by_class("err").size(), 3u);
    EXPECT_NE(h.rt.by_text("120 succeeded · 3 failed"), nullptr);
    // A success row shows bare file names, while a failure row shows the full path and the reason.
    // Row 50 is the first failure because the 50 success rows come before it.
    EXPECT_EQ(h.rt.all_by_class("result-row")[0]->children[1].text_content(),
              "old0.mxf → new0.mxf");
    EXPECT_EQ(h.rt.all_by_class("result-row")[50]->children[1].text_content(),
              "/m/card0/bad0.mxf: target exists");
    EXPECT_NE(h.rt.by_text("Verification discrepancies"), nullptr);
    EXPECT_EQ(texts(h.rt, "rollback-path"),
              std::vector<std::string>{"Rollback file: /m/card0/rollback.vesk"});
    // A report that carries a rollback path shows both the path line and the Rollback button.
    EXPECT_NE(h.rt.by_text("Rollback"), nullptr);
}

TEST(ProcessedColumn, CardsCollapseAndExpand) {
    AppHarness h;
    h.edit([](AppState& s) { s.jobs.push_back(job_in(0, JobState::Processing(1, 2))); });
    // The History section's toggle comes first; the card's is the last.
    auto card_toggle = [&] { return h.rt.all_by_class("collapse-toggle").back(); };
    const ui::Node* toggle = card_toggle();
    EXPECT_EQ(*toggle->attribute("title"), "Collapse");
    EXPECT_EQ(toggle->text_content(), "▾");
    // Collapsing removes the progress track from the tree rather than only hiding it, and the
    // arrow turns from ▾ to ▸. A second click brings the track back.
    h.rt.click(toggle);
    EXPECT_EQ(h.rt.by_class("progress-track"), nullptr);
    EXPECT_EQ(card_toggle()->text_content(), "▸");
    h.rt.click(card_toggle());
    EXPECT_NE(h.rt.by_class("progress-track"), nullptr);
}

TEST(ProcessedColumn, RollbackIsBusyUntilItsResultAndRestoresTheNames) {
    AppHarness h;
    // This is a full cycle on real files: the folder is dropped, analysed and processed, which
    // moves the clip off its name, and then rolled back.
    clip(h.dir, "card/C0001_V01.0a0b0c0d.mxf", "SHOW_A_240115_10h20m30s-01");
    h.rt.drop(h.rt.by_class("dropzone"), {h.dir / "card"});
    // The drop selects the job it creates, so the new job's id is read from selected_job.
    std::uint64_t id = *h.state().read().selected_job;
    ASSERT_TRUE(h.settle([&] { return h.job(id).state.is(JobState::Kind::Ready); }));
    h.rt.click(h.rt.by_text("Process"));
    // settle waits for the worker threads and applies their events, so the file check after it
    // sees the finished move.
    ASSERT_TRUE(h.settle([&] { return h.job(id).state.is(JobState::Kind::Done); }));
    EXPECT_FALSE(fs::exists(h.dir / "card/C0001_V01.0a0b0c0d.mxf"));

    const ui::Node* button = h.rt.by_text("Rollback");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->disabled);
    h.rt.click(button);
    // Until the result arrives the button is disabled, so a second click starts nothing.
    ASSERT_TRUE(h.rt.by_text("Rollback")->disabled);
    // click reports false on the disabled button.
    EXPECT_FALSE(h.rt.click(h.rt.by_text("Rollback")));
    ASSERT_TRUE(h.settle([&] { return h.job(id).state.is(JobState::Kind::RolledBack); }));
    EXPECT_TRUE(fs::exists(h.dir / "card/C0001_V01.0a0b0c0d.mxf"));
    // Once the rollback result is in, the button is gone and the card shows the restore counts.
    // The last chip reads "Rolled back".
    EXPECT_EQ(h.rt.by_text("Rollback"), nullptr);
    EXPECT_NE(h.rt.by_text("Rollback complete: 1 restored, 0 failed"), nullptr);
    EXPECT_EQ(texts(h.rt, "chip").back(), "Rolled back");
}

}  // namespace
}  // namespace vesk
