#include "engine/write_pace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/storage_calls.hpp"
#include "engine/unique_fd.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using write_pace::kMaxPart;
using write_pace::kMinPart;
using write_pace::Pace;
using write_pace::Push;

// Storage of a given rate: each part takes its size at the rate, and is one call to storage out
// for its owner while it does.
struct Storage {
    double rate = 0;  // bytes per second; 0 for at once
    storage::Owner owner = storage::new_owner();
    std::vector<std::size_t> parts;
    std::vector<bool> out;  // whether a call was out for the owner during each part

    ssize_t operator()(std::size_t n) {
        parts.push_back(n);
        out.push_back(storage::out_for(owner).has_value());
        if (rate > 0) std::this_thread::sleep_for(std::chrono::duration<double>(n / rate));
        return static_cast<ssize_t>(n);
    }
};

// Parts start small and grow by steps up to the largest on storage that takes them at once; on
// slower storage they settle at what takes about kPartTime, and shrink at once when it slows
// down. Each is one call to storage.
TEST(WritePace, PartsFollowTheRateMeasured) {
    testing::TempDir dir;
    UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    Storage fast;
    {
        storage::Work work(fast.owner);
        Pace pace(fd.get(), Push::None);
        for (int i = 0; i < 7; ++i) ASSERT_GT(pace.next(fast), 0);
        EXPECT_FALSE(storage::out_for(fast.owner));
    }
    EXPECT_EQ(fast.parts, (std::vector<std::size_t>{kMinPart, 4 * kMinPart, 16 * kMinPart,
                                                    64 * kMinPart, kMaxPart, kMaxPart, kMaxPart}));
    EXPECT_EQ(fast.out, std::vector<bool>(7, true));

    Storage slow;
    slow.rate = 4e6;  // a part of kPartTime carries 1 MB
    storage::Work work(slow.owner);
    Pace pace(fd.get(), Push::None);
    for (int i = 0; i < 5; ++i) ASSERT_GT(pace.next(slow), 0);
    for (std::size_t i = 3; i < slow.parts.size(); ++i) {
        EXPECT_GE(slow.parts[i], 500'000u) << i;
        EXPECT_LE(slow.parts[i], 1'050'000u) << i;
    }
    slow.rate /= 4;
    ASSERT_GT(pace.next(slow), 0);  // measured at the new rate
    ASSERT_GT(pace.next(slow), 0);
    EXPECT_LE(slow.parts.back(), 300'000u);
}

// What the part gives passes through; a failure comes back as -1 with its errno, as does the end.
TEST(WritePace, APartGivesWhatItMoved) {
    testing::TempDir dir;
    UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (Push push : {Push::None, Push::Ranges, Push::Syncs}) {
        Pace pace(fd.get(), push);
        std::string data(100000, 'x');
        std::size_t at = 0;
        for (;;) {
            const ssize_t n = pace.next([&](std::size_t size) -> ssize_t {
                const std::size_t part = std::min(size, data.size() - at);
                return ::write(fd.get(), data.data() + at, part);
            });
            ASSERT_GE(n, 0);
            if (n == 0) break;
            at += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(at, data.size());
        EXPECT_EQ(pace.finish(), 0);
        EXPECT_EQ(pace.next([](std::size_t) -> ssize_t {
            errno = ENOSPC;
            return -1;
        }),
                  -1);
        EXPECT_EQ(errno, ENOSPC);
    }
}

// A share's client caches writes for its server: they are pushed by ranges as they go. A local
// file system is pushed as asked.
TEST(WritePace, AShareIsPushedByRanges) {
    testing::TempDir dir;
    UniqueFd local(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(local.valid());
    EXPECT_EQ(write_pace::push_for(local.get(), Push::None), Push::None);
    EXPECT_EQ(write_pace::push_for(local.get(), Push::Ranges), Push::Ranges);
#ifdef VESK_SLOW_FS
    std::filesystem::create_directories(dir / "disk");
    testing::FuseMount mount(
        {VESK_SLOW_FS, (dir / "disk").string(), (dir / "share").string(), "0", "rw", "writeback"},
        dir / "share");
    if (!mount.mounted()) GTEST_SKIP() << "FUSE cannot mount here";
    UniqueFd shared(::open((dir / "share/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(shared.valid());
    EXPECT_EQ(write_pace::push_for(shared.get(), Push::None), Push::Ranges);
#endif
}

}  // namespace
}  // namespace vesk
