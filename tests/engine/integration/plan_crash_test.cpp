// Plan execution against real process deaths and other file systems.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "engine/error.hpp"
#include "engine/pipeline/plan.hpp"
#include "engine/rollback.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk::pipeline {
namespace {

namespace fs = std::filesystem;
using rollback::EntryStatus;
using vesk::testing::read_file;
using vesk::testing::TempDir;

PlanItem item(const fs::path& source, const fs::path& target) {
    PlanItem plan_item;
    plan_item.file.path = source;
    plan_item.target = target;
    return plan_item;
}

// ---- crash safety --------------------------------------------------------------------------

constexpr int kFiles = 300;
constexpr int kKills = 60;

struct Runner {
    pid_t pid = -1;
    int out = -1;  // read end of the runner's standard output
};

Runner start_runner(const fs::path& source, const fs::path& target, const char* operation) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const std::string count = std::to_string(kFiles);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execl(VESK_PLAN_RUNNER, VESK_PLAN_RUNNER, source.c_str(), target.c_str(), count.c_str(),
                operation, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

// Waits for the runner's "ready" line: the plan starts right after it.
bool wait_ready(const Runner& runner) {
    char buffer[6];
    std::size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = ::read(runner.out, buffer + got, sizeof buffer - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

int finish(const Runner& runner) {
    int status = 0;
    ::waitpid(runner.pid, &status, 0);
    ::close(runner.out);
    return status;
}

void make_sources(const fs::path& source) {
    fs::create_directories(source);
    for (int i = 0; i < kFiles; ++i)
        std::ofstream(source / (std::to_string(i) + ".mxf")) << "content " << i;
}

class PlanCrashSafety : public ::testing::TestWithParam<const char*> {};

TEST_P(PlanCrashSafety, KilledRunsAreUndoneCompletely) {
    const char* operation = GetParam();
    // How long an undisturbed run takes, to spread the kill points over it.
    std::chrono::microseconds full_run{0};
    {
        TempDir dir;
        make_sources(dir / "in");
        fs::create_directory(dir / "out");
        Runner runner = start_runner(dir / "in", dir / "out", operation);
        ASSERT_TRUE(wait_ready(runner));
        const auto start = std::chrono::steady_clock::now();
        const int status = finish(runner);
        full_run = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_EQ(rollback::load_history(dir / "out")->runs.at(0).count_status(EntryStatus::Done),
                  static_cast<std::size_t>(kFiles));
    }

    std::mt19937 random(20240115);
    int killed_mid_run = 0;
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("kill point " + std::to_string(k));
        TempDir dir;
        const fs::path in = dir / "in";
        const fs::path out = dir / "out";
        make_sources(in);
        fs::create_directory(out);

        // Kill points spread evenly over the run, each shifted by a random amount.
        const auto slot = full_run / kKills;
        std::uniform_int_distribution<long> jitter(0, std::max<long>(1, slot.count()));
        const auto delay = slot * k + std::chrono::microseconds(jitter(random));

        Runner runner = start_runner(in, out, operation);
        ASSERT_TRUE(wait_ready(runner));
        std::this_thread::sleep_for(delay);
        ::kill(runner.pid, SIGKILL);
        // A run that ended before its kill point shows the estimate was long: shorten it.
        if (WIFEXITED(finish(runner))) full_run = full_run * 3 / 4;

        int moved = 0;
        for (const auto& e : fs::directory_iterator(out))
            if (e.path().filename().string().starts_with("renamed_")) ++moved;
        if (moved > 0 && moved < kFiles) ++killed_mid_run;

        if (fs::exists(out / "rollback.vesk")) {
            auto history = rollback::load_history(out);
            ASSERT_TRUE(history.ok()) << history.error().display();
        }
        auto undone = rollback::execute_from(out, 0);
        ASSERT_TRUE(undone.ok()) << undone.error().display();
        for (const auto& result : *undone) EXPECT_TRUE(result.ok()) << *result.failure;

        // Every file is back under its own name with its own content, and nothing else is left
        // but the journal (the undo removes temporary files of interrupted journal writes).
        for (int i = 0; i < kFiles; ++i) {
            const fs::path original = in / (std::to_string(i) + ".mxf");
            ASSERT_TRUE(fs::exists(original)) << original << " lost (" << moved << " moved)";
            EXPECT_EQ(read_file(original), "content " + std::to_string(i));
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(in), fs::directory_iterator()), kFiles);
        for (const auto& e : fs::directory_iterator(out)) {
            const std::string name = e.path().filename();
            EXPECT_EQ(name, "rollback.vesk");
        }
    }
    // The kill points must have hit runs in progress, not only their start or end.
    EXPECT_GE(killed_mid_run, kKills / 4);
}

INSTANTIATE_TEST_SUITE_P(Operations, PlanCrashSafety, ::testing::Values("move", "copy"),
                         [](const auto& info) { return std::string(info.param); });

// ---- other file systems --------------------------------------------------------------------

// A tmpfs mounted in a mount namespace of this process alone; nothing outside sees it.
class TmpfsMount {
  public:
    static std::optional<std::string> unavailable() {
        static const std::optional<std::string> reason = []() -> std::optional<std::string> {
            if (::unshare(CLONE_NEWNS) != 0)
                return std::string("cannot make a mount namespace: ") + std::strerror(errno);
            if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return std::string("cannot make mounts private: ") + std::strerror(errno);
            return std::nullopt;
        }();
        return reason;
    }

    TmpfsMount(const fs::path& at, bool read_only) : at_(at) {
        fs::create_directories(at);
        const unsigned long flags = read_only ? MS_RDONLY : 0;
        if (::mount("tmpfs", at.c_str(), "tmpfs", flags, "size=8m") != 0)
            error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~TmpfsMount() {
        if (!error_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    const std::optional<std::string>& error() const { return error_; }

  private:
    fs::path at_;
    std::optional<std::string> error_;
};

TEST(PlanOtherFileSystems, MoveToAnotherVolumeFailsAndCopyWorks) {
    TempDir dir;
    if (auto reason = TmpfsMount::unavailable()) GTEST_SKIP() << *reason;
    TmpfsMount volume(dir / "volume", false);
    if (volume.error()) GTEST_SKIP() << *volume.error();
    const fs::path a = dir.write("a.mxf", std::string(100000, 'a'));
    const fs::path b = dir.write("b.mxf", "b");
    const fs::path out = dir / "volume";

    auto report = execute_plan({item(a, out / "A.mxf")}, "move", out, {});
    ASSERT_TRUE(report.ok()) << report.error().display();
    ASSERT_EQ(report->failed.size(), 1u);
    EXPECT_EQ(report->failed[0].second, "Invalid cross-device link (os error 18)");
    EXPECT_FALSE(fs::exists(out / "A.mxf"));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(rollback::load_history(out)->runs[0].entries[0].status, EntryStatus::Failed);

    report = execute_plan({item(a, out / "A.mxf"), item(b, out / "B.mxf")}, "copy", out, {});
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->succeeded.size(), 2u);
    EXPECT_EQ(read_file(out / "A.mxf"), read_file(a));
    EXPECT_EQ(read_file(out / "B.mxf"), "b");
}

TEST(PlanOtherFileSystems, ReadOnlyDestinationFailsCleanly) {
    TempDir dir;
    if (auto reason = TmpfsMount::unavailable()) GTEST_SKIP() << *reason;
    const fs::path volume_path = dir / "volume";
    TmpfsMount volume(volume_path, false);
    if (volume.error()) GTEST_SKIP() << *volume.error();
    // Source and destination on one volume, so that a move meets the read-only state rather
    // than the volume boundary.
    const fs::path a = volume_path / "a.mxf";
    std::ofstream(a) << "a";
    const fs::path out = volume_path / "out";
    fs::create_directory(out);
    ASSERT_EQ(::mount(nullptr, volume_path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);

    for (const char* operation : {"copy", "move"}) {
        SCOPED_TRACE(operation);
        auto single = execute_file_operation(a, out / "A.mxf", operation);
        ASSERT_FALSE(single.ok());
        EXPECT_EQ(single.error().display(), "Read-only file system (os error 30)");

        // The journal cannot be written there, so the run stops before touching any file.
        auto report = execute_plan({item(a, out / "A.mxf")}, operation, out, {});
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().kind(), Error::Kind::Io);
    }
    EXPECT_EQ(read_file(a), "a");
    EXPECT_TRUE(fs::is_empty(out));
}

TEST(PlanOtherFileSystems, AFullVolumeStopsTheRunAndUndoRecoversWhatItDid) {
    TempDir dir;
    if (auto reason = TmpfsMount::unavailable()) GTEST_SKIP() << *reason;
    const fs::path out = dir / "volume";
    TmpfsMount volume(out, false);
    if (volume.error()) GTEST_SKIP() << *volume.error();
    std::vector<PlanItem> plan;
    for (const char* name : {"a", "b", "c", "d"})
        plan.push_back(item(dir.write(name, std::string(1u << 20, name[0])), out / name));

    // After the first copy (which takes over a second, so that a save is due) something else
    // fills the volume to its last page.
    std::vector<FileProgress> seen;
    auto report = execute_plan(plan, "copy", out, [&](const FileProgress& p) {
        seen.push_back(p);
        if (p.done != 1) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        std::ofstream filler(out / "filler", std::ios::binary);
        const std::string block(1 << 16, 'f');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
        }
    });
    ASSERT_FALSE(report.ok());
    EXPECT_EQ(report.error().kind(), Error::Kind::Io);
    ASSERT_EQ(seen.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        ASSERT_TRUE(seen[i].error);
        EXPECT_THAT(*seen[i].error, ::testing::HasSubstr("No space left on device"));
        EXPECT_FALSE(fs::exists(seen[i].target));  // never started
    }

    // With room again, the undo finds the copy the journal never recorded as done.
    fs::remove(out / "filler");
    auto undone = rollback::execute_from(out, 0);
    ASSERT_TRUE(undone.ok()) << undone.error().display();
    ASSERT_EQ(undone->size(), 1u);
    EXPECT_TRUE((*undone)[0].ok());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(out)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"rollback.vesk"});
    EXPECT_EQ(read_file(dir / "a"), std::string(1u << 20, 'a'));
}

}  // namespace
}  // namespace vesk::pipeline
