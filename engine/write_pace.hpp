#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "engine/storage_calls.hpp"

// Writing a file from start to end in parts, each one call to storage that holds no more than a
// short while of work at the storage's pace. A part is sized to the rate measured so far; where a
// cache holds what was written (a share's, or the local cache before an fsync), it is pushed to
// the storage as the writing goes, so that a close or fsync has only the last part or two left:
// a share's client caches writes and sends them all at close.
namespace vesk::write_pace {

inline constexpr std::size_t kMinPart = std::size_t{64} << 10;
inline constexpr std::size_t kMaxPart = std::size_t{16} << 20;
// What one part should take; well within the time after which storage counts as not answering.
inline constexpr std::chrono::milliseconds kPartTime{250};
// With syncs, the parts between two of them.
inline constexpr int kSyncEvery = 4;

enum class Push {
    None,    // left to the cache: a local copy keeps the speed of the cache
    Ranges,  // each part's range is written out while the next is made (sync_file_range)
    Syncs,   // fdatasync every kSyncEvery parts: NFS commits its writes only on a sync or a close
};

// How to push writes to the file system of `fd`: file systems that cache writes for a server
// (NFS, SMB, FUSE) are pushed, others only if `local` is given (for a file synced anyway). One
// call to storage.
Push push_for(int fd, Push local);

class Pace {
  public:
    Pace(int fd, Push push) : fd_(fd), push_(push) {}

    // Bytes for the next part.
    std::size_t part() const { return part_; }

    // One part, as one call to storage: `move(n)` appends at most `n` bytes to the file and gives
    // how many (0 when there are none left, -1 with errno on failure); then what the cache holds
    // is pushed. Gives what `move` gave, or -1 with errno when the push fails.
    template <typename F>
    ssize_t next(F&& move) {
        storage::Call call;
        const auto start = Clock::now();
        const ssize_t n = move(part_);
        if (n <= 0) return n;
        written_ += n;
        if (pushed(static_cast<std::size_t>(n), start) != 0) return -1;
        return n;
    }

    // Pushes what is left, as one call; 0, or -1 with errno.
    int finish();

  private:
    using Clock = std::chrono::steady_clock;
    // After a part of `n` bytes begun at `start`: pushes and measures; 0, or -1 with errno.
    int pushed(std::size_t n, Clock::time_point start);
    void measured(off_t bytes, Clock::duration took);

    int fd_;
    Push push_;
    std::size_t part_ = kMinPart;
    off_t written_ = 0;
    off_t started_ = 0;  // Ranges: written out from here on is under way, not waited for
    off_t done_ = 0;     // pushed and waited for
    int parts_ = 0;      // Syncs: parts since the last sync
    Clock::duration since_done_{};
};

}  // namespace vesk::write_pace
