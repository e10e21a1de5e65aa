#include "engine/storage_calls.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/folder_lock.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using storage::Clock;

// The oldest call out counts, once for nested calls, across the threads working for one owner;
// calls for other owners and calls made for nobody are not counted.
TEST(StorageCalls, TheOldestCallOutOfAnOwnerCounts) {
    constexpr storage::Owner kOwner = 41, kOther = 42;
    EXPECT_EQ(storage::out_for(kOwner), std::nullopt);
    {
        storage::Call nobodys;
        EXPECT_EQ(storage::current_owner(), 0u);
    }
    std::promise<void> back;
    // The other thread's call starts between these two.
    std::promise<std::pair<Clock::time_point, Clock::time_point>> started;
    std::thread other([&] {
        storage::Work work(kOwner);
        const auto before = Clock::now();
        storage::Call call;
        started.set_value({before, Clock::now()});
        back.get_future().wait();
    });
    const auto [before, after] = started.get_future().get();
    std::this_thread::sleep_for(20ms);
    {
        storage::Work work(kOwner);
        storage::Work inner(kOther);
        EXPECT_EQ(storage::current_owner(), kOther);
        storage::Call call;
        { storage::Call nested; }
        // Still out: the other thread's call, the older one.
        const auto now = Clock::now();
        const auto out = storage::out_for(kOwner, now);
        ASSERT_TRUE(out);
        EXPECT_GE(*out, now - after);
        EXPECT_TRUE(storage::out_for(kOther, now));
        EXPECT_FALSE(storage::not_answering(kOwner, before + storage::kNotAnswering - 1ms));
        EXPECT_TRUE(storage::not_answering(kOwner, after + storage::kNotAnswering));
    }
    EXPECT_EQ(storage::out_for(kOther), std::nullopt);
    back.set_value();
    other.join();
    EXPECT_EQ(storage::out_for(kOwner), std::nullopt);
}

// The reads an analysis gives the pool's threads are calls made for the analysis's caller.
TEST(StorageCalls, AnAnalysisReadsForItsCaller) {
    testing::TempDir dir;
    dir.write("card/a.mxf", "");
    constexpr storage::Owner kOwner = 43;
    std::mutex m;
    std::condition_variable cv;
    bool reading = false, open = false;
    pipeline::FileReader read = [&](const fs::path& path) -> Result<MxfFile> {
        std::unique_lock lock(m);
        reading = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        return MxfFile{path, {}, {}, {}};
    };
    auto analysis = std::async(std::launch::async, [&] {
        storage::Work work(kOwner);
        return pipeline::analyze({dir / "card"}, nullptr, read);
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return reading; });
    }
    EXPECT_TRUE(storage::not_answering(kOwner, Clock::now() + storage::kNotAnswering));
    {
        std::lock_guard lock(m);
        open = true;
    }
    cv.notify_all();
    EXPECT_EQ(analysis.get().files.size(), 1u);
    EXPECT_EQ(storage::out_for(kOwner), std::nullopt);
}

// A wait for the lock of a folder that another run holds is told as such, is no call out to
// storage, and ends when its work is stopped.
TEST(StorageCalls, AWaitForAFolderIsATurnNotACall) {
    testing::TempDir dir;
    constexpr storage::Owner kOwner = 44;
    auto held = rollback::FolderLock::acquire(dir.path());
    ASSERT_TRUE(held);
    std::stop_source stop;
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> told;
    auto waiter = std::async(std::launch::async, [&] {
        storage::Work work(kOwner, {stop.get_token(), [&](const fs::path& folder, bool waiting) {
                                        EXPECT_EQ(folder, dir.path());
                                        std::lock_guard lock(m);
                                        told.push_back(waiting);
                                        cv.notify_all();
                                    }});
        return rollback::FolderLock::acquire(dir.path());
    });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !told.empty(); }));
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(storage::not_answering(kOwner, Clock::now() + storage::kNotAnswering));
    stop.request_stop();
    auto got = waiter.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), rollback::FolderLock::kStoppedWaiting);
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vesk
