/*
 * Exercises planning and running of file operations against real temporary folders. build_plan
 * turns file groups into targets, check_conflicts reports taken or repeated targets,
 * execute_file_operation copies or moves one file, and execute_plan runs a whole plan while
 * keeping a journal, rollback.vesk in a given folder, that the rollback functions read back and
 * undo. The helpers item and names_in build plan items and list folders; the ExecutePlan fixture
 * records progress calls and can mount a FUSE share, throttled or stalled by signal, to test how
 * journal saves interleave with copies.
 */
#include "engine/pipeline/plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_ops.hpp"
#include "engine/rollback.hpp"
#include "engine/write_pace.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/media_file.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/unprivileged.hpp"

namespace vesk::pipeline {
namespace {

namespace fs = std::filesystem;
using rollback::EntryStatus;
using vesk::testing::media_file;
using vesk::testing::read_file;
using vesk::testing::TempDir;

// Fills only the source path, its last component as file_name and the target; every other field of
// the file keeps its default.
PlanItem item(const fs::path& source, const fs::path& target) {
    PlanItem plan_item;
    plan_item.file.path = source;
    plan_item.file.file_name = source.filename().string();
    plan_item.target = target;
    return plan_item;
}

// Sorted so that comparisons do not depend on the order the directory yields its entries.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(BuildPlan, TargetsFollowGroupsFilesAndBaseFolder) {
    const auto engine = NamingEngine::create(NamingConfig{});
    ASSERT_TRUE(engine.ok());
    const MxfFile v1 = media_file("/card1/x.mxf", "SHOW_A", false, 1);
    const MxfFile a1 = media_file("/card1/sub/y.mxf", "SHOW_A", true, 2);
    const MxfFile v2 = media_file("/card2/z.mxf", "SHOW_B", false, 1);
    // The expected names join the group name, V or A from the third media_file argument and the
    // fourth as two digits: SHOW_A with true and 2 gives SHOW_A_A02.
    const std::vector<FileGroup> groups{{"SHOW_A", {v1, a1}, Resolution::HiRes},
                                        {"SHOW_B", {v2}, Resolution::LoRes}};
    const std::optional<fs::path> none;
    const struct {
        const char* name;
        std::optional<fs::path> destination;
        bool in_place;
        std::vector<fs::path> targets;
    } cases[] = {
        {"in place",
         none,
         true,
         {"/card1/SHOW_A_V01.mxf", "/card1/sub/SHOW_A_A02.mxf", "/card2/SHOW_B_V01.mxf"}},
        {"in place wins over a destination",
         fs::path("/dest"),
         true,
         {"/card1/SHOW_A_V01.mxf", "/card1/sub/SHOW_A_A02.mxf", "/card2/SHOW_B_V01.mxf"}},
        {"destination",
         fs::path("/dest"),
         false,
         {"/dest/SHOW_A_V01.mxf", "/dest/SHOW_A_A02.mxf", "/dest/SHOW_B_V01.mxf"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With in_place the destination is ignored and each target stays beside its source, so sub
        // keeps its file; with a destination every target lands directly in it, dropping the
        // subfolder.
        auto plan = build_plan(groups, *engine, c.destination, c.in_place);
        ASSERT_TRUE(plan.ok()) << plan.error().display();
        ASSERT_EQ(plan->size(), c.targets.size());
        // Plan items follow the groups in order and the files in order within each group.
        const MxfFile* files[] = {&v1, &a1, &v2};
        for (std::size_t i = 0; i < plan->size(); ++i) {
            EXPECT_EQ((*plan)[i].file, *files[i]);
            EXPECT_EQ((*plan)[i].target, c.targets[i]);
        }
    }
}

TEST(BuildPlan, FirstErrorEndsThePlan) {
    const auto engine = NamingEngine::create(NamingConfig{});
    NamingConfig no_pattern;
    no_pattern.mode = "variables";
    // Variables mode without a pattern, so naming itself fails even when a destination is given.
    const auto variables = NamingEngine::create(no_pattern);
    ASSERT_TRUE(engine.ok() && variables.ok());
    const std::vector<FileGroup> groups{
        {"SHOW_A", {media_file("/card/x.mxf", "SHOW_A", false, 1)}, Resolution::HiRes}};
    // A bare relative name has no parent folder, so in place there is nowhere to put the target.
    const std::vector<FileGroup> bare{
        {"SHOW_A", {media_file("x.mxf", "SHOW_A", false, 1)}, Resolution::HiRes}};
    const struct {
        const char* name;
        // Each plan is built while the array is initialised; all three causes display under the
        // same Invalid naming pattern prefix.
        Result<std::vector<PlanItem>> plan;
        const char* display;
    } cases[] = {
        {"no destination", build_plan(groups, *engine, std::nullopt, false),
         "Invalid naming pattern: Destination required unless in-place"},
        {"no parent folder", build_plan(bare, *engine, std::nullopt, true),
         "Invalid naming pattern: No parent folder for x.mxf"},
        {"naming failure", build_plan(groups, *variables, fs::path("/dest"), false),
         "Invalid naming pattern: Pattern required for variables mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.plan.ok());
        EXPECT_EQ(c.plan.error().display(), c.display);
    }
    // No groups, no plan, and no destination needed.
    auto empty = build_plan({}, *variables, std::nullopt, false);
    // The engine here fails on any file, so success also shows naming is never attempted when
    // there are no groups.
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
}

// Texts come in plan order. A target that is the item's own source is no conflict, even written
// with ./; duplicates are matched without resolving .., so sub/.. stays distinct, and letter case
// keeps NEW.mxf apart from new.mxf. Only the second holder of a shared target is reported.
TEST(CheckConflicts, ReportsTakenAndDuplicateTargets) {
    TempDir dir;
    const fs::path a = dir.write("a.mxf", "a");
    const fs::path b = dir.write("b.mxf", "b");
    const fs::path free_target = dir / "new.mxf";
    const std::string taken = "target exists: " + b.string();
    const std::string dup = "duplicate target: " + free_target.string();
    const struct {
        const char* name;
        std::vector<PlanItem> items;
        std::vector<std::string> conflicts;
    } cases[] = {
        {"empty plan", {}, {}},
        {"free targets", {item(a, free_target), item(b, dir / "other.mxf")}, {}},
        {"unchanged name in place", {item(a, a)}, {}},
        {"own source spelled otherwise", {item(a, dir / "." / "a.mxf")}, {}},
        {"target is another file", {item(a, b)}, {taken}},
        {"second of a shared target", {item(a, free_target), item(b, free_target)}, {dup}},
        {"shared target written differently",
         {item(a, free_target), item(b, dir / "sub" / ".." / "new.mxf")},
         {}},
        {"both texts for one item",
         {item(a, b), item(a, b)},
         {taken, taken, "duplicate target: " + b.string()}},
        {"letter case makes targets distinct",
         {item(a, free_target), item(b, dir / "NEW.mxf")},
         {}},
    };
    // When one item's target is both taken and repeated, its taken text comes before its duplicate
    // text: item(a, b) twice gives taken, taken, duplicate.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_conflicts(c.items), c.conflicts);
    }
}

TEST(ExecuteFileOperation, CopyAndMove) {
    TempDir dir;
    // Over 300 kB with a distinct tail, so a copy cut short or padded would not compare equal.
    const fs::path src = dir.write("src.mxf", std::string(300000, 'x') + "end");
    ASSERT_TRUE(execute_file_operation(src, dir / "copy.mxf", "copy").ok());
    EXPECT_EQ(read_file(dir / "copy.mxf"), read_file(src));

    ASSERT_TRUE(execute_file_operation(src, dir / "moved.mxf", "move").ok());
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(dir / "moved.mxf"), read_file(dir / "copy.mxf"));

    // Operation names are matched exactly, so Move is refused and the error quotes it as given.
    auto bad = execute_file_operation(dir / "moved.mxf", dir / "x", "Move");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display(), "Invalid operation: Move");
}

// A copy of several parts, each one call to storage, arrives whole.
TEST(ExecuteFileOperation, ACopyOfSeveralPartsArrivesWhole) {
    TempDir dir;
    // One byte past a multiple of the minimum part size, with that byte set to e, so the copy ends
    // in a one-byte part whose loss the comparison would catch.
    std::string bytes(48 * write_pace::kMinPart + 1, 'x');
    bytes.back() = 'e';
    const fs::path src = dir.write("src.mxf", bytes);
    ASSERT_TRUE(execute_file_operation(src, dir / "copy.mxf", "copy").ok());
    EXPECT_EQ(read_file(dir / "copy.mxf"), bytes);
    EXPECT_EQ(read_file(src), bytes);
}

TEST(ExecuteFileOperation, NeverReplacesAnExistingTarget) {
    TempDir dir;
    const fs::path src = dir.write("src.mxf", "source");
    const fs::path taken = dir.write("taken.mxf", "someone's file");
    fs::create_directory(dir / "folder");
    for (const char* operation : {"copy", "move"}) {
        // A regular file and a folder are both refused as targets with EEXIST, for copy and move
        // alike.
        for (const fs::path& target : {taken, dir / "folder"}) {
            SCOPED_TRACE(std::string(operation) + " onto " + target.string());
            auto result = execute_file_operation(src, target, operation);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().display(), "File exists (os error 17)");
        }
    }
    EXPECT_EQ(read_file(src), "source");
    EXPECT_EQ(read_file(taken), "someone's file");
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    // The listing also shows no leftover file besides the three that were there.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "src.mxf", "taken.mxf"}));
}

TEST(ExecuteFileOperation, CopyToTheLongestNameTheFileSystemTakes) {
    TempDir dir;
    const fs::path src = dir.write("src.mxf", "source");
    // 251 letters plus .mxf make 255 bytes, the name limit of common Linux file systems; the
    // listing then shows the copy under exactly that name and nothing else.
    const std::string longest = std::string(251, 'n') + ".mxf";
    ASSERT_TRUE(execute_file_operation(src, dir / longest, "copy").ok());
    EXPECT_EQ(read_file(dir / longest), "source");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{longest, "src.mxf"}));
}

TEST(ExecuteFileOperation, CopyOntoItselfLeavesTheFileIntact) {
    TempDir dir;
    const fs::path src = dir.write("src.mxf", "only copy");
    // The target is the source itself, once as given and once through ./; both count as success
    // and keep the only copy.
    for (const fs::path& target : {src, dir / "." / "src.mxf"}) {
        EXPECT_TRUE(execute_file_operation(src, target, "copy").ok());
        EXPECT_EQ(read_file(src), "only copy");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"src.mxf"});
}

TEST(ExecuteFileOperation, FailuresCarryTheSystemTextAndLeaveNothing) {
    TempDir dir;
    const fs::path src = dir.write("src.mxf", "source");
    const struct {
        const char* operation;
        fs::path source;
        fs::path target;
        const char* text;
    } cases[] = {
        {"copy", dir / "missing.mxf", dir / "t.mxf", "No such file or directory (os error 2)"},
        {"move", dir / "missing.mxf", dir / "t.mxf", "No such file or directory (os error 2)"},
        {"copy", src, dir / "no" / "t.mxf", "No such file or directory (os error 2)"},
        {"move", src, dir / "no" / "t.mxf", "No such file or directory (os error 2)"},
        {"copy", dir.path(), dir / "t.mxf", "Is a directory (os error 21)"},
    };
    // Each display is the system's error text followed by the errno: 2 for a missing source or a
    // missing target folder, 21 when the source is a folder.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.string() + " " + c.operation);
        auto result = execute_file_operation(c.source, c.target, c.operation);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().display(), c.text);
    }
    // No partial target is left in the folder by any failed case.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"src.mxf"});
}

TEST(ExecuteFileOperation, ReadOnlyDestinationFailsCleanly) {
    // Root bypasses folder permissions, so the operations run as an unprivileged user.
    auto skipped = testing::run_unprivileged([] {
        TempDir dir;
        const fs::path src = dir.write("src.mxf", "source");
        fs::create_directory(dir / "ro");
        // The owner may list and enter ro but not create anything in it.
        fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        for (const char* operation : {"copy", "move"}) {
            auto result = execute_file_operation(src, dir / "ro" / "t.mxf", operation);
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().display(), "Permission denied (os error 13)");
        }
        EXPECT_EQ(read_file(src), "source");
        EXPECT_TRUE(fs::is_empty(dir / "ro"));
    });
    // run_unprivileged hands back a reason when the switch to another user is not possible, and
    // the test is then skipped.
    if (skipped) GTEST_SKIP() << *skipped;
}

class ExecutePlan : public ::testing::Test {
  protected:
    TempDir dir;
    // Declared after dir, since members are initialised in declaration order and out is built from
    // it.
    fs::path out = dir / "out";
    std::vector<FileProgress> calls;
    // Captures this and appends every progress report to calls in the order received.
    ProgressCallback record = [this](const FileProgress& p) { calls.push_back(p); };

    void SetUp() override { fs::create_directory(out); }

    // A share served from `dir/disk` at `share` by the test server with `options` (its own); the
    // test is skipped where FUSE cannot mount.
    fs::path share = dir / "share";
    std::optional<testing::FuseMount> mount;
    // GTEST_SKIP here only returns from this helper, so each caller must check IsSkipped itself
    // before going on.
    void mount_share(const std::vector<std::string>& options) {
#ifndef VESK_SLOW_FS
        (void)options;
        GTEST_SKIP() << "built without libfuse3";
#else
        fs::create_directory(dir / "disk");
        // VESK_SLOW_FS names the server program; it serves dir/disk at share, and the caller's
        // options follow the fixed arguments.
        std::vector<std::string> args{VESK_SLOW_FS, (dir / "disk").string(), share.string(), "0",
                                      "rw"};
        args.insert(args.end(), options.begin(), options.end());
        mount.emplace(std::move(args), share);
        if (!mount->mounted()) GTEST_SKIP() << "FUSE cannot mount here";
#endif
    }
};

TEST_F(ExecutePlan, RejectsAnInvalidOperationBeforeTouchingAnything) {
    const fs::path src = dir.write("a.mxf", "a");
    // Matching is exact: empty, other letter case, another word and a trailing space are all
    // refused.
    for (const char* operation : {"", "Copy", "MOVE", "mv", "copy "}) {
        SCOPED_TRACE(operation);
        auto report = execute_plan({item(src, out / "b.mxf")}, operation, out, record);
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().display(),
                  std::string("Invalid naming pattern: Invalid operation: ") + operation +
                      " (expected copy or move)");
    }
    // Refusal comes before any file, journal or progress call, so out and calls both stay empty.
    EXPECT_TRUE(fs::is_empty(out));
    EXPECT_TRUE(calls.empty());
}

TEST_F(ExecutePlan, EmptyPlanJournalsAnEmptyRun) {
    auto report = execute_plan({}, "copy", out, record);
    ASSERT_TRUE(report.ok());
    // Even an empty plan saves a run, with no entries, into rollback.vesk in the journal folder.
    EXPECT_EQ(report->rollback_path, out / "rollback.vesk");
    EXPECT_EQ(report->operation, "copy");
    EXPECT_TRUE(report->succeeded.empty() && report->failed.empty() &&
                report->verification.empty());
    EXPECT_TRUE(calls.empty());
    auto history = rollback::load_history(out);
    ASSERT_EQ(history->runs.size(), 1u);
    EXPECT_TRUE(history->runs[0].entries.empty());
}

TEST_F(ExecutePlan, AFailedItemDoesNotStopTheRun) {
    const fs::path a = dir.write("a.mxf", "a");
    const fs::path c = dir.write("c.mxf", "c");
    const fs::path missing = dir / "b.mxf";
    std::vector<PlanItem> plan{item(a, out / "A.mxf"), item(missing, out / "B.mxf"),
                               item(c, out / "C.mxf")};
    auto report = execute_plan(plan, "move", out, record);
    ASSERT_TRUE(report.ok()) << report.error().display();

    const std::string text = "No such file or directory (os error 2)";
    using Pairs = std::vector<std::pair<fs::path, fs::path>>;
    // The missing middle source fails with ENOENT, yet the item after it still moves.
    EXPECT_EQ(report->succeeded, (Pairs{{a, out / "A.mxf"}, {c, out / "C.mxf"}}));
    EXPECT_EQ(report->failed, (std::vector<std::pair<fs::path, std::string>>{{missing, text}}));
    EXPECT_TRUE(report->verification.empty());
    // Each report carries source, target, the error text only on failure, the count done so far
    // and the plan size.
    EXPECT_EQ(calls, (std::vector<FileProgress>{{a, out / "A.mxf", std::nullopt, 1, 3},
                                                {missing, out / "B.mxf", text, 2, 3},
                                                {c, out / "C.mxf", std::nullopt, 3, 3}}));

    // The journal keeps every item in plan order, the failed one with its text.
    auto run = rollback::load_history(out)->runs.at(0);
    EXPECT_EQ(run.operation, "move");
    ASSERT_EQ(run.entries.size(), 3u);
    EXPECT_EQ(run.entries[0].status, EntryStatus::Done);
    EXPECT_EQ(run.entries[1].status, EntryStatus::Failed);
    EXPECT_EQ(run.entries[1].error, text);
    EXPECT_EQ(run.entries[2].status, EntryStatus::Done);

    // The journal undoes the run.
    auto undone = rollback::execute(report->rollback_path);
    ASSERT_TRUE(undone.ok());
    // Only the two Done entries are undone, moving a and c back to their sources.
    EXPECT_EQ(undone->size(), 2u);
    EXPECT_EQ(read_file(a), "a");
    EXPECT_EQ(read_file(c), "c");
}

TEST_F(ExecutePlan, CopyKeepsSourcesAndUndoDeletesOnlyTheCopies) {
    const fs::path a = dir.write("a.mxf", "aaa");
    const fs::path b = dir.write("b.mxf", "bbb");
    // An empty callback is accepted.
    auto report = execute_plan({item(a, out / "A.mxf"), item(b, out / "B.mxf")}, "copy", out, {});
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->succeeded.size(), 2u);
    EXPECT_EQ(read_file(out / "A.mxf"), "aaa");
    EXPECT_EQ(read_file(a), "aaa");

    auto undone = rollback::execute_from(out, 0);
    ASSERT_TRUE(undone.ok());
    EXPECT_EQ(undone->size(), 2u);
    // Undo removes only the copies; the journal itself stays in out.
    EXPECT_EQ(names_in(out), std::vector<std::string>{"rollback.vesk"});
    EXPECT_EQ(read_file(a), "aaa");
    EXPECT_EQ(read_file(b), "bbb");
}

TEST_F(ExecutePlan, ATargetThatAppearsAfterTheCheckIsRefused) {
    const fs::path a = dir.write("a.mxf", "mine");
    const fs::path b = dir.write("b.mxf", "mine too");
    const std::vector<PlanItem> plan{item(a, out / "A.mxf"), item(b, out / "B.mxf")};
    // The plan passes the check, then the targets appear before it runs, so only the refusal
    // inside the operation itself keeps them.
    ASSERT_TRUE(check_conflicts(plan).empty());
    dir.write("out/A.mxf", "arrived later");
    dir.write("out/B.mxf", "arrived later");

    for (const char* operation : {"copy", "move"}) {
        SCOPED_TRACE(operation);
        auto report = execute_plan(plan, operation, out, {});
        // The run still succeeds as a whole, with each item failed instead of replacing the files.
        ASSERT_TRUE(report.ok());
        EXPECT_TRUE(report->succeeded.empty());
        ASSERT_EQ(report->failed.size(), 2u);
        EXPECT_EQ(report->failed[0].second, "File exists (os error 17)");
    }
    EXPECT_EQ(read_file(out / "A.mxf"), "arrived later");
    EXPECT_EQ(read_file(a), "mine");
    // Undo must not take the strangers' files for ours.
    auto undone = rollback::execute_from(out, 0);
    ASSERT_TRUE(undone.ok());
    // No entry is Done, so undo does nothing at all.
    EXPECT_TRUE(undone->empty());
    EXPECT_EQ(read_file(out / "B.mxf"), "arrived later");
    EXPECT_EQ(read_file(b), "mine too");
}

TEST_F(ExecutePlan, MissingJournalFolderFailsBeforeAnyFileIsTouched) {
    const fs::path a = dir.write("a.mxf", "a");
    auto report =
        execute_plan({item(a, dir / "nowhere" / "A.mxf")}, "move", dir / "nowhere", record);
    ASSERT_FALSE(report.ok());
    // The journal folder is checked before the first item, so the error is Io, a stays put and no
    // progress is reported.
    EXPECT_EQ(report.error().kind(), Error::Kind::Io);
    EXPECT_EQ(read_file(a), "a");
    EXPECT_TRUE(calls.empty());
}

TEST_F(ExecutePlan, CopyOntoItselfIsReportedAndUndoneWithoutLosingTheFile) {
    const fs::path a = dir.write("out/a.mxf", "only");
    auto report = execute_plan({item(a, a)}, "copy", out, {});
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->succeeded.size(), 1u);
    // Copying a file onto itself adds no verification entry, and the undo that follows must not
    // delete it as a copy.
    EXPECT_TRUE(report->verification.empty());
    ASSERT_TRUE(rollback::execute_from(out, 0).ok());
    EXPECT_EQ(read_file(a), "only");
}

TEST_F(ExecutePlan, RepeatedPairKeepsAnOutcomePerEntry) {
    const fs::path a = dir.write("a.mxf", "a");
    const fs::path b = dir.write("b.mxf", "b");
    auto report = execute_plan(
        {item(a, out / "A.mxf"), item(b, out / "B.mxf"), item(a, out / "A.mxf")}, "move", out, {});
    ASSERT_TRUE(report.ok());
    // The third item repeats the first, and by then a has already moved, so only it fails.
    ASSERT_EQ(report->failed.size(), 1u);
    const auto entries = rollback::load_history(out)->runs.at(0).entries;
    // The repeat's failure must not hide the first move from the undo.
    EXPECT_EQ(entries[0].status, EntryStatus::Done);
    EXPECT_EQ(entries[1].status, EntryStatus::Done);
    // Outcomes are kept per position in the journal, not per source and target pair.
    EXPECT_EQ(entries[2].status, EntryStatus::Failed);
    EXPECT_TRUE(report->verification.empty());
    ASSERT_TRUE(rollback::execute_from(out, 0).ok());
    EXPECT_EQ(read_file(a), "a");
    EXPECT_EQ(read_file(b), "b");
}

TEST_F(ExecutePlan, LongRunsReachTheJournalBeforeTheEnd) {
    // The journal on disk is read back from inside the progress callback; each item takes 25 ms,
    // so a run of 100 items lasts 2.5 s and its outcomes must reach the disk about every second.
    std::vector<PlanItem> plan;
    for (int i = 0; i < 100; ++i)
        plan.push_back(item(dir.write("in/" + std::to_string(i), "x"), out / std::to_string(i)));
    std::size_t max_lag = 0;
    auto report = execute_plan(plan, "move", out, [&](const FileProgress& p) {
        auto history = rollback::load_history(out);
        ASSERT_TRUE(history.ok());
        const std::size_t on_disk = history->runs.back().count_status(EntryStatus::Done);
        // p.done counts items reported so far; at p.done 60 with 20 Done entries on disk the lag
        // is 40, inside the bound below.
        max_lag = std::max(max_lag, p.done - on_disk);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    });
    ASSERT_TRUE(report.ok());
    EXPECT_LE(max_lag, 45u);  // one second of items, and a few for a slow machine
    // The final save holds all 100 items.
    EXPECT_EQ(rollback::load_history(out)->runs.back().count_status(EntryStatus::Done), 100u);
}

TEST_F(ExecutePlan, RunsIntoOneFolderTakeTurns) {
    // Two runs into one journal folder from two threads: the second waits for the first to end,
    // and each keeps its own entries and outcomes.
    std::vector<PlanItem> first;
    std::vector<PlanItem> second;
    for (int i = 0; i < 50; ++i) {
        first.push_back(item(dir.write("a/" + std::to_string(i), "a" + std::to_string(i)),
                             out / ("a" + std::to_string(i))));
        second.push_back(item(dir.write("b/" + std::to_string(i), "b" + std::to_string(i)),
                              out / ("b" + std::to_string(i))));
    }
    std::mutex mutex;
    std::vector<std::string> order;  // which run reported, in time order
    std::thread other;
    auto report = execute_plan(first, "move", out, [&](const FileProgress& p) {
        {
            std::lock_guard lock(mutex);
            order.push_back("first");
        }
        // On the first report of the first run, the second run is started on another thread while
        // the first is still inside its callback.
        if (p.done == 1) {
            other = std::thread([&] {
                auto second_report = execute_plan(second, "move", out, [&](const FileProgress&) {
                    std::lock_guard lock(mutex);
                    order.push_back("second");
                });
                ASSERT_TRUE(second_report.ok());
                EXPECT_EQ(second_report->succeeded.size(), 50u);
            });
            // Time for the other run to start if nothing held it back.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    ASSERT_TRUE(report.ok());
    // Joined only after the first run has returned, since the thread was started from inside its
    // callback.
    other.join();
    ASSERT_EQ(order.size(), 100u);
    // Since the first run held the folder, its 50 reports all come before any of the second's.
    EXPECT_EQ(std::count(order.begin(), order.begin() + 50, "first"), 50);

    auto history = rollback::load_history(out);
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->runs.size(), 2u);
    // Runs appear in the order they started, each with its own 50 entries in plan order.
    for (std::size_t r = 0; r < 2; ++r) {
        const auto& items = r == 0 ? first : second;
        ASSERT_EQ(history->runs[r].entries.size(), 50u);
        for (std::size_t i = 0; i < 50; ++i) {
            EXPECT_EQ(history->runs[r].entries[i].original_path, items[i].file.path);
            EXPECT_EQ(history->runs[r].entries[i].status, EntryStatus::Done);
        }
    }
    auto undone = rollback::execute_from(out, 0);
    ASSERT_TRUE(undone.ok());
    // Undo from out reaches both runs and restores all 100 files.
    EXPECT_EQ(undone->size(), 100u);
    EXPECT_EQ(read_file(first[7].file.path), "a7");
    EXPECT_EQ(read_file(second[7].file.path), "b7");
}

TEST_F(ExecutePlan, AFileThatAlreadyHasItsNameSucceedsUntouched) {
    for (const char* operation : {"move", "copy"}) {
        SCOPED_TRACE(operation);
        const fs::path a = dir.write("out/A.mxf", "only");
        const fs::path b = dir.write("b.mxf", "b");
        // The first item's target is its own source and the second is an ordinary move or copy.
        auto report = execute_plan({item(a, a), item(b, out / "B.mxf")}, operation, out, record);
        ASSERT_TRUE(report.ok()) << report.error().display();
        EXPECT_TRUE(report->failed.empty());
        EXPECT_EQ(report->succeeded.size(), 2u);
        // The item already at its name counts as succeeded with no verification entry.
        EXPECT_TRUE(report->verification.empty());
        EXPECT_EQ(read_file(a), "only");
        EXPECT_EQ(read_file(out / "B.mxf"), "b");
        ASSERT_TRUE(rollback::execute_from(out, 0).ok());
        EXPECT_EQ(read_file(a), "only");  // undo leaves the file where it is
        EXPECT_EQ(read_file(b), "b");
        fs::remove(a);
        // Removing the file and the journal lets the next pass start from an empty out.
        fs::remove(out / "rollback.vesk");
    }
}

TEST_F(ExecutePlan, AJournalThatCannotBeSavedStopsTheRun) {
    // After the first item the journal's name is taken by a folder, and the item's report lasts
    // well over a second, so that a save falls due meanwhile: it fails, and no further file may
    // be touched.
    for (const bool lasting : {true, false}) {
        SCOPED_TRACE(lasting ? "save keeps failing" : "final save succeeds");
        TempDir media;
        const fs::path journal = media / "out";
        fs::create_directory(journal);
        std::vector<PlanItem> plan;
        for (const char* name : {"a", "b", "c"})
            plan.push_back(item(media.write(name, name), journal / name));
        std::vector<FileProgress> seen;
        auto report = execute_plan(plan, "move", journal, [&](const FileProgress& p) {
            seen.push_back(p);
            if (p.done == 1) {
                // A folder under the journal's name makes every later save fail.
                fs::remove(journal / "rollback.vesk");
                fs::create_directory(journal / "rollback.vesk");
                // Held for 1.5 s, longer than the about one second between saves, so a save falls
                // due during this report.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            }
            // Only in the second pass is the folder removed, so the final save can write the
            // journal again.
            if (p.done == 2 && !lasting) fs::remove(journal / "rollback.vesk");
        });
        EXPECT_EQ(read_file(journal / "a"), "a");
        EXPECT_EQ(read_file(media / "b"), "b");  // never touched
        EXPECT_EQ(read_file(media / "c"), "c");
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_FALSE(seen[0].error);
        // Items 2 and 3 still get a report each, both carrying the not-done text.
        for (std::size_t i : {1u, 2u}) {
            ASSERT_TRUE(seen[i].error);
            EXPECT_THAT(*seen[i].error,
                        ::testing::StartsWith("not done: the rollback file could not be saved"));
        }
        if (lasting) {
            // When the final save also fails, the run ends in an Io error instead of a report.
            ASSERT_FALSE(report.ok());
            EXPECT_EQ(report.error().kind(), Error::Kind::Io);
            continue;
        }
        ASSERT_TRUE(report.ok()) << report.error().display();
        EXPECT_EQ(report->succeeded.size(), 1u);
        ASSERT_EQ(report->failed.size(), 2u);
        // The failure text in the report is the one the progress call carried.
        EXPECT_EQ(report->failed[0].second, *seen[1].error);
        const auto entries = rollback::load_history(journal)->runs.at(0).entries;
        // The final save records the one moved item as Done and the rest as Planned.
        EXPECT_EQ(entries[0].status, EntryStatus::Done);
        EXPECT_EQ(entries[1].status, EntryStatus::Planned);  // not tried
        EXPECT_EQ(entries[2].status, EntryStatus::Planned);
    }
}

// Saves go on beside the copying. The journal's folder is on a share that stops answering once
// the run is journalled, while the media and the copies are on the local disk: every copy goes
// through while the saves that fall due wait for the share, and the journal gets them all once
// it answers.
TEST_F(ExecutePlan, ASaveThatWaitsForItsShareHoldsUpNoCopy) {
    mount_share({});
    // Stops here when the share could not be mounted.
    if (IsSkipped()) return;
    constexpr std::size_t kItems = 40;
    std::vector<PlanItem> plan;
    for (std::size_t i = 0; i < kItems; ++i)
        plan.push_back(item(dir.write("in/" + std::to_string(i), "media " + std::to_string(i)),
                            out / std::to_string(i)));

    // The share answers again once every item is through, or once the run has plainly been held
    // (its items take 1.6 s in all).
    std::mutex mutex;
    std::condition_variable through;
    bool all_through = false;
    std::atomic<bool> answered{false};
    std::size_t while_stopped = 0;
    std::thread answer;
    auto report = execute_plan(plan, "copy", share, [&](const FileProgress& p) {
        if (p.done == 1) {
            // SIGUSR1 at the first report stops the share answering; SIGUSR2 from the answering
            // thread lets it answer again.
            mount->signal(SIGUSR1);
            answer = std::thread([&] {
                std::unique_lock lock(mutex);
                // Up to 6 s, well over the 1.6 s that 40 items at 40 ms take; if copies were held
                // behind the stalled saves, the timeout would free the share first and
                // while_stopped would fall short of 40.
                through.wait_for(lock, std::chrono::seconds(6), [&] { return all_through; });
                answered = true;
                mount->signal(SIGUSR2);
            });
        }
        // Counts items reported while the share is stopped; all 40 must be, showing no copy waited
        // for a save.
        if (!answered) ++while_stopped;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));  // saves fall due meanwhile
        if (p.done == kItems) {
            std::lock_guard lock(mutex);
            all_through = true;
            through.notify_one();
        }
    });
    // Joined before the asserts so the share is answering again when the journal is read.
    if (answer.joinable()) answer.join();
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(while_stopped, kItems);
    EXPECT_EQ(report->succeeded.size(), kItems);
    auto history = rollback::load_history(share);
    ASSERT_TRUE(history.ok()) << history.error().display();
    // Once the share answers, the saves that waited bring all 40 Done entries to the journal.
    EXPECT_EQ(history->runs.at(0).count_status(EntryStatus::Done), kItems);
    EXPECT_EQ(read_file(out / "39"), "media 39");
}

// What a save records is never ahead of what is done. The copies go to a share at 4 MB/s, so a
// run is mostly copies under way, while the journal, on the local disk, is read again and again:
// every entry it says is Done has its whole copy at its target.
TEST_F(ExecutePlan, AJournalReadDuringARunSaysDoneOnlyOfCopiesAtTheirTargets) {
    // 4000000 bytes a second and 262144 bytes a copy make about 65 ms each, so a read of the
    // journal most often lands during a copy.
    mount_share({"rate=4000000"});
    if (IsSkipped()) return;
    constexpr std::size_t kItems = 40;
    constexpr std::size_t kBytes = 256 * 1024;  // about 65 ms a copy
    std::vector<PlanItem> plan;
    for (std::size_t i = 0; i < kItems; ++i)
        plan.push_back(item(dir.write("in/" + std::to_string(i),
                                      std::string(kBytes, static_cast<char>('a' + i % 26))),
                            share / std::to_string(i)));

    std::atomic<bool> over{false};
    std::vector<std::string> ahead;  // Done entries whose copy was not (whole) at its target
    std::set<std::size_t> done_counts;
    // Reads the journal in out over and over while the copies go to the share, recording every
    // Done entry whose target is missing or short.
    std::thread reader([&] {
        while (!over) {
            auto history = rollback::load_history(out);
            // Loops on until a load succeeds with at least one run saved.
            if (!history.ok() || history->runs.empty()) continue;
            const auto& entries = history->runs.back().entries;
            std::size_t done = 0;
            for (const auto& entry : entries) {
                if (entry.status != EntryStatus::Done) continue;
                ++done;
                std::error_code ec;
                // The error_code overload does not throw when the target is missing; ec is then
                // set.
                if (fs::file_size(entry.new_path, ec) != kBytes || ec)
                    ahead.push_back(entry.new_path);
            }
            done_counts.insert(done);
        }
    });
    auto report = execute_plan(plan, "copy", out, {});
    // ahead and done_counts are written only by the reader, and read here only after it is joined.
    over = true;
    reader.join();
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_EQ(report->succeeded.size(), kItems);
    EXPECT_THAT(ahead, ::testing::IsEmpty());
    // The reads saw the run part-way, not only before and after it.
    EXPECT_TRUE(std::any_of(done_counts.begin(), done_counts.end(), [&](std::size_t n) {
        return n > 0 && n < kItems;
    })) << ::testing::PrintToString(done_counts);
}

}  // namespace
}  // namespace vesk::pipeline
