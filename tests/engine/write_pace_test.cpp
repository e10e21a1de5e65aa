#include "engine/write_pace.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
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

// Writes `data` to `fd` in paced parts and finishes: 0, or the errno.
int write_paced(Pace& pace, int fd, const std::string& data) {
    for (std::size_t at = 0; at < data.size();) {
        const ssize_t n = pace.next([&](std::size_t size) {
            const ssize_t wrote = ::write(fd, data.data() + at, std::min(size, data.size() - at));
            if (wrote > 0) at += static_cast<std::size_t>(wrote);
            return wrote;
        });
        if (n <= 0) return n < 0 ? errno : EIO;
    }
    return pace.finish() == 0 ? 0 : errno;
}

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

// A link of a given rate whose every wait takes `trip`: what a window out for a round trip brings.
struct Link {
    double rate;  // bytes per second
    std::chrono::microseconds trip;
};

// One round trip with `fill` of the window out: it lands in a round trip, or in as long as the link
// takes to carry it, whichever is longer. Less than a full window is a round with too little to
// send.
void round_trip(Sizes& sizes, const Link& link, double fill = 1) {
    const double bytes = static_cast<double>(sizes.window()) * fill;
    const double seconds =
        std::max(std::chrono::duration<double>(link.trip).count(), bytes / link.rate);
    const auto took = std::chrono::duration_cast<write_pace::Clock::duration>(
        std::chrono::duration<double>(seconds));
    sizes.arrived(took);
    sizes.round(static_cast<std::size_t>(bytes), took, fill >= 1);
}

struct WindowCase {
    const char* name;
    std::vector<std::pair<Link, int>> rounds;  // each link for that many round trips
    double least, most;  // the window at the end, in round trips at the last link's rate
};

constexpr Link at(double rate, int trip_us) {
    return {rate, std::chrono::microseconds(trip_us)};
}

const WindowCase kWindows[] = {
    {"every wait 5 ms at 50 MB/s: the window grows until the rate stops rising",
     {{at(50e6, 5000), 40}},
     1,
     write_pace::kWindowMost},
    {"every wait 1 ms at 50 MB/s", {{at(50e6, 1000), 40}}, 1, write_pace::kWindowMost},
    {"every wait 20 ms at 20 MB/s", {{at(20e6, 20000), 40}}, 1, write_pace::kWindowMost},
    {"every wait 5 ms, the link 5x faster after a while: the window grows again",
     {{at(10e6, 5000), 40}, {at(50e6, 5000), 40}},
     1,
     write_pace::kWindowMost},
    {"every wait 5 ms, the link 5x slower after a while: the window stays within a few trips",
     {{at(50e6, 5000), 40}, {at(10e6, 5000), 40}},
     1,
     write_pace::kWindowMost},
};

// With every wait a round trip, the bytes out grow while the rate that lands rises with them, and
// stop at a round trip's worth or a few; a slice holds no more than kSliceMost at the rate, or a
// sixth of a round trip where that is more.
TEST(WritePace, TheWindowFollowsWhatLands) {
    for (const WindowCase& c : kWindows) {
        SCOPED_TRACE(c.name);
        Sizes sizes;
        for (const auto& [link, times] : c.rounds)
            for (int i = 0; i < times; ++i) round_trip(sizes, link);
        const Link& last = c.rounds.back().first;
        const double trip_bytes = last.rate * std::chrono::duration<double>(last.trip).count();
        EXPECT_GE(sizes.window(), c.least * trip_bytes);
        EXPECT_LE(sizes.window(), c.most * trip_bytes);
        const double slice_time = std::max(
            0.002, std::chrono::duration<double>(last.trip).count() / write_pace::kTripSlices);
        EXPECT_LE(sizes.slice(), pages(last.rate, slice_time) + kPage);
        EXPECT_EQ(sizes.window() % kPage, 0u);
    }
}

// Rounds in which there was too little to send to fill the window say nothing of it: the window
// neither stops growing for them nor shrinks.
TEST(WritePace, RoundsWithTooLittleToSendLeaveTheWindow) {
    const Link link = at(50e6, 5000);
    Sizes sizes;
    for (int i = 0; i < 2; ++i) round_trip(sizes, link);
    const std::size_t grown = sizes.window();
    ASSERT_LT(grown, 50e6 * 0.005);
    for (int i = 0; i < 20; ++i) round_trip(sizes, link, 0.25);
    EXPECT_EQ(sizes.window(), grown);
    for (int i = 0; i < 40; ++i) round_trip(sizes, link);
    EXPECT_GE(sizes.window(), 50e6 * 0.005);
}

// A wait that is slow brings the window down to two slices at the new rate at once, and it
// learns the link again from there.
TEST(WritePace, AFallShrinksTheWindowAtOnce) {
    const Link link = at(50e6, 5000);
    Sizes sizes;
    for (int i = 0; i < 40; ++i) round_trip(sizes, link);
    ASSERT_GE(sizes.window(), 50e6 * 0.005);
    const std::size_t slice = sizes.slice();
    sizes.sliced(slice, std::chrono::milliseconds(500));  // 500x slower than a slice's millisecond
    EXPECT_EQ(sizes.slice(), kPage);
    EXPECT_EQ(sizes.window(), 2 * kPage);
    const Link fallen = at(100e3, 5000);
    for (int i = 0; i < 40; ++i) round_trip(sizes, fallen);
    EXPECT_LE(sizes.window(), std::max<double>(2 * kPage, write_pace::kWindowMost * 100e3 * 0.005));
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

// The next file onto a share starts from the sizes the last one onto it ended with, not from a
// page; a file onto another share does not.
TEST(WritePace, AFileStartsFromTheSizesOfTheLastOntoTheSameShare) {
#ifndef VESK_SLOW_FS
    GTEST_SKIP() << "built without FUSE";
#else
    testing::TempDir dir;
    std::vector<std::unique_ptr<testing::FuseMount>> mounts;
    for (const char* name : {"a", "b"}) {
        std::filesystem::create_directories(dir / "disk" / name);
        mounts.push_back(std::make_unique<testing::FuseMount>(
            std::vector<std::string>{VESK_SLOW_FS, (dir / "disk" / name).string(),
                                     (dir / "share" / name).string(), "0", "rw", "writeback"},
            dir / "share" / name));
        if (!mounts.back()->mounted()) GTEST_SKIP() << "FUSE cannot mount here";
    }
    const auto open_on = [&](const char* share, const char* file) {
        return UniqueFd(
            ::open((dir / "share" / share / file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    };
    UniqueFd first = open_on("a", "first");
    ASSERT_TRUE(first.valid());
    Pace pace(first.get(), Push::Ranges);
    ASSERT_EQ(write_paced(pace, first.get(), std::string(std::size_t{8} << 20, 'x')), 0);
    ASSERT_GT(pace.part(), kMinPart);

    UniqueFd next = open_on("a", "next"), elsewhere = open_on("b", "elsewhere");
    ASSERT_TRUE(next.valid() && elsewhere.valid());
    EXPECT_EQ(Pace(next.get(), Push::Ranges).part(), pace.part());
    EXPECT_EQ(Pace(elsewhere.get(), Push::Ranges).part(), kMinPart);

    // A share mounted where the first one was, once that one is gone, is another share: the
    // kernel may give it the same device number.
    first.close();
    next.close();
    mounts.front().reset();
    testing::FuseMount again({VESK_SLOW_FS, (dir / "disk" / "b").string(),
                              (dir / "share" / "a").string(), "0", "rw", "writeback"},
                             dir / "share" / "a");
    ASSERT_TRUE(again.mounted());
    UniqueFd anew = open_on("a", "anew");
    ASSERT_TRUE(anew.valid());
    EXPECT_EQ(Pace(anew.get(), Push::Ranges).part(), kMinPart);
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
        std::size_t before = 0;  // a file written first, which ends short of the fall
    };
    const std::vector<std::string> falls{"writeback", "write-rate=50000000",
                                         "write-rate-from=2097152:100000"};
    const Case cases[] = {
        {"the rate falls 500x mid-write", falls, (std::size_t{2} << 20) + 400'000, true},
        {"the rate falls 500x mid-write, in a file that starts from the sizes of one before", falls,
         (std::size_t{2} << 20) + 400'000, true, std::size_t{2} << 20},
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
        if (c.before > 0) {
            UniqueFd fd(
                ::open((dir / "share/first").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd.valid());
            Pace pace(fd.get(), Push::Ranges);
            ASSERT_EQ(write_paced(pace, fd.get(), std::string(c.before, 'x')), 0);
        }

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
