#include "engine/write_pace.hpp"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::write_pace {

namespace {

// statfs f_type of the file systems whose clients cache writes for a server.
constexpr std::uint32_t kNfs = 0x6969;
constexpr std::uint32_t kSmb = 0x517B;
constexpr std::uint32_t kCifs = 0xFF534D42;
constexpr std::uint32_t kSmb2 = 0xFE534D42;
constexpr std::uint32_t kFuse = 0x65735546;

// A file system that has no such push: the file is then left to the cache, or synced.
bool unsupported(int err) {
    return err == ENOSYS || err == EINVAL || err == ESPIPE || err == EOPNOTSUPP;
}

constexpr unsigned kWaitFor =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// Bytes per second; a call too quick to time counts as a microsecond.
double rate_of(std::size_t bytes, Clock::duration took) {
    return static_cast<double>(bytes) / std::max(std::chrono::duration<double>(took).count(), 1e-6);
}

// Whole pages that `rate` carries in `time`, within [least, most].
std::size_t fit(double rate, Clock::duration time, std::size_t least, std::size_t most) {
    const double bytes = rate * std::chrono::duration<double>(time).count();
    const auto size = static_cast<std::size_t>(std::min(bytes, static_cast<double>(most)));
    return std::max(least, size / kPage * kPage);
}

// cachestat(2), Linux 6.5: what of a file's range the cache holds, and how much of it is still to
// be written or under way; the same number on every architecture.
#ifndef SYS_cachestat
#define SYS_cachestat 451
#endif
struct CachestatRange {
    std::uint64_t off, len;
};
struct Cachestat {
    std::uint64_t nr_cache, nr_dirty, nr_writeback, nr_evicted, nr_recently_evicted;
};

// The mount of `fd`, an id the kernel never gives another mount (Linux 6.8), from what it knows
// already, so that no request goes to a share; 0 where it cannot tell. A device number would not
// do: a share mounted anew may be given the number of one just gone.
std::uint64_t mount_of(int fd) {
    constexpr unsigned kUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE
    struct statx st {};
    if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, kUniqueMountId, &st) != 0)
        return 0;
    return (st.stx_mask & kUniqueMountId) ? st.stx_mnt_id : 0;
}

// The sizes the last files written onto a few mounts ended with: the next file onto the same
// share starts from them rather than from a page.
struct Remembered {
    std::uint64_t mount = 0;
    Clock::time_point at;
    Sizes sizes;
};
std::mutex g_remembered_lock;
std::array<Remembered, 8> g_remembered;

}  // namespace

Push push_for(int fd, Push local) {
    struct statfs st {};
    if (storage::call([&] { return ::fstatfs(fd, &st); }) != 0) return local;
    switch (static_cast<std::uint32_t>(st.f_type)) {
        case kNfs:
            return Push::Syncs;
        case kSmb:
        case kCifs:
        case kSmb2:
        case kFuse:
            return Push::Ranges;
        default:
            return local;
    }
}

void Sizes::moved(std::size_t bytes, Clock::duration took) {
    step_ = part_;
    part_ = fit(rate_of(bytes, took), kPartTime, kMinPart, std::min(kMaxPart, step_ * 4));
}

void Sizes::landed(std::size_t bytes, Clock::duration took) {
    if (bytes == 0) return;
    const double rate = rate_of(bytes, took);
    part_ = std::min(part_, fit(rate, kPartTime, kMinPart, std::min(kMaxPart, step_ * 4)));
    slice_ = std::min(part_, std::max(slice_, fit(rate, kSliceTime, kPage, part_)));
}

void Sizes::sliced(std::size_t bytes, Clock::duration took) {
    if (took < kSlowSlice) return;
    // No more than the slices out landed meanwhile, so the slice's own bytes give the rate now,
    // or less.
    const double rate = rate_of(bytes, took);
    part_ = std::min(part_, fit(rate, kPartTime, kMinPart, kMaxPart));
    slice_ = std::min(slice_, fit(rate, kSliceTime, kPage, part_));
    // The window learns the link again, from two slices.
    window_ = 2 * slice_;
    rate_ = rate_before_ = rate;
    best_ = 0;
    knee_ = window_;
    flat_ = 0;
    growing_ = true;
}

void Sizes::arrived(Clock::duration took) {
    if (++trips_ > kTripsKept) {
        trip_before_ = trip_;
        trip_ = Clock::duration::max();
        trips_ = 1;
    }
    trip_ = std::min(trip_, took);
}

void Sizes::round(std::size_t bytes, Clock::duration took, bool full) {
    const double rate = rate_of(bytes, took);
    if (++rounds_ > kRoundsKept) {
        rate_before_ = rate_;
        rate_ = 0;
        rounds_ = 1;
    }
    rate_ = std::max(rate_, rate);
    if (rate >= best_ * kRising) {
        // More out brought more: the window that did is kept, and the next one is twice it.
        best_ = rate;
        knee_ = window_;
        flat_ = 0;
        if (growing_) window_ = std::min(kMaxPart, window_ * kGrowth);
    } else if (!full) {
        // Too little to send to fill the window: the round says nothing of the window.
    } else if (growing_ && ++flat_ >= kFlatRounds) {
        // More out brought no more: the link carries all that the knee kept out.
        growing_ = false;
        window_ = knee_;
        flat_ = 0;
        steady_ = 0;
    } else if (!growing_) {
        steady_ += rate;
        if (++flat_ >= kProbeEvery) {
            // Now and then, two rounds with twice the window out, against the rate the window
            // brings now: a link that has grown since says so.
            growing_ = true;
            best_ = steady_ / flat_;
            steady_ = 0;
            flat_ = kFlatRounds - 2;
            knee_ = window_;
            window_ = std::min(kMaxPart, window_ * 2);
        }
    }
    const double most = std::max(rate_, rate_before_);
    const Clock::duration trip = std::min(trip_, trip_before_);
    const auto longest = trip == Clock::duration::max()
                             ? kSliceMost
                             : std::max<Clock::duration>(kSliceMost, trip / kTripSlices);
    // The most is rounded up to a page: rounded down, a slow link's slices could never grow.
    const std::size_t least = fit(most, kSliceTime, kPage, kMaxPart);
    slice_ = std::clamp(window_ / kSlicesOut / kPage * kPage, least,
                        std::max(least, fit(most, longest, kPage, kMaxPart - kPage) + kPage));
    if (trip != Clock::duration::max()) {
        // No more than a few round trips' worth is ever out.
        const double bytes_out = kWindowMost * most * std::chrono::duration<double>(trip).count();
        window_ = std::min<std::size_t>(
            window_, static_cast<std::size_t>(std::min(bytes_out, static_cast<double>(kMaxPart))) /
                         kPage * kPage);
    }
    window_ = std::max(window_, 2 * slice_);
}

Pace::Pace(int fd, Push push) : fd_(fd), push_(push), ranges_(push != Push::None) {
    Pages told;
    seen_ = (push_ == Push::Ranges || push_ == Push::Syncs) && pages(0, 1, told);
    if (!seen_ || (mount_ = mount_of(fd_)) == 0) return;
    std::lock_guard lock(g_remembered_lock);
    for (const Remembered& r : g_remembered)
        if (r.mount == mount_ && Clock::now() - r.at < kRemembered) sizes_ = r.sizes;
}

void Pace::remember() const {
    if (!seen_ || mount_ == 0) return;
    std::lock_guard lock(g_remembered_lock);
    Remembered* slot = &g_remembered[0];
    for (Remembered& r : g_remembered) {
        if (r.mount == mount_) {
            slot = &r;
            break;
        }
        if (r.at < slot->at) slot = &r;
    }
    *slot = {mount_, Clock::now(), sizes_};
}

bool Pace::pages(off_t from, off_t to, Pages& got) const {
    got = {};
    if (to <= from) return true;
    CachestatRange range{static_cast<std::uint64_t>(from), static_cast<std::uint64_t>(to - from)};
    Cachestat st{};
    if (::syscall(SYS_cachestat, fd_, &range, &st, 0) != 0) return false;
    got = {static_cast<off_t>(st.nr_dirty), static_cast<off_t>(st.nr_writeback)};
    return true;
}

int Pace::start() {
    return start(written_);
}

int Pace::start(off_t to) {
    if (started_ >= to) return 0;
    if (storage::call([&] {
            return ::sync_file_range(fd_, started_, to - started_, SYNC_FILE_RANGE_WRITE);
        }) != 0) {
        if (!unsupported(errno)) return -1;
        // Only a sync pushes here: one per part, which is sized to what a sync takes.
        ranges_ = false;
        seen_ = false;
        push_ = Push::Syncs;
        return 0;
    }
    started_ = to;
    return 0;
}

int Pace::send(off_t to, bool wait) {
    if (!wait && seen_ && !slices_.empty() && look(false) != 0) return -1;
    while (seen_ && started_ < to) {
        const off_t slice = std::min<off_t>(static_cast<off_t>(sizes_.slice()), to - started_);
        if (!slices_.empty() && out() + slice > static_cast<off_t>(sizes_.window())) {
            if (!wait) break;
            round_full_ = true;
            if (look(true) != 0) return -1;
            continue;
        }
        const off_t from = started_;
        if (start(from + slice) != 0) return -1;
        if (!seen_) break;  // only syncs push here
        // A client with all the requests out that it sends at once (FUSE's congestion) leaves the
        // slice in the cache: it is sent again once something has landed.
        Pages left;
        if (!pages(from, started_, left)) return -1;
        if (left.dirty > 0) {
            started_ = from;
            if (!wait) break;
            round_full_ = true;
            if (!slices_.empty() ? look(true) != 0 : busy(from + slice) != 0) return -1;
            continue;
        }
        slices_.push_back({from, started_, Clock::now(), landed_, looked_});
    }
    return 0;
}

int Pace::busy(off_t to) {
    // Nothing of this file is out: the client is busy with other files' writes. One call, until
    // it takes the slice.
    storage::Call call;
    for (;;) {
        std::this_thread::sleep_for(kLookEvery);
        if (::sync_file_range(fd_, started_, to - started_, SYNC_FILE_RANGE_WRITE) != 0) return -1;
        Pages left;
        if (!pages(started_, to, left)) return -1;
        if (left.dirty == 0) return 0;
    }
}

int Pace::drain() {
    if (send(written_, true) != 0) return -1;
    while (seen_ && !slices_.empty())
        if (look(true) != 0) return -1;
    return 0;
}

int Pace::look(bool wait) {
    const off_t before = landed_;
    const auto begun = Clock::now();
    {
        std::optional<storage::Call> call;
        if (wait) call.emplace();
        for (;;) {
            Pages out_now;
            if (!pages(done_, started_, out_now)) return -1;
            // Whole pages count; the end of the file may lie within the last.
            const off_t out = std::min<off_t>(started_ - done_, out_now.out() * kPage);
            landed_ = std::max(landed_, started_ - out);
            looked_ = Clock::now();
            if (landed_ > before || !wait) break;
            // A page the client passed over while it was busy is sent out again.
            if (out_now.dirty > 0 &&
                ::sync_file_range(fd_, done_, started_ - done_, SYNC_FILE_RANGE_WRITE) != 0)
                return -1;
            std::this_thread::sleep_for(kLookEvery);
        }
    }
    const auto now = Clock::now();
    // A wait this slow means the rate fell: what landed gives the rate now, or less.
    if (wait && now - begun >= kSlowSlice) {
        sizes_.sliced(static_cast<std::size_t>(landed_ - before), now - begun);
        round_end_ = landed_;
        round_bytes_ = 0;
        round_full_ = false;
    }
    // The slices landed at the front are done: each is timed, and all are checked at once for
    // a write the storage failed, which a wait reports.
    const off_t from = done_;
    while (!slices_.empty()) {
        const Slice& front = slices_.front();
        Pages left;
        if (!pages(front.from, front.to, left)) return -1;
        if (left.out() > 0) break;
        // What landed while the slice was out, over the time it was: the rate with the window
        // that was out when it was sent; the best of a round trip's slices is the round's.
        const auto took = now - front.looked;
        const auto bytes = static_cast<std::size_t>(landed_ - front.landed);
        if (round_bytes_ == 0 || bytes * std::chrono::duration<double>(round_took_).count() >
                                     round_bytes_ * std::chrono::duration<double>(took).count()) {
            round_bytes_ = bytes;
            round_took_ = took;
        }
        // A round ends with the first slice sent after it began.
        if (front.landed >= round_end_) {
            if (round_bytes_ > 0) sizes_.round(round_bytes_, round_took_, round_full_);
            round_end_ = landed_;
            round_bytes_ = 0;
            round_full_ = false;
        }
        sizes_.arrived(now - front.sent);
        done_ = front.to;
        slices_.pop_front();
    }
    if (done_ > from &&
        storage::call([&] { return ::sync_file_range(fd_, from, done_ - from, kWaitFor); }) != 0)
        return -1;
    if (slices_.empty()) landed_ = done_ = started_;
    return 0;
}

int Pace::pushed() {
    if (push_ != Push::Syncs || ++parts_ < kSyncEvery) return 0;
    // The sync finds nothing left to send.
    parts_ = 0;
    if (seen_ ? drain() != 0 : ranges_ && land(written_) != 0) return -1;
    return sync();
}

int Pace::synced(Clock::time_point begun) {
    if (push_ == Push::None) return 0;
    const off_t from = done_;
    if (sync() != 0) return -1;
    done_ = written_;
    sizes_.landed(static_cast<std::size_t>(done_ - from), Clock::now() - begun);
    return 0;
}

void Sizes::waited(Clock::duration longest) {
    if (longest < kQuickWait) slice_ = std::min(part_, slice_ * 2);
}

int Pace::land(off_t to, Clock::duration& longest) {
    while (ranges_ && done_ < to) {
        const off_t length = std::min(static_cast<off_t>(step()), to - done_);
        const auto begun = Clock::now();
        if (storage::call([&] { return ::sync_file_range(fd_, done_, length, kWaitFor); }) != 0)
            return -1;
        const auto took = Clock::now() - begun;
        sizes_.sliced(static_cast<std::size_t>(length), took);
        longest = std::max(longest, took);
        done_ += length;
    }
    return 0;
}

int Pace::sync() {
    if (push_ != Push::Syncs || synced_ == written_) return 0;
    if (storage::call([&] { return ::fdatasync(fd_); }) != 0) {
        if (!unsupported(errno)) return -1;
        push_ = Push::None;
        return 0;
    }
    synced_ = written_;
    return 0;
}

int Pace::finish() {
    if (push_ == Push::None) return 0;
    if (seen_ ? drain() != 0 : ranges_ && land(written_) != 0) return -1;
    remember();
    done_ = written_;
    return sync();
}

}  // namespace vesk::write_pace
