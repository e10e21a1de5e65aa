// The project history: the runs journalled in a project's recorded folders, listed newest first
// and loaded on demand by the processed column's History section.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/memory.hpp"
#include "engine/rollback.hpp"
#include "tests/app/components_harness.hpp"
#include "tests/app/share_harness.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/proc_status.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// Which folders are read after the local ones: those on a network or FUSE file system, by the
// deepest mount of the kernel's table that holds their path.
TEST(HistoryReadOrder, FoldersThatMayNotAnswerAreToldByTheMountTable) {
    const auto mounts = worker::detail::parse_mounts(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / /mnt/nas rw shared:5 - nfs4 server:/export rw\n"
        "31 30 8:17 / /mnt/nas/local\\040disk rw - xfs /dev/sdb1 rw\n"
        "32 22 0:42 / /media/smb rw - cifs //srv/x rw\n"
        "33 22 0:43 / /home/u/remote rw - fuse.sshfs u@h: rw\n"
        "34 22 8:33 / /media/usb rw - fuseblk /dev/sdc1 rw\n"
        "35 22 0:45 / /tmp rw - tmpfs tmpfs rw\n"
        "36 35 0:46 / /tmp/share rw - fuse slow_fs rw\n"
        "37 22 0:47 / /srv/data rw - nfs server:/data rw\n"
        "38 37 8:49 / /srv/data rw - ext4 /dev/sdd1 rw\n"
        "not a line of the table\n");
    ASSERT_EQ(mounts.size(), 10u);
    EXPECT_EQ(mounts[2].point, "/mnt/nas/local disk");
    const std::pair<const char*, bool> cases[] = {
        {"/home/u/media", false},
        {"/mnt/nas/show", true},
        {"/mnt/nas", true},
        {"/mnt/nas2/show", false},
        {"/mnt/nas/local disk/card", false},
        {"/media/smb/a/../b", true},
        {"/media/smb/../usb", false},
        {"/home/u/remote/x", true},
        {"/media/usb/card", false},
        {"/tmp/x", false},
        {"/tmp/share/d1", true},
        // Mounted over: the later mount holds the path.
        {"/srv/data/x", false},
        {"relative/card", false},
    };
    for (const auto& [folder, may_not_answer] : cases)
        EXPECT_EQ(worker::detail::may_not_answer(folder, mounts), may_not_answer) << folder;
    EXPECT_FALSE(worker::detail::may_not_answer("/mnt/nas/x", {}));
}

// Folders are grouped by the deepest mount holding their path: nested mounts each hold their own,
// a mount over another hides it, and folders on no mount of their own are on the root's.
TEST(HistoryReadOrder, FoldersAreGroupedByTheDeepestMountHoldingThem) {
    const auto mounts = worker::detail::parse_mounts(
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 0:40 / /mnt/nas rw shared:5 - nfs4 server:/export rw\n"
        "31 30 8:17 / /mnt/nas/local rw - xfs /dev/sdb1 rw\n"
        "32 31 0:41 / /mnt/nas/local/deeper rw - cifs //srv/x rw\n"
        "37 22 0:47 / /srv/data rw - nfs server:/data rw\n"
        "38 37 8:49 / /srv/data rw - ext4 /dev/sdd1 rw\n");
    using worker::detail::Mount;
    using worker::detail::MountFolders;
    const std::vector<fs::path> folders = {
        "/mnt/nas/a",  "/home/u/card",         "/mnt/nas/local/b",
        "/mnt/nas/b",  "/mnt/nas2/c",          "/mnt/nas/a",
        "/srv/data/e", "relative/f",           "/mnt/nas/local/deeper/d",
        "/",           "/mnt/nas/local/deeper"};
    const std::vector<MountFolders> expected = {
        {{"/mnt/nas", true}, {"/mnt/nas/a", "/mnt/nas/b"}},
        {{"/", false}, {"/home/u/card", "/mnt/nas2/c", "/"}},
        {{"/mnt/nas/local", false}, {"/mnt/nas/local/b"}},
        {{"/srv/data", false}, {"/srv/data/e"}},
        {{"", false}, {"relative/f"}},
        {{"/mnt/nas/local/deeper", true}, {"/mnt/nas/local/deeper/d", "/mnt/nas/local/deeper"}},
    };
    EXPECT_EQ(worker::detail::group_by_mount(folders, mounts), expected);
    // Without a table every folder is taken as local, on one mount.
    EXPECT_EQ(worker::detail::group_by_mount({"/mnt/nas/a", "/srv/data/e"}, {}),
              (std::vector<MountFolders>{{{}, {"/mnt/nas/a", "/srv/data/e"}}}));
}

// A folder's History is kept in the history shown while that history reads the folder as the
// event's owner, whichever project asked for the read first: a read a reset found under way
// serves the history loaded after it.
TEST(HistoryEvent, StoredWhereTheHistoryShownReadsTheFolderAsItsOwner) {
    struct Case {
        std::optional<std::string> shown;  // the project whose history is being loaded
        storage::Owner owner;
        bool stored;
    };
    const Case cases[] = {
        {"Show A", 7, true},
        {"_default", 7, true},
        {std::nullopt, 7, false},
        {"Show A", 8, false},
        // Named as not answering, it lists its runs once it answers.
        {"Show A", 9, true},
    };
    const ProcessedHistoryEntry entry{"/m", "2026-01-01T00:00:00Z", "copy", "Done", 1, 1, 0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown.value_or("(none)") + " " + std::to_string(c.owner));
        AppState s;
        s.current_project = c.shown;
        const std::optional<state::ProjectHistory> earlier =
            c.shown ? std::optional(state::ProjectHistory{
                          *c.shown, {}, {}, {{"/m", 7, false}, {"/n", 9, true}}, {"/m", "/n"}})
                    : std::nullopt;
        s.project_history = earlier;
        worker::apply_event(s, worker::History{{entry}, {"unreadable"}, c.owner});
        if (!c.stored) {
            EXPECT_EQ(s.project_history, earlier);
            continue;
        }
        auto expected = *earlier;
        std::erase_if(expected.loading, [&](const auto& l) { return l.owner == c.owner; });
        expected.entries = {entry};
        expected.problems = {"unreadable"};
        EXPECT_EQ(s.project_history, expected);
    }
}

struct Window : ::testing::Test {
    AppHarness h;
};

// The History section of the window `Base` holds as `h`.
template <class Base>
class HistoryOf : public Base {
  protected:
    using Base::h;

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
    // An undo of job 0 that ended.
    void undone() {
        h.edit([](AppState& s) {
            worker::apply_event(s, worker::RollbackDone{0, false, "Rollback complete", 0});
        });
    }
    void record(const std::string& project, const std::vector<fs::path>& folders) {
        for (const auto& folder : folders)
            ASSERT_TRUE(MemoryStore::open()->record_folder(project, folder));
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

// The History section on the real window: collapsed and idle at first, loading when opened under
// a named project, and each project sees only the runs recorded for it.
class HistorySection : public HistoryOf<Window> {};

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

// The History of projects with folders on a share that stops answering.
template <class Base>
class OnAShare : public HistoryOf<testing::ShareTest<Base>> {
  protected:
    using HistoryOf<testing::ShareTest<Base>>::h;
    using testing::ShareTest<Base>::disk;
    using testing::ShareTest<Base>::share;

    void SetUp() override { this->mount_share("0"); }

    // A folder on the share, with one run journalled at `when` beside the share.
    fs::path shared(const std::string& name, const std::string& when) {
        write_journal(disk / name, {run(when, "copy", {EntryStatus::Done})});
        return share / name;
    }
    fs::path local(const std::string& name, const std::string& when) {
        write_journal(h.dir / name, {run(when, "copy", {EntryStatus::Done})});
        return h.dir / name;
    }
    std::vector<std::string> named() {
        auto banners = texts(h.rt, "banner");
        std::sort(banners.begin(), banners.end());
        return banners;
    }
    static std::vector<std::string> not_answering(const std::vector<fs::path>& folders) {
        std::vector<std::string> out;
        for (const auto& folder : folders)
            out.push_back(fmt::format("The folder {} is not answering", folder.string()));
        std::sort(out.begin(), out.end());
        return out;
    }
};

class HistoryOnAShare : public OnAShare<::testing::Test> {};

// More folders that do not answer than readers run at once, and a local folder recorded last and
// last by path: its runs are listed before any reader could be taken as stuck, and every dead
// folder is named within 6 s.
TEST_F(HistoryOnAShare, NineDeadFoldersAreNamedAndTheLocalRunsListedFirst) {
    std::vector<fs::path> dead;
    for (int i = 1; i <= 9; ++i)
        dead.push_back(shared("d" + std::to_string(i), fmt::format("2026-05-0{}T00:00:00Z", i)));
    const fs::path near = local("zz-local", "2026-04-01T00:00:00Z");
    record("Show", dead);
    record("Show", {near});
    ASSERT_FALSE(HasFailure());
    switch_to("Show");
    stall();
    const auto opened = std::chrono::steady_clock::now();
    h.rt.click(toggle());
    EXPECT_TRUE(h.run_for(400ms, [&] { return meta().size() == 1; }));
    EXPECT_EQ(meta(), std::vector<std::string>{"2026-04-01T00:00:00Z · copy · 1 files"});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        6s - (std::chrono::steady_clock::now() - opened));
    EXPECT_TRUE(h.run_for(left, [&] { return named() == not_answering(dead); }))
        << ::testing::PrintToString(named());

    answer();
    settle();
    EXPECT_EQ(summary(), "10 runs");
    EXPECT_TRUE(named().empty());
}

// How a share goes: each of its calls answered after `delay_us`, for `slow_for` before it stops
// answering (none: it has stopped before the history opens); once it answers again, at once.
struct Dying {
    const char* name;
    const char* delay_us;
    std::chrono::milliseconds slow_for;
};

class HistoryReadersAtTheirCap : public OnAShare<::testing::TestWithParam<Dying>> {
  protected:
    void SetUp() override { this->mount_share(GetParam().delay_us, {"answered-delay=0"}); }
};

// More shares that do not answer than their readers' cap, each folder of the share taken as a
// share of its own: readers take the place of stuck ones up to the cap and no further, the shares
// past it are said to wait for a reader, never to be not answering, and a local folder loaded
// while they wait is read at once. A share slower than a reader's time to be taken as stuck, whose
// calls come back until it stops, changes none of it: shares are read in the order of their mounts.
// Every folder is listed once the shares answer.
TEST_P(HistoryReadersAtTheirCap, TheSharesPastItWaitInTheOrderOfTheirMountsSaidSo) {
    std::vector<fs::path> dead;
    std::vector<worker::detail::Mount> table = worker::detail::mounts();
    for (std::size_t i = 0; i < worker::kHistoryShareReaders + 4; ++i) {
        dead.push_back(shared(fmt::format("d{:02}", i), fmt::format("2026-05-01T00:{:02}:00Z", i)));
        table.push_back({dead.back(), true});
    }
    const fs::path near = local("near", "2026-04-01T00:00:00Z");
    const long threads = testing::proc_status("Threads");
    const auto slow_for = GetParam().slow_for;
    if (slow_for == 0ms) stall();
    // The history shown is the one these loads are for.
    const auto show = [&](const std::vector<fs::path>& folders) {
        auto loads = worker::detail::load_history_folders(h.sender(), folders, table);
        h.edit([&](AppState& s) {
            s.current_project = "Show";
            s.project_history = state::ProjectHistory{"Show", {}, {}, loads, folders};
        });
    };
    show(dead);
    h.rt.click(toggle());
    if (slow_for > 0ms) {
        h.run_for(slow_for, [] { return false; });
        stall();
    }
    // The cap, and the one thread looking for stuck readers while shares still wait.
    const auto at_cap = [] { return worker::live_threads() >= worker::kHistoryShareReaders; };
    EXPECT_TRUE(h.rt.pump_until(at_cap, 10s));
    EXPECT_LE(worker::live_threads(), worker::kHistoryShareReaders + 1);

    // The last four wait.
    const std::vector<fs::path> past(dead.end() - 4, dead.end());
    std::vector<std::string> waits;
    for (const auto& folder : past)
        waits.push_back(fmt::format(
            "Waiting to read {}: folders that do not answer hold every reader", folder.string()));
    const std::vector<fs::path> read(dead.begin(), dead.end() - 4);
    EXPECT_TRUE(h.run_for(
        8s, [&] { return texts(h.rt, "history-wait") == waits && named() == not_answering(read); }))
        << ::testing::PrintToString(texts(h.rt, "history-wait"))
        << ::testing::PrintToString(named());

    std::vector<fs::path> with_near = dead;
    with_near.push_back(near);
    show(with_near);
    EXPECT_TRUE(h.run_for(1s, [&] { return meta().size() == 1; }));
    EXPECT_EQ(meta(), std::vector<std::string>{"2026-04-01T00:00:00Z · copy · 1 files"});
    EXPECT_EQ(texts(h.rt, "history-wait"), waits);
    EXPECT_LE(worker::live_threads(), worker::kHistoryShareReaders + 1);
    const long most = threads + long{worker::kHistoryReadersHardCap} + 1;
    EXPECT_LE(testing::proc_status_at_most("Threads", most), most)
        << "threads the kernel still lists 10 s on";

    answer();
    settle();
    EXPECT_EQ(summary(), fmt::format("{} runs", with_near.size()));
    EXPECT_TRUE(texts(h.rt, "history-wait").empty());
    EXPECT_TRUE(named().empty());
}

INSTANTIATE_TEST_SUITE_P(Shares, HistoryReadersAtTheirCap,
                         ::testing::Values(Dying{"DeadFromTheStart", "0", 0ms},
                                           Dying{"SlowThenDead", "150000", 1000ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// A share that stops answering under many folders of a history holds nothing else: local
// folders, those of a share that answers and a project switched to are read at once, every folder
// on the dead share is named within 6 s, and the threads left are its one reader.
struct DeadShareRow {
    const char* name;
    int live;          // folders on a second share, which answers
    bool local;        // a local folder beside the dead ones
    bool switch_away;  // once they are named, a switch to a project with only a local folder
};

void PrintTo(const DeadShareRow& row, std::ostream* os) {
    *os << row.name;
}

class HistoryBesideADeadShare : public OnAShare<::testing::TestWithParam<DeadShareRow>> {};

TEST_P(HistoryBesideADeadShare, NothingElseWaitsOnIt) {
#ifdef VESK_SLOW_FS
    const DeadShareRow& row = GetParam();
    const fs::path disk2 = h.dir / "disk2", share2 = h.dir / "share2";
    fs::create_directories(disk2);
    testing::FuseMount live_share({VESK_SLOW_FS, disk2.string(), share2.string(), "0", "rw"},
                                  share2);
    ASSERT_TRUE(live_share.mounted());
    std::vector<fs::path> dead, live;
    for (int i = 0; i < 40; ++i)
        dead.push_back(shared(fmt::format("d{:02}", i), fmt::format("2026-05-01T00:{:02}:00Z", i)));
    for (int i = 0; i < row.live; ++i) {
        write_journal(
            disk2 / fmt::format("l{}", i),
            {run(fmt::format("2026-03-0{}T00:00:00Z", i + 1), "copy", {EntryStatus::Done})});
        live.push_back(share2 / fmt::format("l{}", i));
    }
    record("Show", dead);
    record("Show", live);
    if (row.local) record("Show", {local("near", "2026-04-01T00:00:00Z")});
    record("Local", {local("elsewhere", "2026-02-01T00:00:00Z")});
    ASSERT_FALSE(HasFailure());
    switch_to("Show");
    stall();
    const auto opened = std::chrono::steady_clock::now();
    h.rt.click(toggle());
    const std::size_t listed = live.size() + (row.local ? 1 : 0);
    EXPECT_TRUE(h.run_for(row.local && live.empty() ? 1s : 2s, [&] {
        return meta().size() == listed;
    })) << meta().size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        6s - (std::chrono::steady_clock::now() - opened));
    EXPECT_TRUE(h.run_for(left, [&] { return named() == not_answering(dead); }))
        << named().size() << " named";
    EXPECT_TRUE(h.rt.pump_until([] { return worker::live_threads() <= 1; }, 2s))
        << worker::live_threads() << " threads";

    std::size_t runs = dead.size() + listed;
    if (row.switch_away) {
        switch_to("Local");
        EXPECT_TRUE(h.run_for(2s, [&] { return meta().size() == 1; }));
        EXPECT_EQ(meta(), std::vector<std::string>{"2026-02-01T00:00:00Z · copy · 1 files"});
        runs = 1;
    }

    answer();
    settle();
    EXPECT_EQ(summary(), fmt::format("{} runs", runs));
    EXPECT_TRUE(named().empty());
#else
    GTEST_SKIP() << "built without FUSE";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HistoryBesideADeadShare,
    ::testing::Values(DeadShareRow{"FortyDeadFoldersAndALocalOne", 0, true, false},
                      DeadShareRow{"ASwitchToAProjectWithOnlyLocalFolders", 0, false, true},
                      DeadShareRow{"FoldersOnTwoSharesOneDead", 3, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Thirty rounds of a project switch and back, a finished run and an undo, while a folder of both
// projects does not answer: it is read once, each history shown names it at once, and the process
// keeps no thread but that one reader. Once it answers its runs are listed.
TEST_F(HistoryOnAShare, SwitchesRunsAndUndosReadADeadFolderOnce) {
    const fs::path dead = shared("dead", "2026-05-01T00:00:00Z");
    const fs::path show = local("show", "2026-04-01T00:00:00Z");
    const fs::path other = local("other", "2026-04-02T00:00:00Z");
    record("Show", {dead, show});
    record("Other", {dead, other});
    ASSERT_FALSE(HasFailure());
    switch_to("Show");
    h.rt.click(toggle());
    settle();
    const long threads = testing::proc_status("Threads");
    ASSERT_GT(threads, 0);

    stall();
    for (int i = 0; i < 30; ++i) {
        switch_to("Other");
        switch_to("Show");
        processed(show, "Show");
        undone();
    }
    // Once the local folders are read their readers end: the dead folder's is the one left.
    const auto dead_left = [&] {
        ASSERT_TRUE(h.rt.pump_until(
            [&] {
                const auto& loading = h.state().read().project_history->loading;
                return loading.size() == 1 && loading[0].folder == dead;
            },
            10s));
        h.rt.pump_until([] { return worker::live_threads() <= 1; }, 2s);
        EXPECT_EQ(worker::live_threads(), 1u);
    };
    dead_left();
    EXPECT_LE(testing::proc_status_at_most("Threads", threads + 1), threads + 1)
        << "threads the kernel still lists 10 s on";
    EXPECT_TRUE(h.run_for(4s, [&] { return named() == not_answering({dead}); }));
    // Named before the watch looks again: the read under way is out for long already.
    switch_to("Other");
    EXPECT_EQ(named(), not_answering({dead}));
    dead_left();

    answer();
    settle();
    EXPECT_EQ(meta().size(), 2u);
    switch_to("Show");
    settle();
    EXPECT_EQ(summary(), "2 runs");
    EXPECT_TRUE(named().empty());
}

}  // namespace
}  // namespace vesk
