#include "engine/write_pace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/input_file.hpp"
#include "engine/storage_calls.hpp"
#include "engine/storage_fd.hpp"
#include "engine/unique_fd.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using write_pace::kMaxPart;
using write_pace::kMinPart;
using write_pace::kPage;
using write_pace::Pace;
using write_pace::Push;
using write_pace::Sizes;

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
    EXPECT_EQ(fast.parts,
              (std::vector<std::size_t>{kMinPart, 4 * kMinPart, 16 * kMinPart, 64 * kMinPart,
                                        256 * kMinPart, 1024 * kMinPart, kMaxPart}));
    EXPECT_EQ(fast.out, std::vector<bool>(7, true));

    Storage slow;
    slow.rate = 4e6;  // a part of kPartTime carries 1 MB
    storage::Work work(slow.owner);
    Pace pace(fd.get(), Push::None);
    for (int i = 0; i < 7; ++i) ASSERT_GT(pace.next(slow), 0);
    for (std::size_t i = 5; i < slow.parts.size(); ++i) {
        EXPECT_GE(slow.parts[i], 500'000u) << i;
        EXPECT_LE(slow.parts[i], 1'050'000u) << i;
    }
    slow.rate /= 4;
    ASSERT_GT(pace.next(slow), 0);  // measured at the new rate
    ASSERT_GT(pace.next(slow), 0);
    EXPECT_LE(slow.parts.back(), 300'000u);
}

// What a part's call, a part's landing or one slice of a wait took, as the pace sees it.
struct Took {
    enum What { Moved, Landed, Sliced, Waited } what;
    std::size_t bytes;  // 0: the whole part as given
    double rate;        // bytes per second it went at
    int times = 1;
};

struct SizesCase {
    const char* name;
    std::vector<Took> took;
    std::size_t part, slice;
};

// Whole pages that `rate` carries in `seconds`.
constexpr std::size_t pages(double rate, double seconds) {
    return static_cast<std::size_t>(rate * seconds) / kPage * kPage;
}

// A cache that takes parts at once and lands them at 50 MB/s, then `more`.
std::vector<Took> at_50MBs_then(std::vector<Took> more) {
    std::vector<Took> out;
    for (int i = 0; i < 8; ++i) {
        out.push_back({Took::Moved, 0, 1e12});
        out.push_back({Took::Landed, 0, 50e6});
    }
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

const SizesCase kSizes[] = {
    {"a read at 300 KB/s takes parts of a quarter second",
     {{Took::Moved, 0, 300e3, 8}},
     pages(300e3, 0.25),
     kPage},
    // A page takes 0.27 s at 15 KB/s.
    {"a link of 15 KB/s takes a page at a time", {{Took::Moved, 0, 15e3, 4}}, kPage, kPage},
    {"a cache quicker than its storage: parts and slices follow the storage",
     {{Took::Moved, 0, 1e12, 8}, {Took::Landed, std::size_t{1} << 20, 10e6}},
     pages(10e6, 0.25),
     pages(10e6, 0.001)},
    {"steady at 50 MB/s", at_50MBs_then({}), pages(50e6, 0.25), pages(50e6, 0.001)},
    {"a slice within a round trip of a share leaves the sizes",
     at_50MBs_then({{Took::Sliced, 4 * kPage, 4 * kPage / 0.1}}), pages(50e6, 0.25),
     pages(50e6, 0.001)},
    {"a rate that falls 500x shrinks parts and slices at the first slow slice",
     at_50MBs_then({{Took::Sliced, pages(50e6, 0.001), 100e3}}), pages(100e3, 0.25), kPage},
    {"after a fall, parts grow again by steps",
     at_50MBs_then({{Took::Sliced, pages(50e6, 0.001), 100e3},
                    {Took::Moved, 0, 1e12},
                    {Took::Landed, 0, 50e6}}),
     4 * pages(100e3, 0.25), pages(50e6, 0.001)},
    // Waits that return at once say the slices, not the storage, set the rate measured.
    {"slices grow while their waits are quick, and no further",
     at_50MBs_then({{Took::Waited, 1000, 1e6, 2}, {Took::Waited, 3000, 1e6}}), pages(50e6, 0.25),
     4 * pages(50e6, 0.001)},
    {"a part's own call slower than its landing: parts follow the call (a copy's reads)",
     {{Took::Moved, 0, 1e12, 8}, {Took::Landed, 0, 50e6}, {Took::Moved, 0, 300e3}},
     pages(300e3, 0.25),
     pages(50e6, 0.001)},
};

// Parts hold a quarter second at the rate measured, slices a millisecond or more while their waits
// return at once, both in whole pages; the first wait for a slice that is slow brings both down to
// the new rate.
TEST(WritePace, SizesFollowWhatCallsTook) {
    for (const SizesCase& c : kSizes) {
        SCOPED_TRACE(c.name);
        Sizes sizes;
        for (const Took& t : c.took)
            for (int i = 0; i < t.times; ++i) {
                const std::size_t bytes = t.bytes ? t.bytes : sizes.part();
                const auto took = std::chrono::duration_cast<write_pace::Clock::duration>(
                    std::chrono::duration<double>(bytes / t.rate));
                switch (t.what) {
                    case Took::Moved:
                        sizes.moved(bytes, took);
                        break;
                    case Took::Landed:
                        sizes.landed(bytes, took);
                        break;
                    case Took::Sliced:
                        sizes.sliced(bytes, took);
                        break;
                    case Took::Waited:
                        sizes.waited(took);
                        break;
                }
            }
        EXPECT_EQ(sizes.part(), c.part);
        EXPECT_EQ(sizes.slice(), c.slice);
        EXPECT_EQ(sizes.part() % kPage, 0u);
    }
}

// What the part gives passes through; a failure comes back as -1 with its errno, as does the end.
TEST(WritePace, APartGivesWhatItMoved) {
    testing::TempDir dir;
    UniqueFd fd(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    for (Push push : {Push::None, Push::Parts, Push::Ranges, Push::Syncs}) {
        Pace pace(fd.get(), push);
        std::string data(100000, 'x');
        std::size_t at = 0;
        for (;;) {
            const ssize_t n = pace.next([&](std::size_t size) -> ssize_t {
                const std::size_t part = std::min(size, data.size() - at);
                const ssize_t wrote = ::write(fd.get(), data.data() + at, part);
                if (wrote > 0) at += static_cast<std::size_t>(wrote);
                return wrote;
            });
            ASSERT_GE(n, 0);
            if (n == 0) break;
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
    EXPECT_EQ(write_pace::push_for(local.get(), Push::Parts), Push::Parts);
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

// On a share whose rate falls 500x in the middle of a file written (its last 400 KB take 4 s to
// send), or that reads at 300 KB/s (a journal of 1.2 MB takes 4 s), no call is out for long,
// and the bytes arrive whole.
TEST(WritePace, NoCallIsOutLongOnAShareThatSlows) {
#ifndef VESK_SLOW_FS
    GTEST_SKIP() << "built without FUSE";
#else
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::size_t bytes;
        bool write;
    };
    const Case cases[] = {
        {"the rate falls 500x mid-write",
         {"writeback", "write-rate=50000000", "write-rate-from=2097152:100000"},
         (std::size_t{2} << 20) + 400'000,
         true},
        {"reads at 300 KB/s", {"read-rate=300000"}, 1'200'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        std::filesystem::create_directories(dir / "disk");
        std::vector<std::string> args{VESK_SLOW_FS, (dir / "disk").string(),
                                      (dir / "share").string(), "1000", "rw"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        testing::FuseMount mount(args, dir / "share");
        if (!mount.mounted()) GTEST_SKIP() << "FUSE cannot mount here";
        std::string data(c.bytes, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 / 5);
        if (!c.write) dir.write("disk/f", data);

        const storage::Owner owner = storage::new_owner();
        std::atomic<bool> done{false};
        storage::Clock::duration longest{};
        std::thread watch([&] {
            for (; !done; std::this_thread::sleep_for(5ms))
                if (auto out = storage::out_for(owner)) longest = std::max(longest, *out);
        });
        std::string got;
        {
            storage::Work work(owner);
            if (c.write) {
                storage::Fd fd(
                    ::open((dir / "share/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
                ASSERT_TRUE(fd.valid());
                Pace pace(fd.get(), write_pace::push_for(fd.get(), Push::None));
                for (std::size_t at = 0; at < data.size();) {
                    const ssize_t n = pace.next([&](std::size_t size) {
                        const ssize_t wrote =
                            ::write(fd.get(), data.data() + at, std::min(size, data.size() - at));
                        if (wrote > 0) at += static_cast<std::size_t>(wrote);
                        return wrote;
                    });
                    ASSERT_GT(n, 0);
                }
                EXPECT_EQ(pace.finish(), 0);
                EXPECT_EQ(fd.close(), 0);
                got = testing::read_file(dir / "disk/f");
            } else {
                auto read = input_file::read(dir / "share/f", data.size(), "file");
                ASSERT_TRUE(read);
                got = std::move(*read);
            }
        }
        done = true;
        watch.join();
        EXPECT_LT(longest, 1500ms);
        EXPECT_TRUE(got == data);
    }
#endif
}

}  // namespace
}  // namespace vesk
