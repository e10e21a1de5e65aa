// The project history: the runs journalled in a project's recorded folders, listed newest first
// and loaded on demand by the processed column's History section.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "engine/rollback.hpp"
#include "tests/app/components_harness.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using rollback::EntryStatus;
using state::ProcessedHistoryEntry;
using testing::AppHarness;
using testing::texts;

rollback::RollbackRecord run(std::string when, std::string operation,
                             std::vector<EntryStatus> statuses) {
    rollback::RollbackRecord r{std::move(when), std::move(operation), {}};
    for (std::size_t i = 0; i < statuses.size(); ++i)
        r.entries.push_back({fs::path("/m") / ("a" + std::to_string(i) + ".mxf"),
                             fs::path("/m") / ("b" + std::to_string(i) + ".mxf"), statuses[i],
                             std::nullopt});
    return r;
}

void write_journal(const fs::path& folder, std::vector<rollback::RollbackRecord> runs) {
    fs::create_directories(folder);
    ASSERT_TRUE(rollback::save_history(folder, rollback::RollbackHistory{std::move(runs)}));
}

TEST(BuildHistoryEntries, StatusAndCountsPerRunNewestFirstWithTiesInFolderOrder) {
    testing::TempDir dir;
    const fs::path a = dir / "A", b = dir / "B";
    using S = EntryStatus;
    write_journal(a, {run("2026-01-02T10:00:00Z", "copy", {S::Done, S::Done, S::Failed}),
                      run("2026-01-03T09:00:00Z", "move", {S::RolledBack, S::RolledBack}),
                      run("2026-01-01T00:00:00Z", "copy", {})});
    write_journal(b, {run("2026-01-02T10:00:00Z", "move", {S::Planned, S::Planned}),
                      run("2026-01-04T00:00:00Z", "copy", {S::Done, S::RolledBack})});

    const std::vector<ProcessedHistoryEntry> expected = {
        {b, "2026-01-04T00:00:00Z", "copy", "Done", 2, 1, 0},
        {a, "2026-01-03T09:00:00Z", "move", "RolledBack", 2, 0, 0},
        {a, "2026-01-02T10:00:00Z", "copy", "Failed", 3, 2, 1},
        {b, "2026-01-02T10:00:00Z", "move", "Done", 2, 0, 0},
        // A run without entries counts as rolled back.
        {a, "2026-01-01T00:00:00Z", "copy", "RolledBack", 0, 0, 0},
    };
    EXPECT_EQ(worker::build_history_entries({a, b}), expected);
}

// A damaged or hostile journal is reported and skips only its own folder; reading it never
// blocks or loads a huge file.
TEST(BuildHistoryEntries, UnreadableJournalsAreReportedAndSkipOnlyTheirFolder) {
    testing::TempDir dir;
    const fs::path good = dir / "good";
    write_journal(good, {run("2026-02-01T00:00:00Z", "copy", {EntryStatus::Done})});
    const fs::path garbage = dir / "garbage", fifo = dir / "fifo", huge = dir / "huge",
                   lying = dir / "lying";
    dir.write("garbage/rollback.vesk", "not json");
    dir.write("lying/rollback.vesk", R"({"runs": [{"created_utc": 7, "entries": "x"}]})");
    fs::create_directories(fifo);
    ASSERT_EQ(::mkfifo((fifo / "rollback.vesk").c_str(), 0600), 0);
    dir.write("huge/rollback.vesk", "");
    ASSERT_EQ(::truncate((huge / "rollback.vesk").c_str(), (std::int64_t{1} << 30) + 1), 0);

    std::vector<std::string> problems;
    auto entries = worker::build_history_entries(
        {garbage, fifo, dir / "missing", huge, good, lying}, &problems);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].folder, good);
    // A recorded folder that is gone (an unmounted volume) is said so as well.
    const fs::path bad[] = {garbage, fifo, dir / "missing", huge, lying};
    ASSERT_EQ(problems.size(), std::size(bad));
    for (std::size_t i = 0; i < std::size(bad); ++i) {
        SCOPED_TRACE(problems[i]);
        EXPECT_TRUE(
            problems[i].starts_with("Could not read the history in " + bad[i].string() + ": "));
    }
    EXPECT_TRUE(problems[0].find("JSON parsing error") != std::string::npos);
    EXPECT_EQ(worker::build_history_entries({garbage, good}), entries);
}

// A folder's History is kept only in the record of the project it was loaded for, while that
// folder is still being read there.
TEST(HistoryEvent, StoredOnlyForTheProjectAndFolderLoading) {
    struct Case {
        std::optional<std::string> shown;  // the project whose history is being loaded
        std::string event_project;
        storage::Owner owner;
        bool stored;
    };
    const Case cases[] = {
        {"Show A", "Show A", 7, true},        {"Show B", "Show A", 7, false},
        {std::nullopt, "_default", 7, false}, {"_default", "_default", 7, true},
        {"Show A", "Show A", 8, false},
    };
    const ProcessedHistoryEntry entry{"/m", "2026-01-01T00:00:00Z", "copy", "Done", 1, 1, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event_project + " under " + c.shown.value_or("(none)"));
        AppState s;
        s.current_project = c.shown;
        const std::optional<state::ProjectHistory> earlier =
            c.shown ? std::optional(state::ProjectHistory{
                          *c.shown, {}, {}, {{"/m", 7, false}, {"/n", 9, true}}, {"/m", "/n"}})
                    : std::nullopt;
        s.project_history = earlier;
        worker::apply_event(s, worker::History{c.event_project, {entry}, {"unreadable"}, c.owner});
        if (c.stored)
            EXPECT_EQ(
                s.project_history,
                (state::ProjectHistory{
                    c.event_project, {entry}, {"unreadable"}, {{"/n", 9, true}}, {"/m", "/n"}}));
        else
            EXPECT_EQ(s.project_history, earlier);
    }
}

// The History section on the real window: collapsed and idle at first, loading when opened under
// a named project, and each project sees only the runs recorded for it.
class HistorySection : public ::testing::Test {
  protected:
    AppHarness h;

    const ui::Node* toggle() {
        const ui::Node* header = h.rt.by_class("history-header");
        return header ? &header->children.back() : nullptr;
    }
    std::vector<std::string> list() { return texts(h.rt, "history-list"); }
    std::vector<std::string> meta() { return texts(h.rt, "history-entry-meta"); }
    std::string summary() { return h.rt.by_class("history-header")->children[1].text_content(); }
    void switch_to(const std::string& project) {
        h.edit([&](AppState& s) { worker::set_current_project(s, project); });
    }
    // A processing result of job 0 whose journal is in `folder`, accepted under `project`.
    void processed(const fs::path& folder, const std::string& project) {
        h.edit([&](AppState& s) {
            if (!s.job(0)) {
                Job job;
                job.sources = {folder};
                s.jobs.push_back(job);
            }
            s.job(0)->state = JobState::Processing(0, 0);
            s.job(0)->run_project = project;
            pipeline::ExecutionReport report;
            report.rollback_path = folder / rollback::kFileName;
            report.operation = "copy";
            worker::apply_event(s, worker::Processed{0, report});
        });
    }
    // Folders of the shown project's history still being read.
    bool loading() {
        const auto& history = h.state().read().project_history;
        return history && !history->loading.empty();
    }
    void settle() {
        ASSERT_TRUE(h.settle([&] { return !loading(); }));
    }
};

TEST_F(HistorySection, CollapsedOrUnderTheDefaultProjectNothingLoads) {
    ASSERT_NE(toggle(), nullptr);
    EXPECT_EQ(*toggle()->attribute("title"), "Expand");
    EXPECT_EQ(toggle()->text_content(), "▸");
    EXPECT_TRUE(list().empty());

    h.rt.click(toggle());
    EXPECT_EQ(*toggle()->attribute("title"), "Collapse");
    EXPECT_EQ(list(), std::vector<std::string>{"No processed runs for this project."});
    EXPECT_FALSE(loading());
    EXPECT_EQ(summary(), "");

    // Collapsed again, a named project starts no load either.
    h.rt.click(toggle());
    switch_to("Show A");
    EXPECT_FALSE(loading());
    EXPECT_EQ(worker::live_threads(), 0u);
}

TEST_F(HistorySection, EachProjectListsOnlyItsOwnRunsAndReloadsAfterARun) {
    const fs::path a = h.dir / "show-a", b = h.dir / "show-b";
    using S = EntryStatus;
    write_journal(a, {run("2026-03-01T08:00:00Z", "copy", {S::Done, S::Done, S::Done})});
    write_journal(b, {run("2026-03-02T08:00:00Z", "move", {S::Done, S::Failed})});

    switch_to("Show A");
    processed(a, "Show A");
    h.rt.click(toggle());
    // The flag and its line show until the history thread reports.
    EXPECT_TRUE(loading());
    EXPECT_EQ(list(), std::vector<std::string>{"Loading…"});
    settle();
    EXPECT_EQ(summary(), "1 runs");
    EXPECT_EQ(meta(), std::vector<std::string>{"2026-03-01T08:00:00Z · copy · 3 files"});
    const ui::Node* path = h.rt.by_class("history-entry-main")->children.data();
    EXPECT_EQ(path->text_content(), "show-a");
    EXPECT_EQ(*path->attribute("title"), a.string());
    EXPECT_EQ(*h.rt.by_class("history-entry-main")->children[1].attribute("class"), "chip done");

    // Another project: A's run is not its history.
    switch_to("Show B");
    settle();
    EXPECT_EQ(list(), std::vector<std::string>{"No processed runs for this project."});
    EXPECT_EQ(summary(), "0 runs");

    // A run processed under B drops the loaded history, which loads again with the run.
    processed(b, "Show B");
    settle();
    EXPECT_EQ(summary(), "1 runs");
    EXPECT_EQ(meta(), std::vector<std::string>{
                          "2026-03-02T08:00:00Z · move · 2 files · 1 succeeded · 1 failed"});
    EXPECT_EQ(*h.rt.by_class("history-entry-main")->children[1].attribute("class"), "chip failed");

    // Back to A: its own run only, and a second run there shows up after it is processed.
    switch_to("Show A");
    settle();
    EXPECT_EQ(meta(), std::vector<std::string>{"2026-03-01T08:00:00Z · copy · 3 files"});
    ASSERT_TRUE(rollback::append_run(a, {{"/m/x.mxf", "/m/y.mxf"}}, "move"));
    processed(a, "Show A");
    settle();
    EXPECT_EQ(summary(), "2 runs");
    EXPECT_EQ(meta().size(), 2u);
    EXPECT_EQ(meta()[1], "2026-03-01T08:00:00Z · copy · 3 files");
    EXPECT_EQ(MemoryStore::open().value().list_folders("Show B").value(), std::vector<fs::path>{b});
}

TEST_F(HistorySection, ADamagedJournalIsSaidSoNotShownAsNoRuns) {
    const fs::path good = h.dir / "good", bad = h.dir / "bad";
    write_journal(good, {run("2026-04-01T08:00:00Z", "copy", {EntryStatus::Done})});
    h.dir.write("bad/rollback.vesk", "{\"runs\": [");
    switch_to("Show A");
    processed(bad, "Show A");
    h.rt.click(toggle());
    settle();
    ASSERT_EQ(texts(h.rt, "amber").size(), 1u);
    const std::string problem = texts(h.rt, "amber")[0];
    EXPECT_TRUE(problem.starts_with("Could not read the history in " + bad.string() + ": JSON"))
        << problem;
    EXPECT_EQ(h.rt.by_text("No processed runs for this project."), nullptr);
    EXPECT_EQ(summary(), "0 runs");

    // The readable folder's runs are still listed beside it.
    processed(good, "Show A");
    settle();
    EXPECT_EQ(meta(), std::vector<std::string>{"2026-04-01T08:00:00Z · copy · 1 files"});
    EXPECT_EQ(texts(h.rt, "amber"), std::vector<std::string>{problem});
}

}  // namespace
}  // namespace vesk
