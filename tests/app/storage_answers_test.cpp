// What the window does while media storage is slow or does not answer: a dropped folder's history,
// the plan's check against the disk and the run's checks arrive from worker threads as events, and
// the window never waits for them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/worker.hpp"
#include "engine/memory.hpp"
#include "engine/rollback.hpp"
#include "tests/app/share_harness.hpp"
#include "tests/common/media_file.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AppHarness;
using testing::clip;
using testing::texts;
using worker::HistoryLooked;
using worker::PlanChecked;
using worker::RunRefused;
using Kind = JobState::Kind;
using state::JobId;

std::string reason(const ui::TestRuntime& rt) {
    const ui::Node* bar = rt.by_class("action-bar");
    if (!bar || bar->children.size() < 2) return "";
    return bar->children.front().text_content();
}

const ui::Node* process_button(const ui::TestRuntime& rt) {
    return rt.by_text("Process");
}

// The text field after the label `label` in the settings bar.
const ui::Node* field(const ui::TestRuntime& rt, std::string_view label) {
    const ui::Node* node = rt.by_text(label);
    if (!node) throw std::runtime_error("no field " + std::string(label));
    return &node->children.back();
}

// Jobs 1 (Ready, selected, analysed) and 2 (LookingForHistory) of project "Show".
AppState two_jobs() {
    AppState s;
    Job ready;
    ready.id = 1;
    ready.sources = {"/m/card"};
    ready.state = JobState::Ready();
    ready.analysis = pipeline::Analysis{};
    ready.analysis->files = {testing::media_file("/m/card/A001_V01.mxf", "A001", false, 1)};
    ready.analysis_serial = 1;
    s.jobs.push_back(ready);
    Job looking;
    looking.id = 2;
    looking.sources = {"/m/other"};
    looking.state = JobState::LookingForHistory();
    s.jobs.push_back(looking);
    s.selected_job = 1;
    s.current_project = "Show";
    s.next_job_id = 3;
    return s;
}

state::PlanCheck check_for(const AppState& s, JobId id, std::vector<std::string> messages) {
    const Job& job = *s.job(id);
    return {worker::plan_check_key(s, job), messages, {!messages.empty()}};
}

TEST(StorageEvents, APlanCheckCountsOnlyForThePlanItWasAskedFor) {
    AppState s = two_jobs();
    const state::PlanCheck older = check_for(s, 1, {"target exists: /m/card/x"});
    s.settings.prefix = "P";
    const state::PlanCheck current = check_for(s, 1, {});
    s.job(1)->check_asked = current.key;
    s.job(1)->not_answering = true;

    // The answer for the settings before: dropped, the check of these still out.
    worker::apply_event(s, PlanChecked{1, older});
    EXPECT_EQ(s.job(1)->check, std::nullopt);
    EXPECT_EQ(s.job(1)->check_asked, current.key);
    EXPECT_FALSE(s.job(1)->not_answering);  // the storage answered
    EXPECT_EQ(worker::current_check(s, *s.job(1)), nullptr);

    worker::apply_event(s, PlanChecked{1, current});
    EXPECT_EQ(s.job(1)->check, current);
    EXPECT_EQ(s.job(1)->check_asked, std::nullopt);
    ASSERT_NE(worker::current_check(s, *s.job(1)), nullptr);

    // Whatever the plan follows from moves on, the answer no longer counts.
    const std::vector<std::function<void(AppState&)>> moves{
        [](AppState& a) { a.settings.prefix = "Q"; },
        [](AppState& a) { ++a.disk_generation; },
        [](AppState& a) { ++a.job(1)->analysis_serial; },
        [](AppState& a) {
            a.job(1)->slash_choices["A001"] = {"left", "-"};
        },
    };
    for (const auto& move : moves) {
        AppState moved = s;
        move(moved);
        EXPECT_EQ(worker::current_check(moved, *moved.job(1)), nullptr);
    }
    // An answer for a removed job changes nothing.
    const AppState before = s;
    worker::apply_event(s, PlanChecked{9, current});
    worker::apply_event(s, RunRefused{9, std::string("x")});
    worker::apply_event(s, HistoryLooked{9, {}});
    EXPECT_EQ(s, before);
}

TEST(StorageEvents, ARunTurnedDownFailsOrGoesBackToReady) {
    AppState s = two_jobs();
    s.job(1)->state = JobState::Processing(0, 1);
    s.job(1)->run_project = "Show";
    AppState conflict = s;
    worker::apply_event(conflict, RunRefused{1, std::nullopt});
    EXPECT_EQ(conflict.job(1)->state, JobState::Ready());
    EXPECT_EQ(conflict.job(1)->run_project, std::nullopt);
    EXPECT_EQ(conflict.disk_generation, s.disk_generation + 1);

    worker::apply_event(s, RunRefused{1, std::string("Source folder not found: /m/card")});
    EXPECT_EQ(s.job(1)->state, JobState::Failed("Source folder not found: /m/card"));
    // Only a run waiting to start is turned down.
    const AppState after = s;
    worker::apply_event(s, RunRefused{1, std::nullopt});
    EXPECT_EQ(s, after);
}

class HistoryLookedEvent : public ::testing::Test {
  protected:
    testing::TempDir dir;
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};

    static std::vector<state::RollbackFolderView> views_of(const fs::path& folder) {
        return {{0, folder, {{"2024-01-15T10:20:30Z", "move", "a.mxf", "b.mxf", 1, 1}}}};
    }
};

TEST_F(HistoryLookedEvent, HistoryOpensTheQuestionInDropOrderAndNoneStartsTheAnalysis) {
    AppState s = two_jobs();
    for (JobId id : {JobId{3}, JobId{4}}) {
        Job job;
        job.id = id;
        job.sources = {"/m/" + std::to_string(id)};
        job.state = JobState::LookingForHistory();
        s.jobs.push_back(job);
    }
    // Job 4's lookup came back first: its question shows; job 3's waits first in the queue.
    worker::apply_event(s, HistoryLooked{4, views_of("/m/4")});
    worker::apply_event(s, HistoryLooked{2, views_of("/m/other")});
    worker::apply_event(s, HistoryLooked{3, views_of("/m/3")});
    ASSERT_TRUE(s.rollback_dialog);
    EXPECT_EQ(s.rollback_dialog->job_id, 4u);
    EXPECT_EQ(s.rollback_dialog->folders, views_of("/m/4"));
    EXPECT_EQ(s.rollback_dialog->pending, (std::vector<JobId>{2, 3}));
    for (JobId id : {2, 3, 4}) EXPECT_EQ(s.job(id)->state, JobState::RollbackFound());
    EXPECT_EQ(MemoryStore::open()->list_folders("Show").value().size(), 3u);
    // A second answer for a job no longer looked at changes nothing.
    const AppState after = s;
    worker::apply_event(s, HistoryLooked{3, {}});
    EXPECT_EQ(s, after);

    // Without history: the job's thread analyses it; the default project asks for a project.
    AppState fresh = two_jobs();
    fresh.current_project.reset();
    worker::apply_event(fresh, HistoryLooked{2, {}});
    EXPECT_EQ(fresh.job(2)->state, JobState::Analyzing(0, 0));
    EXPECT_TRUE(fresh.ask_project);
    EXPECT_FALSE(fresh.rollback_dialog);
}

// A call to storage made for `owner`, out on a thread of its own until `back()`.
class CallOut {
  public:
    explicit CallOut(storage::Owner owner) {
        std::promise<void> started;
        auto out = started.get_future();
        thread_ = std::thread([this, owner, started = std::move(started)]() mutable {
            storage::Work work(owner);
            storage::Call call;
            started.set_value();
            back_.get_future().wait();
        });
        out.wait();
    }
    ~CallOut() { back(); }
    void back() {
        if (!thread_.joinable()) return;
        back_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> back_;
    std::thread thread_;
};

// Whatever a job is doing, it is not answering exactly while a call to storage made for it has
// been out for 3 s; its words (progress) change nothing, and an answer ends the message.
TEST(StorageWatch, AJobIsNotAnsweringWhileACallForItIsOutThreeSeconds) {
    AppHarness h;
    h.edit([](AppState& s) {
        s = two_jobs();
        s.job(1)->check_asked = worker::plan_check_key(s, *s.job(1));
        s.jobs.push_back(s.jobs[0]);
        s.jobs[2].id = 3;
        s.jobs[2].state = JobState::Processing(1, 3);
    });
    const auto late = std::vector<std::string>(3, "The folder is not answering");
    const auto watch_at = [&](storage::Clock::time_point at) {
        worker::watch_storage(h.state(), at);
        h.rt.pump();
    };
    // Nothing out: never said, however long.
    watch_at(storage::Clock::now() + 1h);
    EXPECT_TRUE(texts(h.rt, "job-message").empty());
    EXPECT_EQ(reason(h.rt), "checking the new names against the disk");

    // Timed from either side of the calls' start, however long their threads take to start.
    const auto before = storage::Clock::now();
    std::optional<CallOut> check(state::storage_owner(1)), lookup(state::storage_owner(2)),
        run(state::storage_owner(3));
    const auto after = storage::Clock::now();
    watch_at(before + storage::kNotAnswering - 100ms);
    EXPECT_TRUE(texts(h.rt, "job-message").empty());
    watch_at(after + storage::kNotAnswering);
    EXPECT_EQ(texts(h.rt, "job-message"), late);
    EXPECT_EQ(reason(h.rt), "the folder is not answering");
    EXPECT_TRUE(process_button(h.rt)->disabled);
    // A run's progress is no answer of its storage.
    h.edit([](AppState& s) { worker::apply_event(s, worker::ProcessProgress{3, 2, 3}); });
    EXPECT_EQ(texts(h.rt, "job-message"), late);
    EXPECT_EQ(texts(h.rt, "chip")[2], "Processing 2/3");

    // The calls come back: the answers end the message at once, the watch for the run.
    check->back();
    lookup->back();
    h.edit([](AppState& s) {
        worker::apply_event(s, PlanChecked{1, check_for(s, 1, {})});
        worker::apply_event(s, HistoryLooked{2, {}});
    });
    EXPECT_EQ(texts(h.rt, "job-message"), std::vector<std::string>{"The folder is not answering"});
    EXPECT_EQ(reason(h.rt), "");
    run->back();
    watch_at(storage::Clock::now() + 1h);
    EXPECT_TRUE(texts(h.rt, "job-message").empty());
}

// A run or an undo waiting for another run into its folder says so, on its card and in the action
// bar, is not said to be not answering, and a run that waits can be removed.
TEST(StorageWatch, AWaitForAnotherRunIntoTheFolderIsSaidAsSuch) {
    AppHarness h;
    h.edit([](AppState& s) {
        s = two_jobs();
        s.job(1)->state = JobState::Processing(0, 1);
        s.job(2)->state = JobState::Done();
        s.job(2)->rolling_back = true;
        worker::apply_event(s, worker::FolderWaiting{1, fs::path("/m/out")});
        worker::apply_event(s, worker::FolderWaiting{2, fs::path("/m/out")});
    });
    const auto waiting = std::vector<std::string>(2, "Waiting for the run into /m/out");
    EXPECT_EQ(texts(h.rt, "job-message"), waiting);
    EXPECT_EQ(reason(h.rt), "waiting for the run into /m/out");
    worker::watch_storage(h.state(), storage::Clock::now() + 1h);
    h.rt.pump();
    EXPECT_EQ(texts(h.rt, "job-message"), waiting);

    // Its turn comes, or it ends.
    h.edit([](AppState& s) {
        worker::apply_event(s, worker::FolderWaiting{1, std::nullopt});
        worker::apply_event(s, worker::RollbackDone{2, false, "Rollback complete", 0});
    });
    EXPECT_TRUE(texts(h.rt, "job-message").empty());
    EXPECT_EQ(reason(h.rt), "job is not ready");

    // A waiting run can be removed; one under way cannot.
    EXPECT_EQ(h.rt.all_by_class("job-remove").size(), 1u);
    h.edit([](AppState& s) {
        worker::apply_event(s, worker::FolderWaiting{1, fs::path("/m/out")});
    });
    ASSERT_EQ(h.rt.all_by_class("job-remove").size(), 2u);
    h.rt.click(h.rt.all_by_class("job-remove")[0]);
    EXPECT_EQ(h.state().read().job(1), nullptr);
}

// An analysis that finds every reader held by stalled reads says why it waits, until it has one.
TEST(StorageWatch, AnAnalysisWithoutAReaderSaysWhyUntilItHasOne) {
    AppHarness h;
    h.edit([](AppState& s) {
        s = two_jobs();
        s.job(2)->state = JobState::Analyzing(0, 0);
        s.selected_job = 2;
    });
    const auto waiting =
        std::vector<std::string>{"Waiting: folders that do not answer hold every reader"};
    using worker::AnalysisWaiting;
    const std::vector<std::pair<std::string, std::function<void(AppState&)>>> ends{
        {"a reader",
         [](AppState& s) {
             worker::apply_event(s, AnalysisWaiting{2, false});
         }},
        {"progress",
         [](AppState& s) {
             worker::apply_event(s, worker::AnalyzeProgress{2, 1, 10});
         }},
        {"the result",
         [](AppState& s) {
             worker::apply_event(s, worker::Analyzed{2, pipeline::Analysis{}});
         }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        h.edit([](AppState& s) {
            s.job(2)->state = JobState::Analyzing(0, 0);
            worker::apply_event(s, AnalysisWaiting{2, true});
        });
        EXPECT_EQ(texts(h.rt, "job-message"), waiting);
        // Its own storage is not what it waits on.
        worker::watch_storage(h.state(), storage::Clock::now() + 1h);
        h.rt.pump();
        EXPECT_EQ(texts(h.rt, "job-message"), waiting);
        h.edit(end);
        EXPECT_TRUE(texts(h.rt, "job-message").empty());
    }
    // Only an analysis waits for a reader. What the result started (its plan's check) is
    // applied first, so that nothing but the event can change the state.
    ASSERT_TRUE(h.settle());
    const AppState before = h.state().read();
    h.edit([](AppState& s) { worker::apply_event(s, AnalysisWaiting{1, true}); });
    EXPECT_EQ(h.state().read(), before);
}

// Reads of other analyses in this process, held from their tenth file on until opened, as
// shares that stopped answering hold every call.
class HeldReads : public std::enable_shared_from_this<HeldReads> {
  public:
    pipeline::FileReader reader() {
        return [self = shared_from_this()](const fs::path& path) -> Result<MxfFile> {
            if (path.filename().string() >= "f0010") self->hold();
            return MxfFile{path, {}, {}, {}};
        };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until no read has come or gone for half a second; gives those held then.
    std::size_t settled() {
        std::unique_lock lock(mutex_);
        while (changed_.wait_for(lock, 500ms) != std::cv_status::timeout) {
        }
        return held_;
    }

  private:
    void hold() {
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --held_;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::size_t held_ = 0;
};

// Once stalled reads hold every thread of the analysis pool, a dropped folder's job says why it
// waits, and is analysed as soon as they come back.
TEST(ReaderPool, AJobWhoseAnalysisFindsEveryReaderHeldSaysWhyAndGoesOnOnceOneIsFree) {
    AppHarness h;
    h.edit([](AppState& s) { s.current_project = "Show"; });
    for (int i = 0; i < 200; ++i) h.dir.write(fmt::format("held/f{:04}.mxf", i), "");
    auto held = std::make_shared<HeldReads>();
    // Analyses started one after another, each with all its reads in flight when its share
    // stops answering, until they hold the pool's hard cap.
    std::vector<std::future<pipeline::Analysis>> stalled;
    // Whatever fails, the held reads come back before their analyses are waited for.
    struct Opens {
        std::shared_ptr<HeldReads> held;
        ~Opens() { held->open(); }
    } opens{held};
    while (stalled.size() < 12 && held->settled() < pipeline::kPoolThreadsHardCap)
        stalled.push_back(std::async(std::launch::async, [&h, read = held->reader()] {
            return pipeline::analyze({h.dir / "held"}, nullptr, read);
        }));
    ASSERT_EQ(held->settled(), pipeline::kPoolThreadsHardCap);

    clip(h.dir, "local/C0001_V01.00000101.mxf", "SHOW_A_240115_10h20m30s-01");
    h.rt.drop(h.rt.by_class("dropzone"), {h.dir / "local"});
    const JobId id = *h.state().read().selected_job;
    const std::vector<std::string> waiting{"Waiting: folders that do not answer hold every reader"};
    const bool said = h.rt.pump_until([&] { return texts(h.rt, "job-message") == waiting; }, 20s);
    EXPECT_EQ(h.job(id).state, JobState::Analyzing(0, 0));
    held->open();
    EXPECT_TRUE(said);
    ASSERT_TRUE(h.settle([&] { return h.job(id).state.is(Kind::Ready); }));
    EXPECT_EQ(h.job(id).analysis->files.size(), 1u);
    EXPECT_TRUE(texts(h.rt, "job-message").empty());
    for (auto& analysis : stalled) EXPECT_EQ(analysis.get().files.size(), 200u);
}

// A local folder of a clip, analysed and selected. One clip: the variables' default pattern gives
// clips of one camera and day one name.
JobId ready_job(AppHarness& h, const fs::path& folder) {
    clip(h.dir, folder / "C0001_V01.00000101.mxf", "SHOW_A_240115_10h20m30s-01");
    h.rt.drop(h.rt.by_class("dropzone"), {h.dir / folder});
    const JobId id = *h.state().read().selected_job;
    EXPECT_TRUE(h.settle([&] { return h.job(id).state.is(Kind::Ready); }));
    return id;
}

TEST(PlanCheck, ProcessWaitsForTheCheckOfThePlanShown) {
    AppHarness h;
    const JobId id = ready_job(h, "card");
    h.edit([](AppState& s) { s.current_project = "Show"; });
    h.settle();
    EXPECT_EQ(reason(h.rt), "");
    h.edit([](AppState& s) { s.settings.mode = "variables"; });

    // The new names show at once; Process waits for the check of these very names.
    h.rt.input(field(h.rt, "Prefix"), "X");
    EXPECT_EQ(h.rt.by_class("new-name")->text_content().substr(0, 2), "X_");
    EXPECT_EQ(reason(h.rt), "checking the new names against the disk");
    ASSERT_TRUE(process_button(h.rt)->disabled);
    h.rt.click(process_button(h.rt));
    EXPECT_EQ(h.job(id).state, JobState::Ready());

    ASSERT_TRUE(h.settle([&] { return reason(h.rt).empty(); })) << reason(h.rt);
    EXPECT_FALSE(process_button(h.rt)->disabled);
}

// A share that answers at once until it is stalled.
class StalledShare : public testing::ShareTest<> {
  protected:
    void SetUp() override { mount_share("0"); }

    // A job of one clip on the share, Ready and selected in variables mode, its plan checked.
    JobId ready_share_job() {
        clip(h.dir, "disk/card/C0001_V01.00000201.mxf", "SHOW_B_240115_10h20m30s-01");
        h.rt.drop(h.rt.by_class("dropzone"), {share / "card"});
        const JobId id = *h.state().read().selected_job;
        EXPECT_TRUE(h.settle([&] { return h.job(id).state.is(Kind::Ready); }));
        h.edit([](AppState& s) { s.settings.mode = "variables"; });
        EXPECT_TRUE(h.settle([&] { return reason(h.rt).empty(); }));
        return id;
    }

    // Runs `step` of the window; should it wait on the share, the share answers after a while, so
    // that the test fails instead of hanging. Gives whether it had to.
    bool waited_on_share(const std::function<void()>& step) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::atomic<bool> rescued{false};
        std::thread watch([&] {
            std::unique_lock lock(m);
            if (!cv.wait_for(lock, 20s, [&] { return done; })) {
                rescued = true;
                answer();
            }
        });
        step();
        {
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        watch.join();
        return rescued;
    }
};

TEST_F(StalledShare, AKeyInPrefixLeavesTheWindowAnsweringAndProcessWaitsForTheCheck) {
    const JobId local = ready_job(h, "local");
    const JobId shared = ready_share_job();
    ASSERT_FALSE(HasFailure());

    stall();
    EXPECT_FALSE(waited_on_share([&] {
        h.rt.input(field(h.rt, "Prefix"), "X");
        h.rt.pump();
        // The new names show; the check is out on the stalled share.
        EXPECT_EQ(h.rt.by_class("new-name")->text_content().substr(0, 2), "X_");
        EXPECT_EQ(reason(h.rt), "checking the new names against the disk");
        EXPECT_TRUE(process_button(h.rt)->disabled);
        EXPECT_TRUE(h.run_for(4s, [&] { return h.job(shared).storage_late(); }));
        EXPECT_EQ(reason(h.rt), "the folder is not answering");
        // More keys while it waits: one check at a time for the job, the newest next.
        h.rt.input(field(h.rt, "Prefix"), "XY");
        h.rt.input(field(h.rt, "Prefix"), "XYZ");
        // Another job is there at once, its own plan checked on the local disk.
        h.rt.click(h.rt.all_by_class("job-card")[0]);
        EXPECT_EQ(h.state().read().selected_job, local);
        EXPECT_TRUE(h.rt.pump_until([&] { return reason(h.rt).empty(); }));
        EXPECT_EQ(h.rt.by_class("new-name")->text_content().substr(0, 4), "XYZ_");
        h.rt.click(h.rt.all_by_class("job-card")[1]);
        EXPECT_TRUE(process_button(h.rt)->disabled);
    }));
    // Left running: the one check of the stalled job.
    EXPECT_TRUE(h.rt.pump_until([] { return worker::live_threads() == 1; }));

    // Answering again, the check of the names shown comes in and the run goes through.
    answer();
    ASSERT_TRUE(h.settle([&] { return reason(h.rt).empty(); }));
    const std::string planned = h.rt.by_class("new-name")->text_content();
    EXPECT_EQ(planned.substr(0, 4), "XYZ_");
    h.rt.click(process_button(h.rt));
    ASSERT_TRUE(h.settle([&] { return h.job(shared).state.is(Kind::Done); }));
    EXPECT_TRUE(fs::exists(disk / "card" / planned));
    EXPECT_TRUE(fs::exists(disk / "card" / "rollback.vesk"));
    EXPECT_FALSE(fs::exists(disk / "card" / "C0001_V01.00000201.mxf"));
}

TEST_F(StalledShare, ADropFromTheStalledShareShowsAtOnceAndGoesAtOnce) {
    clip(h.dir, "disk/card/C0001_V01.00000201.mxf", "SHOW_B_240115_10h20m30s-01");
    stall();
    EXPECT_FALSE(waited_on_share([&] {
        h.rt.drop(h.rt.by_class("dropzone"), {share / "card"});
        EXPECT_EQ(texts(h.rt, "chip"), std::vector<std::string>{"Looking for rollback file"});
        EXPECT_EQ(reason(h.rt), "looking for rollback file");
        const JobId id = *h.state().read().selected_job;
        EXPECT_TRUE(h.run_for(4s, [&] { return h.job(id).storage_late(); }));
        EXPECT_EQ(reason(h.rt), "the folder is not answering");
        EXPECT_EQ(texts(h.rt, "job-message"),
                  std::vector<std::string>{"The folder is not answering"});
        h.rt.click(h.rt.by_class("job-remove"));
        EXPECT_TRUE(h.state().read().jobs.empty());
    }));

    // Its late answer finds no job: nothing comes back, nothing asks.
    answer();
    ASSERT_TRUE(h.settle());
    const AppState& s = h.state().read();
    EXPECT_TRUE(s.jobs.empty());
    EXPECT_FALSE(s.rollback_dialog);
    EXPECT_FALSE(s.project_dialog);
}

TEST_F(StalledShare, ARunOnAShareThatStopsAnsweringSaysSoAndEndsWhenItAnswers) {
    const JobId id = ready_share_job();
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> late{"The folder is not answering"};

    stall();
    EXPECT_FALSE(waited_on_share([&] {
        // The run's checks before writing wait on the share.
        h.rt.click(process_button(h.rt));
        EXPECT_EQ(h.job(id).state, JobState::Processing(0, 1));
        // Timed from the call that does not come back, however long the run's thread took to
        // make it.
        const storage::Owner owner = state::storage_owner(id);
        ASSERT_TRUE(h.rt.pump_until([&] { return storage::out_for(owner).has_value(); }));
        const auto out_since = storage::Clock::now() - *storage::out_for(owner);
        const auto until = [&](storage::Clock::duration after) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(out_since + after -
                                                                         storage::Clock::now());
        };
        h.run_for(until(2s));
        EXPECT_TRUE(texts(h.rt, "job-message").empty());
        EXPECT_TRUE(h.run_for(until(4s), [&] { return h.job(id).storage_late(); }));
        EXPECT_EQ(texts(h.rt, "job-message"), late);
        EXPECT_EQ(reason(h.rt), "the folder is not answering");
    }));

    answer();
    ASSERT_TRUE(h.settle([&] { return h.job(id).state.is(Kind::Done); }));
    EXPECT_TRUE(texts(h.rt, "job-message").empty());
    EXPECT_TRUE(fs::exists(disk / "card" / "rollback.vesk"));
    EXPECT_FALSE(fs::exists(disk / "card" / "C0001_V01.00000201.mxf"));
}

// Jobs queued behind a question look at their folders again, each on its own: a local job is
// not held up by one on the stalled share, nor said to be not answering, and the stalled job's
// removal changes nothing for it.
TEST_F(StalledShare, JobsQueuedBehindAQuestionGoOnBesideOneOnAStalledShare) {
    h.edit([](AppState& s) { s.current_project = "Show"; });
    clip(h.dir, "local/C0001_V01.00000101.mxf", "SHOW_A_240115_10h20m30s-01");
    clip(h.dir, "disk/card/C0001_V01.00000201.mxf", "SHOW_B_240115_10h20m30s-01");
    // A run journalled in each folder: a drop of either asks whether to roll back.
    for (const fs::path& folder : {h.dir / "local", share / "card"}) {
        auto journal = rollback::Journal::open(folder);
        ASSERT_TRUE(journal);
        ASSERT_TRUE(journal->append_run({{folder / "a.mxf", folder / "b.mxf"}}, "move"));
    }
    const auto drop = [&](const fs::path& folder) {
        h.rt.drop(h.rt.by_class("dropzone"), {folder});
        const JobId id = *h.state().read().selected_job;
        EXPECT_TRUE(h.settle([&] { return h.job(id).state.is(Kind::RollbackFound); }));
        return id;
    };
    const JobId asked = drop(h.dir / "local");
    const JobId on_share = drop(share / "card");
    const JobId local = drop(h.dir / "local");
    ASSERT_TRUE(h.state().read().rollback_dialog);
    ASSERT_EQ(h.state().read().rollback_dialog->pending, (std::vector<JobId>{on_share, local}));
    const auto dialog_job = [&]() -> std::optional<JobId> {
        const auto& dialog = h.state().read().rollback_dialog;
        return dialog ? std::optional(dialog->job_id) : std::nullopt;
    };

    stall();
    EXPECT_FALSE(waited_on_share([&] {
        h.rt.click(h.rt.by_text("Continue"));
        // The local job asks again at once, ahead of the job still looking at the share.
        EXPECT_TRUE(h.rt.pump_until([&] { return dialog_job() == local; }, 1s));
        EXPECT_EQ(h.job(on_share).state, JobState::LookingForHistory());
        h.rt.click(h.rt.by_text("Continue"));
        // Ready, and the check of its plan is in: nothing of it waits on the share.
        EXPECT_TRUE(h.rt.pump_until(
            [&] { return h.job(local).state.is(Kind::Ready) && !h.job(local).check_asked; }, 1s));
        EXPECT_TRUE(h.run_for(4s, [&] { return h.job(on_share).storage_late(); }));
        EXPECT_FALSE(h.job(local).storage_late());
        EXPECT_EQ(texts(h.rt, "job-message"),
                  std::vector<std::string>{"The folder is not answering"});

        // The stalled job goes; the others stay as they are.
        h.rt.click(h.rt.all_by_class("job-remove")[1]);
        EXPECT_EQ(h.state().read().job(on_share), nullptr);
        EXPECT_TRUE(h.rt.pump_until([&] { return h.job(asked).state.is(Kind::Ready); }, 1s));
        EXPECT_EQ(h.job(local).state, JobState::Ready());
        EXPECT_FALSE(h.state().read().rollback_dialog);
        EXPECT_TRUE(texts(h.rt, "job-message").empty());
    }));

    // Its late answer finds no job and asks nothing.
    answer();
    ASSERT_TRUE(h.settle());
    EXPECT_FALSE(h.state().read().rollback_dialog);
    EXPECT_EQ(h.state().read().jobs.size(), 2u);
}

TEST_F(StalledShare, RemovingAJobWhoseCheckIsOutDropsItsAnswer) {
    ready_share_job();
    ASSERT_FALSE(HasFailure());

    stall();
    EXPECT_FALSE(waited_on_share([&] {
        h.rt.input(field(h.rt, "Prefix"), "X");
        h.rt.input(field(h.rt, "Prefix"), "XY");  // waits behind the first; dropped with the job
        h.rt.click(h.rt.by_class("job-remove"));
        EXPECT_TRUE(h.state().read().jobs.empty());
    }));
    answer();
    ASSERT_TRUE(h.settle());
    EXPECT_TRUE(h.state().read().jobs.empty());
}

}  // namespace
}  // namespace vesk
