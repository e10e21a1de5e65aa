#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include "engine/storage_calls.hpp"

// Reading or writing a file from start to end in parts, each one call to storage that holds no
// more than a short while of work at the storage's pace. A part is sized to the rate measured so
// far; where a cache holds what was written (a share's, or the local cache before an fsync), it
// is pushed to the storage as the writing goes and waited for in slices, each its own call, so
// that no wait holds more than a sliver of work even when the rate falls, and a close or fsync
// finds nothing left: a share's client caches writes and sends them all at close.
namespace vesk::write_pace {

using Clock = std::chrono::steady_clock;

// Parts and slices are whole pages, so that each slice's range is one of the cache's.
inline constexpr std::size_t kPage = 4096;
// A page takes kPartTime on a link of 16 KB/s.
inline constexpr std::size_t kMinPart = kPage;
inline constexpr std::size_t kMaxPart = std::size_t{16} << 20;
// What one part should take; well within the time after which storage counts as not answering.
inline constexpr std::chrono::milliseconds kPartTime{250};
// What one slice holds at the rate measured, at least: should the rate then fall 500×, it takes
// half a second.
inline constexpr std::chrono::milliseconds kSliceTime{1};
// A wait for a slice this slow means the rate fell: parts and slices are sized to it at once.
// Well above a share's round trip, which a slice can take however small it is.
inline constexpr std::chrono::milliseconds kSlowSlice{125};
// Slices sent out and not yet waited for: all that a fall of the rate leaves to drain, since a
// share's client may send them in any order.
inline constexpr off_t kInFlight = 2;
// While every wait for a slice returns within this, slices grow: the storage took them as fast as
// they came, so the rate measured was the slices', not the storage's. What is out then lands
// within about this, and within a second should the rate fall 500×.
inline constexpr std::chrono::milliseconds kQuickWait{2};
// With syncs, the parts between two of them.
inline constexpr int kSyncEvery = 4;

enum class Push {
    None,    // left to the cache: a local copy keeps the speed of the cache; also for reads
    Parts,   // a local disk's: each part is written out while the next is made (sync_file_range)
    Ranges,  // a share's: Parts, a slice at a time, so that no wait holds more than a slice
    Syncs,   // Ranges, and fdatasync every kSyncEvery parts: NFS commits only on a sync or close
};

// How to push writes to the file system of `fd`: file systems that cache writes for a server
// (NFS, SMB, FUSE) are pushed, others only if `local` is given (for a file synced anyway). One
// call to storage.
Push push_for(int fd, Push local);

// The size of the next part and of the next slice of a wait, from what the earlier ones took.
// Parts grow by steps, since a rate measured on a small part says little, and shrink at once.
class Sizes {
  public:
    std::size_t part() const { return part_; }
    std::size_t slice() const { return slice_; }

    // The last part's own call (a read, a write into the cache) moved `bytes` in `took`.
    void moved(std::size_t bytes, Clock::duration took);
    // While the last part was made, in `took` from its start, `bytes` reached the storage.
    void landed(std::size_t bytes, Clock::duration took);
    // One slice of a wait for what the cache holds.
    void sliced(std::size_t bytes, Clock::duration took);
    // The longest wait for a slice while the last part was made.
    void waited(Clock::duration longest);

  private:
    std::size_t part_ = kMinPart;
    std::size_t step_ = kMinPart;  // the part last moved, which growth starts from
    std::size_t slice_ = kPage;
};

class Pace {
  public:
    Pace(int fd, Push push) : fd_(fd), push_(push), ranges_(push != Push::None) {}

    // Bytes for the next part.
    std::size_t part() const { return sizes_.part(); }

    // One part: `move(n)` reads or appends at most `n` bytes after those it moved before and
    // gives how many (0 when there are none left, -1 with errno on failure). Onto a share, the
    // part is moved a slice per call, each sent out at once, and what is out beyond kInFlight
    // slices is waited for, a slice per call; onto a local disk pushed, the part is one call, sent
    // out, and the one before it waited for; elsewhere it is one call. Gives the bytes moved, 0 at
    // the end, or -1 with errno.
    template <typename F>
    ssize_t next(F&& move) {
        const auto begun = Clock::now();
        const std::size_t part = sizes_.part();
        if (!ranges_) {
            ssize_t n = 0;
            {
                storage::Call call;
                n = move(part);
                if (n <= 0) return n;
                sizes_.moved(static_cast<std::size_t>(n), Clock::now() - begun);
                written_ += n;
            }
            return synced(begun) == 0 ? n : -1;
        }
        const off_t from = done_;
        std::size_t n = 0;
        Clock::duration moving{}, longest{};
        while (n < part && ranges_) {
            const std::size_t asked = std::min(step(), part - n);
            const auto at = Clock::now();
            ssize_t moved = 0;
            {
                storage::Call call;
                moved = move(asked);
            }
            moving += Clock::now() - at;
            if (moved < 0) return -1;
            n += static_cast<std::size_t>(moved);
            written_ += moved;
            if (start() != 0 || land(started_ - in_flight(), longest)) return -1;
            if (static_cast<std::size_t>(moved) < asked) break;  // the end
        }
        if (n == 0) return 0;
        sizes_.moved(n, moving);
        sizes_.landed(static_cast<std::size_t>(done_ - from), Clock::now() - begun);
        if (push_ != Push::Parts) sizes_.waited(longest);
        return pushed() == 0 ? static_cast<ssize_t>(n) : -1;
    }

    // Waits for what is left, a slice per call, then syncs where syncs are the push; 0, or -1
    // with errno.
    int finish();

  private:
    // What is moved, and waited for, at a time: a local disk takes whole parts, since it keeps
    // its pace; a share's rate may fall between two of them.
    std::size_t step() const { return push_ == Push::Parts ? sizes_.part() : sizes_.slice(); }
    off_t in_flight() const {
        return push_ == Push::Parts ? static_cast<off_t>(sizes_.part())
                                    : kInFlight * static_cast<off_t>(sizes_.slice());
    }
    // Sends out what was written and not sent yet, as one call.
    int start();
    // After a part whose bytes are out: a sync where it is time.
    int pushed();
    // After a part begun at `begun` where only syncs push: the sync.
    int synced(Clock::time_point begun);
    // Waits until the cache holds nothing before `to`, a slice per call; `longest` keeps the
    // longest wait.
    int land(off_t to, Clock::duration& longest);
    int land(off_t to) {
        Clock::duration longest{};
        return land(to, longest);
    }
    // One fdatasync, as one call; one a file system refuses is left out from then on.
    int sync();

    int fd_;
    Push push_;
    bool ranges_;  // sync_file_range works here
    Sizes sizes_;
    off_t written_ = 0;
    off_t started_ = 0;  // written out from here on is under way, not waited for
    off_t done_ = 0;     // pushed and waited for
    off_t synced_ = 0;   // Syncs: up to where the last sync went
    int parts_ = 0;      // Syncs: parts since the last sync
};

}  // namespace vesk::write_pace
