// Every path that calls storage for a job, or for a folder of the history, on a share that stops
// answering, and on shares that answer: quickly, slowly, through a write cache at 5 MB/s, over a
// 300 KB/s link, through a write cache whose rate falls 500x in the middle of a copy or a save,
// or reading a large history over a 300 KB/s link. The window says that the folder is not answering
// within 4 s of a call that does not come back, and never while the calls come back. Then each path
// on a share that stops at its first request, its second, and so on to its last: each stop is said.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "engine/pipeline/plan.hpp"
#include "engine/rollback.hpp"
#include "engine/storage_calls.hpp"
#include "tests/app/share_harness.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHarness;
using testing::clip;
using testing::texts;
using Kind = JobState::Kind;
using state::JobId;

constexpr std::string_view kNotAnswering = "The folder is not answering";

std::string reason(const ui::TestRuntime& rt) {
    const ui::Node* bar = rt.by_class("action-bar");
    if (!bar || bar->children.size() < 2) return "";
    return bar->children.front().text_content();
}

enum class Path {
    Lookup,
    Analysis,
    PlanCheck,
    Run,
    JournalSave,
    Rollback,
    UndoFromQuestion,
    History
};
enum class Share {
    StopsAnswering,
    Answers1ms,
    AnswersSlowly,
    WriteCache5MBs,
    Link300KBs,
    RateFalls500x,
    Reads300KBs
};

struct Row {
    Path path;
    Share share;
};

std::string name_of(Path p) {
    switch (p) {
        case Path::Lookup:
            return "Lookup";
        case Path::Analysis:
            return "Analysis";
        case Path::PlanCheck:
            return "PlanCheck";
        case Path::Run:
            return "Run";
        case Path::JournalSave:
            return "JournalSave";
        case Path::Rollback:
            return "Rollback";
        case Path::UndoFromQuestion:
            return "UndoFromQuestion";
        case Path::History:
            return "History";
    }
    return "";
}

std::string name_of(Share s) {
    switch (s) {
        case Share::StopsAnswering:
            return "StopsAnswering";
        case Share::Answers1ms:
            return "Answers1ms";
        case Share::AnswersSlowly:
            return "AnswersSlowly";
        case Share::WriteCache5MBs:
            return "WriteCache5MBs";
        case Share::Link300KBs:
            return "Link300KBs";
        case Share::RateFalls500x:
            return "RateFalls500x";
        case Share::Reads300KBs:
            return "Reads300KBs";
    }
    return "";
}

// A call's delay on the share. A share that stops answering answers slowly until then, so that
// the stop lands inside the journal's save.
std::string delay_us(Share s) {
    return s == Share::AnswersSlowly ? "30000" : s == Share::StopsAnswering ? "20000" : "1000";
}

// Where the rate falls in a file written past it, from 50 MB/s to 100 KB/s, and how much of a
// copy or a journal lies beyond: what the cache holds then takes 4 s to send, more than one call
// may take.
constexpr std::size_t kFallsAt = std::size_t{2} << 20;
constexpr std::size_t kAfterFall = 400'000;

// The kernel caches what is written to the share and sends it at 5 MB/s, as NFS and SMB clients
// cache for their servers; or every byte crosses a link of 300 KB/s each way; or the cache sends
// at 50 MB/s until the link falls to 100 KB/s; or reads alone cross a link of 300 KB/s.
std::vector<std::string> server_options(Share s) {
    switch (s) {
        case Share::WriteCache5MBs:
            return {"writeback", "write-rate=5000000"};
        case Share::Link300KBs:
            return {"rate=300000"};
        case Share::RateFalls500x:
            return {"writeback", "write-rate=50000000",
                    fmt::format("write-rate-from={}:100000", kFallsAt)};
        case Share::Reads300KBs:
            return {"read-rate=300000"};
        default:
            return {};
    }
}

// The size of the history in the card's folder: over the reads' link, more than the 1 MiB a
// read once took whole (3.5 s); where the rate falls, past the fall.
std::size_t history_bytes(Share s, Path p) {
    if (s == Share::Reads300KBs) return 1'200'000;
    if (s == Share::RateFalls500x && p == Path::JournalSave) return kFallsAt + kAfterFall;
    return 0;
}

// Bytes after the clip that a copy carries: more than 3 s of work for one call on the slow
// share, for the close of a copy into the write cache (what it holds is sent at the close), and
// for a part of 1 MiB over the link; none on a share that stops answering.
std::size_t run_padding(Share s) {
    switch (s) {
        case Share::StopsAnswering:
            return 0;
        case Share::WriteCache5MBs:
            return std::size_t{20} << 20;
        case Share::Link300KBs:
            return std::size_t{1} << 20;
        case Share::Reads300KBs:
            return std::size_t{512} << 10;
        default:
            return std::size_t{8} << 20;
    }
}

class SharePaths : public testing::ShareTest<::testing::TestWithParam<Row>> {
  protected:
    void SetUp() override {
        fs::create_directories(disk / "card");
        mount_share(delay_us(GetParam().share), server_options(GetParam().share));
    }

    bool stops() const { return GetParam().share == Share::StopsAnswering; }

    // A clip on the share's card; `padding` bytes after it make a copy of it take a while. Where
    // the rate falls, the copy goes past the fall.
    void card_clip(std::size_t padding = 0) {
        const fs::path file =
            clip(h.dir, "disk/card/C0001_V01.00000201.mxf", "SHOW_B_240115_10h20m30s-01");
        if (GetParam().share == Share::RateFalls500x && padding)
            padding = kFallsAt + kAfterFall - fs::file_size(file);
        if (padding) std::ofstream(file, std::ios::app) << std::string(padding, '\0');
    }
    // A run journalled in the card folder, so that a drop of it asks whether to roll back; of
    // `files` entries with long names (about 400 bytes of journal each).
    void card_history(std::size_t files = 1) {
        auto journal = rollback::Journal::open(disk / "card");
        ASSERT_TRUE(journal);
        rollback::PathPairs pairs;
        for (std::size_t i = 0; i < files; ++i) {
            const std::string name = files == 1 ? "a" : std::string(120, 'a') + std::to_string(i);
            pairs.emplace_back(share / "card" / (name + ".mxf"), share / "card" / (name + "b.mxf"));
        }
        ASSERT_TRUE(journal->append_run(pairs, "move"));
    }
    // A history of the row's size in the card's folder, if it has one: a run of as many entries
    // as make it up.
    void sized_history() {
        const std::size_t bytes = history_bytes(GetParam().share, GetParam().path);
        if (bytes == 0) return;
        card_history(1000);
        const fs::path file = disk / "card" / rollback::kFileName;
        const std::size_t entries = bytes * 1000 / fs::file_size(file) + 1;
        fs::remove(file);
        card_history(entries);
        ASSERT_GE(fs::file_size(file), bytes);
    }
    JobId drop_card() {
        h.rt.drop(h.rt.by_class("dropzone"), {share / "card"});
        return *h.state().read().selected_job;
    }
    // Dropped and ready to run; a card with a history is asked about first, and goes on.
    JobId ready_card() {
        const JobId id = drop_card();
        EXPECT_TRUE(h.settle([&] {
            return h.job(id).state.is(Kind::Ready) || h.job(id).state.is(Kind::RollbackFound);
        }));
        if (h.job(id).state.is(Kind::RollbackFound)) {
            h.rt.click(h.rt.by_text("Continue"));
            EXPECT_TRUE(h.settle([&] { return h.job(id).state.is(Kind::Ready); }));
        }
        h.edit([](AppState& s) { s.settings.mode = "variables"; });
        EXPECT_TRUE(h.settle([&] { return reason().empty(); })) << reason();
        return id;
    }
    std::string reason() {
        const ui::Node* bar = h.rt.by_class("action-bar");
        if (!bar || bar->children.size() < 2) return "";
        return bar->children.front().text_content();
    }
    bool said() {
        const auto messages = texts(h.rt, "job-message");
        const auto banners = texts(h.rt, "banner");
        return std::find(messages.begin(), messages.end(), kNotAnswering) != messages.end() ||
               std::any_of(banners.begin(), banners.end(),
                           [](const std::string& b) { return b.ends_with("is not answering"); });
    }
};

// Each row gets ready on the answering share, then takes its step; on a share that stops
// answering, it stops just before the step (the journal's save: once the run's last file is
// done).
TEST_P(SharePaths, NotAnsweringIsSaidWithin4sOfACallOutAndNeverWhileCallsComeBack) {
    std::function<void()> step;
    std::function<bool()> finished;
    std::optional<JobId> id;
    const fs::path local = h.dir / "local";
    switch (GetParam().path) {
        case Path::Lookup:
            card_clip();
            sized_history();
            card_history();
            step = [&] { id = drop_card(); };
            finished = [&] { return h.job(*id).state.is(Kind::RollbackFound); };
            break;
        case Path::Analysis:
            card_clip();
            sized_history();
            card_history();
            id = drop_card();
            ASSERT_TRUE(h.settle([&] { return h.job(*id).state.is(Kind::RollbackFound); }));
            step = [&] { h.rt.click(h.rt.by_text("Continue")); };
            finished = [&] { return h.job(*id).state.is(Kind::Ready); };
            break;
        case Path::PlanCheck:
            card_clip();
            sized_history();
            id = ready_card();
            step = [&] {
                const ui::Node* label = h.rt.by_text("Prefix");
                ASSERT_NE(label, nullptr);
                h.rt.input(&label->children.back(), "X");
            };
            finished = [&] { return reason().empty(); };
            break;
        case Path::Run:
            // A copy onto the share of a file of several parts.
            card_clip(run_padding(GetParam().share));
            sized_history();
            fs::create_directories(disk / "out");
            id = ready_card();
            h.edit([&](AppState& s) {
                s.settings.in_place = false;
                s.settings.operation = "copy";
                s.settings.output_folder = share / "out";
            });
            ASSERT_TRUE(h.settle([&] { return reason().empty(); })) << reason();
            step = [&] { h.rt.click(h.rt.by_text("Process")); };
            finished = [&] { return h.job(*id).state.is(Kind::Done); };
            break;
        case Path::JournalSave:
            // Clips of five cameras: the check after the save looks at each, so that the stop
            // lands in the save or the check.
            for (char camera = 'A'; camera < 'F'; ++camera)
                clip(h.dir, fmt::format("disk/card/C000{}_V01.00000201.mxf", camera),
                     fmt::format("SHOW_{}_240115_10h20m30s-01", camera));
            if (GetParam().share == Share::WriteCache5MBs) {
                // A journal of 18 MB: more than its sync could send in 3 s were it cached whole.
                // Reading it takes long under the sanitizers on a loaded machine: the waits for
                // the steps before the save are bounds only, as is the one for the save.
                constexpr auto kLong = std::chrono::seconds(90);
                card_history(45000);
                ASSERT_FALSE(HasFailure());
                id = drop_card();
                ASSERT_TRUE(
                    h.settle([&] { return h.job(*id).state.is(Kind::RollbackFound); }, kLong));
                h.rt.click(h.rt.by_text("Continue"));
                ASSERT_TRUE(h.settle([&] { return h.job(*id).state.is(Kind::Ready); }, kLong));
                h.edit([](AppState& s) { s.settings.mode = "variables"; });
                ASSERT_TRUE(h.settle([&] { return reason().empty(); }, kLong)) << reason();
            } else {
                sized_history();
                id = ready_card();
            }
            step = [&] {
                h.rt.click(h.rt.by_text("Process"));
                if (!stops()) return;
                // The last file is moved: the journal's save and the check after it are next.
                ASSERT_TRUE(h.rt.pump_until(
                    [&] { return h.job(*id).state == JobState::Processing(5, 5); }, 5s));
                stall();
            };
            finished = [&] { return h.job(*id).state.is(Kind::Done); };
            break;
        case Path::Rollback:
            card_clip();
            sized_history();
            id = ready_card();
            h.rt.click(h.rt.by_text("Process"));
            ASSERT_TRUE(h.settle([&] { return h.job(*id).state.is(Kind::Done); }));
            step = [&] { h.rt.click(h.rt.by_text("Rollback")); };
            finished = [&] { return h.job(*id).state.is(Kind::RolledBack); };
            break;
        case Path::UndoFromQuestion:
            card_clip();
            sized_history();
            card_history();
            id = drop_card();
            ASSERT_TRUE(h.settle([&] { return h.job(*id).state.is(Kind::RollbackFound); }));
            step = [&] { h.rt.click(h.rt.by_text("Roll Back")); };
            finished = [&] { return h.job(*id).state.is(Kind::Ready); };
            break;
        case Path::History: {
            for (const fs::path& folder : {local, share / "card"}) {
                fs::create_directories(folder);
                if (folder != local && history_bytes(GetParam().share, GetParam().path)) {
                    sized_history();
                } else {
                    auto journal = rollback::Journal::open(folder);
                    ASSERT_TRUE(journal);
                    ASSERT_TRUE(
                        journal->append_run({{folder / "a.mxf", folder / "b.mxf"}}, "move"));
                }
                ASSERT_TRUE(MemoryStore::open()->record_folder("Show", folder));
            }
            h.edit([](AppState& s) { worker::set_current_project(s, "Show"); });
            step = [&] {
                const ui::Node* header = h.rt.by_class("history-header");
                ASSERT_NE(header, nullptr);
                h.rt.click(&header->children.back());
            };
            finished = [&] {
                const auto& history = h.state().read().project_history;
                return history && history->loading.empty();
            };
            break;
        }
    }
    ASSERT_FALSE(HasFailure());

    if (stops()) {
        if (GetParam().path != Path::JournalSave) stall();
        step();
        ASSERT_FALSE(HasFailure());
        EXPECT_TRUE(h.run_for(4s, [&] { return said(); }))
            << "not said within 4 s; the job: " << (id ? h.job(*id).state.chip().label : "");
        if (GetParam().path == Path::History) {
            // The local folder's run is listed meanwhile, and the share's folder named.
            const auto& history = h.state().read().project_history;
            ASSERT_TRUE(history);
            ASSERT_EQ(history->entries.size(), 1u);
            EXPECT_EQ(history->entries[0].folder, local);
            EXPECT_EQ(texts(h.rt, "banner"),
                      std::vector<std::string>{fmt::format("The folder {} is not answering",
                                                           (share / "card").string())});
            // Another project, its folders local, lists its runs at once.
            ASSERT_TRUE(MemoryStore::open()->record_folder("Other", local));
            h.edit([](AppState& s) { worker::set_current_project(s, "Other"); });
            EXPECT_TRUE(
                h.rt.pump_until([&] { return texts(h.rt, "history-entry-meta").size() == 1; }));
            EXPECT_EQ(h.rt.by_text("Loading…"), nullptr);
            h.edit([](AppState& s) { worker::set_current_project(s, "Show"); });
        }
        // Answering again, the path ends and the message goes.
        answer();
        ASSERT_TRUE(h.settle(finished));
        h.run_for(1100ms);
        EXPECT_FALSE(said());
        return;
    }
    // What the card's history holds before the step, to be found whole after it.
    const auto before = rollback::load_history(disk / "card");
    step();
    ASSERT_FALSE(HasFailure());
    bool ever = false;
    // Only a bound on the wait: the 18 MB journal's saves at 5 MB/s take several times longer
    // under the sanitizers on a loaded machine, and the message must stay away all that while.
    EXPECT_TRUE(h.run_for(90s, [&] {
        ever = ever || said();
        return finished() && worker::live_threads() == 0;
    }));
    EXPECT_FALSE(ever);
    if (GetParam().path == Path::History) {
        EXPECT_EQ(h.state().read().project_history->entries.size(), 2u);
    }
    if (GetParam().path == Path::Run) {
        // The copy arrived whole.
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(disk / "out"))
            if (entry.path().extension() == ".mxf") copies.push_back(entry.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_TRUE(testing::read_file(copies[0]) ==
                    testing::read_file(disk / "card/C0001_V01.00000201.mxf"));
    }
    if (GetParam().path == Path::JournalSave) {
        auto history = rollback::load_history(disk / "card");
        ASSERT_TRUE(history);
        ASSERT_FALSE(history->runs.empty());
        EXPECT_EQ(history->runs.back().count_status(rollback::EntryStatus::Done), 5u);
        ASSERT_TRUE(before);
        history->runs.pop_back();
        EXPECT_TRUE(history->runs == before->runs);
    }
}

// ---- A share that fails a write with EIO ---------------------------------------------------

enum class Written { Copy, JournalSave };

void PrintTo(Written w, std::ostream* os) {
    *os << (w == Written::Copy ? "Copy" : "JournalSave");
}

// A run's copy onto a share, or the run's journal saved there (a long history, so that a save
// takes several writes), while the share fails its k-th write with EIO, for every k from the
// path's first write to its last; through the share's write cache, where the error comes back
// from a wait for what was written, and without it, where it comes back from the write. The run
// says the error, nothing is recorded as done, no copy is left under its name, the source and
// the earlier runs are as they were. A write that fails within a longer one may come back short
// and be written again: the run then goes through, every byte in its place.
class WriteFailsWithEio : public ::testing::TestWithParam<Written> {};

TEST_P(WriteFailsWithEio, TheRunSaysTheErrorAndRecordsNothingAsDone) {
#ifndef VESK_SLOW_FS
    GTEST_SKIP() << "built without FUSE";
#else
    const bool copy = GetParam() == Written::Copy;
    // Bytes that tell any part of them from another, so that a part missing or out of place
    // shows; more than one buffer of a copy.
    std::string media(std::size_t{3} << 20, '\0');
    for (std::size_t i = 0; i < media.size(); ++i)
        media[i] = static_cast<char>((i * 2654435761u) >> 13);
    rollback::RollbackHistory earlier;
    earlier.runs.push_back({"2024-01-15T10:20:30Z", "copy", {}});
    for (int i = 0; i < 400; ++i)
        earlier.runs.back().entries.push_back({"/card/" + std::string(120, 'a') + std::to_string(i),
                                               "/out/" + std::to_string(i),
                                               rollback::EntryStatus::Done, std::nullopt});

    // The run with the k-th write failing: whether it met it, nothing when the share could not
    // be mounted.
    const auto run_failing = [&](long k, bool cache) -> std::optional<bool> {
        testing::TempDir dir;
        const fs::path disk = dir / "disk", share = dir / "share", said = dir / "eio";
        const fs::path source = dir.write("card/C0001_V01.00000201.mxf", media);
        fs::create_directories(disk / "out");
        fs::create_directories(dir / "out");
        // The copy goes to the share and its journal stays local, or the other way round: every
        // write on the share is the path's.
        const fs::path journal_on_disk = copy ? dir / "out" : disk / "out";
        if (!copy) {
            EXPECT_TRUE(rollback::save_history(journal_on_disk, earlier));
        }
        const auto before = rollback::load_history(journal_on_disk);
        std::vector<std::string> args{
            VESK_SLOW_FS, disk.string(), share.string(),
            "0",          "rw",          fmt::format("eio-write={}:{}", k, said.string())};
        if (cache) args.push_back("writeback");
        std::optional<testing::FuseMount> mount;
        mount.emplace(std::move(args), share);
        if (!mount->mounted()) return std::nullopt;
        if (!before) {
            ADD_FAILURE() << before.error().display();
            return false;
        }

        const pipeline::PlanItem item{MxfFile{source, {}, {}, {}},
                                      (copy ? share : dir.path()) / "out/SHOW_A.mxf"};
        auto report =
            pipeline::execute_plan({item}, "copy", copy ? dir / "out" : share / "out", {});
        const bool failed = fs::exists(said);
        // Unmounted: what the server holds is what a user would find.
        mount.reset();
        const fs::path target = (copy ? disk : dir.path()) / "out/SHOW_A.mxf";
        EXPECT_TRUE(testing::read_file(source) == media) << "the source changed";
        auto history = rollback::load_history(journal_on_disk);
        EXPECT_TRUE(history) << history.error().display();
        if (!history) return false;
        // This run's records, if its journal was saved at all, follow the earlier ones unchanged.
        EXPECT_LE(history->runs.size(), before->runs.size() + 1);
        for (std::size_t r = 0; r < std::min(history->runs.size(), before->runs.size()); ++r)
            EXPECT_TRUE(history->runs[r] == before->runs[r]) << "an earlier run changed";
        const std::size_t done =
            history->runs.size() > before->runs.size()
                ? history->runs.back().count_status(rollback::EntryStatus::Done)
                : 0;
        // What the window shows: the item's failure in the run's report, or the run's own.
        const std::string shown = !report                  ? report.error().display()
                                  : report->failed.empty() ? std::string()
                                                           : report->failed[0].second;
        if (shown.empty()) {
            // Through, or written again after a short write: whole, and Done.
            EXPECT_TRUE(!failed || !cache) << "an error of the write cache went unsaid";
            EXPECT_TRUE(report && report->succeeded.size() == 1);
            EXPECT_TRUE(fs::exists(target) && testing::read_file(target) == media)
                << "a copy said to be done is not whole";
            EXPECT_EQ(done, 1u);
            return failed;
        }
        EXPECT_TRUE(failed) << shown;
        EXPECT_NE(shown.find("Input/output error"), std::string::npos) << shown;
        EXPECT_EQ(done, 0u);
        if (copy) {
            EXPECT_FALSE(fs::exists(target));
            EXPECT_TRUE(fs::is_empty(disk / "out")) << "a temporary copy was left";
        } else if (fs::exists(target)) {
            // The local copy was made before its journal's last save failed: it is whole.
            EXPECT_TRUE(testing::read_file(target) == media);
        }
        return true;
    };
    for (const bool cache : {true, false}) {
        constexpr long kMostWrites = 1000;
        long k = 1;
        for (; k <= kMostWrites; ++k) {
            SCOPED_TRACE(fmt::format("{}, EIO at write {}", cache ? "cached" : "uncached", k));
            const auto met = run_failing(k, cache);
            if (!met && k == 1 && cache) GTEST_SKIP() << "FUSE cannot mount here";
            ASSERT_TRUE(met) << "the share could not be mounted";
            if (HasFailure()) return;  // the first cell that fails tells the story
            if (!*met) break;
        }
        EXPECT_GT(k, 1) << "the path wrote nothing on the share";
        EXPECT_LE(k, kMostWrites) << "the path never ran out of writes";
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Paths, WriteFailsWithEio,
                         ::testing::Values(Written::Copy, Written::JournalSave),
                         [](const ::testing::TestParamInfo<Written>& info) {
                             return ::testing::PrintToString(info.param);
                         });

// Two runs copy into one local folder, the first from a share that stops answering while it
// holds the folder: the second, and an undo of an earlier run into that folder, wait for it and
// say so, are never said to be not answering, and the waiting run can be removed.
TEST(TwoRunsIntoOneFolder, TheSecondWaitsForTheFirstWhoseShareStopsAnswering) {
#ifndef VESK_SLOW_FS
    GTEST_SKIP() << "built without FUSE";
#else
    AppHarness h;
    const fs::path disk = h.dir / "disk", share = h.dir / "share", out = h.dir / "out";
    fs::create_directories(disk);
    fs::create_directories(out);
    testing::FuseMount mount({VESK_SLOW_FS, disk.string(), share.string(), "1000", "rw"}, share);
    if (!mount.mounted()) GTEST_SKIP() << "FUSE cannot mount here";
    clip(h.dir, "disk/card/C0001_V01.00000201.mxf", "SHOW_A_240115_10h20m30s-01");
    clip(h.dir, "local/C0001_V01.00000301.mxf", "SHOW_B_240115_10h20m30s-01");
    clip(h.dir, "earlier/C0001_V01.00000401.mxf", "SHOW_C_240115_10h20m30s-01");
    h.edit([&](AppState& s) {
        s.settings.mode = "variables";
        s.settings.in_place = false;
        s.settings.operation = "copy";
        s.settings.output_folder = out;
    });
    const auto ready = [&](const fs::path& folder) {
        h.rt.drop(h.rt.by_class("dropzone"), {folder});
        const JobId id = *h.state().read().selected_job;
        EXPECT_TRUE(h.settle([&] { return h.job(id).state.is(Kind::Ready); }));
        return id;
    };
    const auto process = [&](JobId id) {
        h.edit([&](AppState& s) { s.selected_job = id; });
        // Its plan's check in; the stalled run's thread stays meanwhile.
        ASSERT_TRUE(h.rt.pump_until([&] { return reason(h.rt).empty(); }, 5s)) << reason(h.rt);
        const ui::Node* button = h.rt.by_text("Process");
        ASSERT_FALSE(button->disabled);
        h.rt.click(button);
    };
    const auto messages = [&](JobId id) {
        const auto cards = h.rt.all_by_class("job-card");
        const auto& jobs = h.state().read().jobs;
        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (jobs[i].id == id) {
                std::vector<std::string> out;
                for (const ui::Node& child : cards[i]->children) {
                    const std::string* cls = child.attribute("class");
                    if (cls && *cls == "job-message") out.push_back(child.text_content());
                }
                return out;
            }
        return std::vector<std::string>{"no such job"};
    };
    const JobId earlier = ready(h.dir / "earlier");
    process(earlier);
    ASSERT_TRUE(h.settle([&] { return h.job(earlier).state.is(Kind::Done); }));
    const JobId first = ready(share / "card");
    const JobId second = ready(h.dir / "local");
    ASSERT_FALSE(::testing::Test::HasFailure());

    // The first run takes the folder (its run is journalled there), then its share stops
    // answering under its copy.
    mount.signal(SIGUSR1);
    process(first);
    ASSERT_TRUE(h.rt.pump_until([&] {
        auto history = rollback::load_history(out);
        return history && history->runs.size() == 2;
    }));
    const std::string waiting = "Waiting for the run into " + out.string();
    process(second);
    h.rt.click(h.rt.by_text("Rollback"));
    // However long they wait, their storage answers; the first's does not.
    bool said = false;
    EXPECT_TRUE(h.run_for(4s, [&] {
        said = said || h.job(second).storage_late() || h.job(earlier).storage_late();
        return h.job(first).storage_late();
    }));
    EXPECT_EQ(messages(second), std::vector<std::string>{waiting});
    EXPECT_EQ(messages(earlier), std::vector<std::string>{waiting});
    EXPECT_EQ(reason(h.rt), "waiting for the run into " + out.string());
    h.run_for(1s, [&] {
        said = said || h.job(second).storage_late() || h.job(earlier).storage_late();
        return false;
    });
    EXPECT_FALSE(said);
    EXPECT_EQ(messages(first), std::vector<std::string>{std::string(kNotAnswering)});

    // The waiting run goes, and copies nothing.
    const auto removes = h.rt.all_by_class("job-remove");
    ASSERT_EQ(removes.size(), 2u);  // the first run is under way: it has none
    h.rt.click(removes[1]);
    EXPECT_EQ(h.state().read().job(second), nullptr);

    // Answering again, the first run ends, then the undo.
    mount.signal(SIGUSR2);
    ASSERT_TRUE(h.settle([&] {
        return h.job(first).state.is(Kind::Done) && h.job(earlier).state.is(Kind::RolledBack);
    }));
    EXPECT_TRUE(messages(first).empty());
    EXPECT_TRUE(messages(earlier).empty());
    // The undo took back every run journalled there, the first's too; the removed run made none.
    auto history = rollback::load_history(out);
    ASSERT_TRUE(history);
    for (const auto& run : history->runs)
        for (const auto& entry : run.entries)
            EXPECT_EQ(fs::path(entry.original_path).parent_path().filename(),
                      &run == &history->runs.front() ? "earlier" : "card");
    for (const auto& entry : fs::directory_iterator(out))
        EXPECT_NE(entry.path().extension(), ".mxf") << entry.path();
#endif
}

std::vector<Row> rows() {
    std::vector<Row> out;
    for (Path p : {Path::Lookup, Path::Analysis, Path::PlanCheck, Path::Run, Path::JournalSave,
                   Path::Rollback, Path::UndoFromQuestion, Path::History})
        for (Share s :
             {Share::StopsAnswering, Share::Answers1ms, Share::AnswersSlowly, Share::WriteCache5MBs,
              Share::Link300KBs, Share::RateFalls500x, Share::Reads300KBs})
            out.push_back({p, s});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Table, SharePaths, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return name_of(info.param.path) + "_" + name_of(info.param.share);
                         });

// ---- The share stops at each request of a path in turn ------------------------------------

enum class Sweep { Run, JournalSave, JournalRead, Lookup, HistoryLoad, Undo, UndoFromQuestion };

std::string name_of(Sweep p) {
    switch (p) {
        case Sweep::Run:
            return "Run";
        case Sweep::JournalSave:
            return "JournalSave";
        case Sweep::JournalRead:
            return "JournalRead";
        case Sweep::Lookup:
            return "Lookup";
        case Sweep::HistoryLoad:
            return "HistoryLoad";
        case Sweep::Undo:
            return "Undo";
        case Sweep::UndoFromQuestion:
            return "UndoFromQuestion";
    }
    return "";
}

#ifdef VESK_SLOW_FS
// A run of `entries` (original, new path, status) journalled in `folder` on the disk.
void journal(const fs::path& folder, std::string_view operation,
             const std::vector<std::tuple<fs::path, fs::path, rollback::EntryStatus>>& entries) {
    rollback::RollbackHistory history;
    history.runs.push_back({"2024-01-15T10:20:30Z", std::string(operation), {}});
    for (const auto& [original, target, status] : entries)
        history.runs.back().entries.push_back(
            {original.native(), target.native(), status, std::nullopt});
    ASSERT_TRUE(rollback::save_history(folder, history));
}

// One path on a share of its own, which stops answering at its k-th request (never for 0), run
// on a thread that works for an owner of its own.
class StopCell {
    using Clock = storage::Clock;

  public:
    StopCell(Sweep path, long k) : path_(path), k_(k) {
        const fs::path disk = dir_ / "disk";
        const fs::path card = share_ / "card";
        fs::create_directories(disk / "out");
        clip(dir_, "disk/card/C0001_V01.00000201.mxf", "SHOW_A_240115_10h20m30s-01");
        using rollback::EntryStatus;
        switch (path) {
            case Sweep::Run:
                items_.push_back({MxfFile{card / "C0001_V01.00000201.mxf", {}, {}, {}},
                                  share_ / "out/SHOW_A.mxf"});
                break;
            case Sweep::Undo:
                // A copy made, and one made by a run that died before saying so.
                dir_.write("disk/card/c.mxf", "second");
                dir_.write("disk/out/b.mxf",
                           testing::read_file(disk / "card/C0001_V01.00000201.mxf"));
                dir_.write("disk/out/d.mxf", "second");
                journal(disk / "out", "copy",
                        {{card / "C0001_V01.00000201.mxf", share_ / "out/b.mxf", EntryStatus::Done},
                         {card / "c.mxf", share_ / "out/d.mxf", EntryStatus::Planned}});
                break;
            default:
                dir_.write("disk/card/b.mxf", "moved");
                journal(disk / "card", "move",
                        {{card / "a.mxf", card / "b.mxf", EntryStatus::Done}});
                break;
        }
        mount_.emplace(std::vector<std::string>{VESK_SLOW_FS, disk.string(), share_.string(),
                                                "1000", "rw", "stop-at=" + control_.string()},
                       share_);
    }
    ~StopCell() {
        if (thread_.joinable()) {
            answer();
            thread_.join();
        }
    }

    bool mounted() const { return mount_->mounted(); }

    // From now on the share counts its requests.
    void start() {
        std::ofstream(control_) << k_;
        start_ = Clock::now();
        thread_ = std::thread([this] {
            storage::Work work(owner_);
            ok_ = run();
            done_ = true;
        });
    }

    // Notes what happened by `now`; true once the cell is settled.
    bool look(Clock::time_point now) {
        if (!stopped_ && fs::exists(control_.string() + ".stopped")) {
            stopped_ = now;
            std::ifstream(control_.string() + ".stopped") >> call_;
        }
        if (stopped_ && !said_ && storage::not_answering(owner_, now)) said_ = now;
        if (done_ && !returned_) returned_ = now;
        if (said_ || returned_) return true;
        return now - (stopped_ ? *stopped_ : start_) > kGiveUp;
    }

    void answer() { mount_->signal(SIGUSR2); }

    // Answered, ended and unmounted: every request the path made reached the share.
    void end() {
        answer();
        if (thread_.joinable()) thread_.join();
        mount_.reset();
    }
    // Once ended: the requests the share counted, and whether it stopped.
    long count() const {
        long n = -1;
        std::ifstream(control_.string() + ".count") >> n;
        return n;
    }
    bool stopped() const { return fs::exists(control_.string() + ".stopped"); }
    // Once ended: whether the path did its work.
    bool ok() const { return ok_; }
    long k() const { return k_; }

    // What a stop came to: nothing when it was said, or the path went on without the share, in
    // time for the window, which looks every 500 ms, to say it within 4 s.
    std::optional<std::string> fault() const {
        if (!stopped_) return returned_ ? std::nullopt : std::optional<std::string>("never ended");
        const auto by = said_ ? said_ : returned_;
        if (by && *by - *stopped_ <= kSaid) return std::nullopt;
        return fmt::format("the stop at request {} ({}) was not said", k_, call_);
    }

  private:
    static constexpr auto kSaid = std::chrono::milliseconds(3500);
    static constexpr auto kGiveUp = std::chrono::seconds(5);

    bool run() {
        const fs::path card = share_ / "card";
        switch (path_) {
            case Sweep::Run: {
                if (!pipeline::check_conflicts(items_).empty()) return false;
                auto report = pipeline::execute_plan(items_, "copy", share_ / "out", {});
                return report && report->succeeded.size() == 1;
            }
            case Sweep::JournalSave: {
                rollback::RollbackHistory history;
                history.runs.push_back({"2024-01-15T10:20:30Z", "move", {}});
                history.runs.back().entries.push_back({(card / "a.mxf").native(),
                                                       (card / "b.mxf").native(),
                                                       rollback::EntryStatus::Done, std::nullopt});
                return rollback::save_history(card, history).ok();
            }
            case Sweep::JournalRead: {
                auto history = rollback::load_history(card);
                return history && history->runs.size() == 1;
            }
            case Sweep::Lookup:
                return worker::rollback_folder_views({card}).size() == 1;
            case Sweep::HistoryLoad:
                return worker::build_history_entries({card}).size() == 1;
            case Sweep::Undo: {
                auto results = rollback::execute(share_ / "out" / rollback::kFileName);
                return results && results->size() == 2 &&
                       std::all_of(results->begin(), results->end(),
                                   [](const auto& r) { return r.ok(); });
            }
            case Sweep::UndoFromQuestion: {
                auto results = rollback::execute_from(card, 0);
                return results && results->size() == 1 && results->front().ok();
            }
        }
        return false;
    }

    Sweep path_;
    long k_;
    testing::TempDir dir_;
    fs::path share_ = dir_ / "share";
    fs::path control_ = dir_ / "stop-at";
    std::vector<pipeline::PlanItem> items_;
    std::optional<testing::FuseMount> mount_;
    storage::Owner owner_ = storage::new_owner();
    std::thread thread_;
    std::atomic<bool> done_{false};
    bool ok_ = false;
    Clock::time_point start_;
    std::optional<Clock::time_point> stopped_, said_, returned_;
    std::string call_;
};

#endif

class StopAtEachRequest : public ::testing::TestWithParam<Sweep> {};

// The path once on a share that never stops gives its number of requests, n; then for every k
// from 1 to n (and a few more, as a share's requests after the path, a file's release, come when
// they come) the share stops at the k-th, the cells of a batch at once.
TEST_P(StopAtEachRequest, EachStopIsSaidWithin4s) {
#ifndef VESK_SLOW_FS
    GTEST_SKIP() << "built without FUSE";
#else
    long n = 0;
    {
        StopCell dry(GetParam(), 0);
        if (!dry.mounted()) GTEST_SKIP() << "FUSE cannot mount here";
        dry.start();
        while (!dry.look(storage::Clock::now()))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(dry.fault(), std::nullopt) << "on a share that answers";
        dry.end();
        ASSERT_TRUE(dry.ok());
        n = dry.count();
    }
    ASSERT_GT(n, 0);
    constexpr long kBatch = 56;
    long stopped = 0;  // cells whose share stopped
    for (long first = 1; first <= n + 2; first += kBatch) {
        std::vector<std::unique_ptr<StopCell>> cells;
        for (long k = first; k < first + kBatch && k <= n + 2; ++k) {
            cells.push_back(std::make_unique<StopCell>(GetParam(), k));
            ASSERT_TRUE(cells.back()->mounted());
        }
        for (auto& cell : cells) cell->start();
        std::vector<bool> settled(cells.size(), false);
        while (std::find(settled.begin(), settled.end(), false) != settled.end()) {
            const auto now = storage::Clock::now();
            for (std::size_t i = 0; i < cells.size(); ++i)
                if (!settled[i]) settled[i] = cells[i]->look(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (auto& cell : cells)
            if (auto fault = cell->fault()) ADD_FAILURE() << *fault;
        for (auto& cell : cells) cell->answer();
        // Answered again, each goes on and does its work.
        for (auto& cell : cells) {
            cell->end();
            stopped += cell->stopped();
            EXPECT_TRUE(cell->ok()) << "after the stop at request " << cell->k();
        }
    }
    // Every request of the path was a stop.
    EXPECT_GE(stopped, n);
#endif
}

INSTANTIATE_TEST_SUITE_P(Paths, StopAtEachRequest,
                         ::testing::Values(Sweep::Run, Sweep::JournalSave, Sweep::JournalRead,
                                           Sweep::Lookup, Sweep::HistoryLoad, Sweep::Undo,
                                           Sweep::UndoFromQuestion),
                         [](const ::testing::TestParamInfo<Sweep>& info) {
                             return name_of(info.param);
                         });

}  // namespace
}  // namespace vesk
