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

int Pace::pushed(std::size_t n, Clock::time_point start) {
    switch (push_) {
        case Push::None:
            measured(static_cast<off_t>(n), Clock::now() - start);
            return 0;
        case Push::Ranges: {
            // This part goes out while the one before it is waited for.
            const off_t before = started_;
            if (::sync_file_range(fd_, started_, written_ - started_, SYNC_FILE_RANGE_WRITE) != 0) {
                if (!unsupported(errno)) return -1;
                push_ = Push::Syncs;
                return pushed(n, start);
            }
            started_ = written_;
            if (before == done_) return 0;
            if (::sync_file_range(fd_, done_, before - done_, kWaitFor) != 0) return -1;
            measured(before - done_, Clock::now() - start);
            done_ = before;
            return 0;
        }
        case Push::Syncs: {
            since_done_ += Clock::now() - start;
            if (++parts_ < kSyncEvery) return 0;
            const auto sync_start = Clock::now();
            if (::fdatasync(fd_) != 0) {
                if (!unsupported(errno)) return -1;
                push_ = Push::None;
                return 0;
            }
            measured(written_ - done_, since_done_ + (Clock::now() - sync_start));
            done_ = written_;
            parts_ = 0;
            since_done_ = {};
            return 0;
        }
    }
    return 0;
}

int Pace::finish() {
    return storage::call([&] {
        if (written_ == done_) return 0;
        int r = 0;
        if (push_ == Push::Ranges) r = ::sync_file_range(fd_, done_, written_ - done_, kWaitFor);
        if (push_ == Push::Syncs) r = ::fdatasync(fd_);
        if (r != 0 && !unsupported(errno)) return -1;
        done_ = written_;
        return 0;
    });
}

void Pace::measured(off_t bytes, Clock::duration took) {
    if (bytes <= 0) return;
    const double seconds = std::max(std::chrono::duration<double>(took).count(), 1e-6);
    const double fits =
        static_cast<double>(bytes) / seconds * std::chrono::duration<double>(kPartTime).count();
    // Grows by steps, since a rate measured on a small part says little; shrinks at once.
    const std::size_t most = std::min(kMaxPart, part_ * 4);
    const auto size = static_cast<std::size_t>(std::min(fits, static_cast<double>(most)));
    part_ = std::max(kMinPart, size / kMinPart * kMinPart);
}

}  // namespace vesk::write_pace
