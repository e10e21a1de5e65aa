#include "engine/write_pace.hpp"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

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
std::size_t fit(double rate, std::chrono::milliseconds time, std::size_t least, std::size_t most) {
    const double bytes = rate * std::chrono::duration<double>(time).count();
    const auto size = static_cast<std::size_t>(std::min(bytes, static_cast<double>(most)));
    return std::max(least, size / kPage * kPage);
}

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
}

int Pace::start() {
    if (started_ == written_) return 0;
    if (storage::call([&] {
            return ::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE);
        }) != 0) {
        if (!unsupported(errno)) return -1;
        // Only a sync pushes here: one per part, which is sized to what a sync takes.
        ranges_ = false;
        push_ = Push::Syncs;
        return 0;
    }
    started_ = written_;
    return 0;
}

int Pace::pushed() {
    if (push_ != Push::Syncs || ++parts_ < kSyncEvery) return 0;
    // The sync finds nothing left to send.
    parts_ = 0;
    if (ranges_ && land(written_) != 0) return -1;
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
    if (ranges_ && land(written_) != 0) return -1;
    done_ = written_;
    return sync();
}

}  // namespace vesk::write_pace
