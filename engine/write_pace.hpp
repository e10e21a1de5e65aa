#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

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

// Where the cache tells which pages are still on their way (cachestat), what is out is sized as a
// link's window is: it grows while the rate that lands grows with it, as a round trip's worth does.
// A slice holds at least a tenth of it, since a share's client sends only a few requests at once
// (FUSE leaves the rest in the cache once 9 are out) and the window must still be under way.
inline constexpr std::size_t kSlicesOut = 10;
// Though never more than this at the rate, or a sixth of a round trip where that is more: should
// the rate fall 500x, a slice still lands within a second, or within 85 round trips on a share
// far away, where the few requests out must still hold more than a round trip's worth.
inline constexpr std::chrono::milliseconds kSliceMost{2};
inline constexpr int kTripSlices = 6;
// The window grows fourfold every round in which the rate that lands rose by a quarter or more,
// and stops at the window that brought the last such rise once kFlatRounds in a row with the
// window full brought none; it is never more than kWindowMost round trips at the rate.
inline constexpr double kRising = 1.25;
inline constexpr std::size_t kGrowth = 4;
inline constexpr int kFlatRounds = 3;
inline constexpr double kWindowMost = 4;
// Once it stops, it is tried at twice its size every kProbeEvery rounds with the window full.
inline constexpr int kProbeEvery = 16;
// The round trip kept is the least of the last 32 to 64 slices, the rate the most of the last 4
// to 8 rounds: a wait lengthened by a busy machine is no round trip, and one round that found
// little to send is no rate.
inline constexpr int kTripsKept = 32;
inline constexpr int kRoundsKept = 4;
// A look at what has landed, while nothing has: often enough that a slice is sent out soon after
// room is made, not so often that the looks cost what the copy does.
inline constexpr std::chrono::microseconds kLookEvery{250};
// What a part's move call holds at least, of what the part holds: a share's client may make a
// round trip for every write, and the slices out are sent between two such calls.
inline constexpr std::size_t kLeastMove = std::size_t{1} << 20;
// How long the sizes a file ended with onto a share are where the next file onto it starts.
inline constexpr std::chrono::seconds kRemembered{10};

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

    // Bytes to keep out where the cache tells what has landed: as many as bring a higher rate,
    // and at least two slices.
    std::size_t window() const { return window_; }
    // A slice landed `took` after it was sent out: the round trip, or more.
    void arrived(Clock::duration took);
    // `bytes` landed in `took`, a window's worth or more: the rate the storage takes, or less
    // where it took them sooner. The window grows while the rate grows with it.
    // `full`: the window was full within the round, and room for more waited for.
    void round(std::size_t bytes, Clock::duration took, bool full);

  private:
    std::size_t part_ = kMinPart;
    std::size_t step_ = kMinPart;  // the part last moved, which growth starts from
    std::size_t slice_ = kPage;
    std::size_t window_ = 2 * kPage;
    // The least round trip of this batch of slices and of the one before; the most rate of this
    // batch of rounds and of the one before.
    Clock::duration trip_ = Clock::duration::max(), trip_before_ = Clock::duration::max();
    int trips_ = 0;
    double rate_ = 0, rate_before_ = 0;
    int rounds_ = 0;
    // While the window grows: the best rate yet, the window that brought it, rounds since.
    bool growing_ = true;
    double best_ = 0;
    std::size_t knee_ = 2 * kPage;
    int flat_ = 0;
    double steady_ = 0;  // once it stopped: the rates of the rounds since, summed
};

class Pace {
  public:
    Pace(int fd, Push push);

    // Bytes for the next part.
    std::size_t part() const { return sizes_.part(); }

    // One part: `move(n)` reads or appends at most `n` bytes after those it moved before and
    // gives how many (0 when there are none left, -1 with errno on failure). Onto a share whose
    // cache tells what has landed, the part is moved in calls of a megabyte or a window and sent
    // out in slices, keeping a window out, each wait one call that ends when anything lands;
    // onto another share, it is moved a slice per call, each sent out at once, and what is out
    // beyond kInFlight slices is waited for, a slice per call; onto a local disk pushed, the part
    // is one call, sent out, and the one before it waited for; elsewhere it is one call. Gives
    // the bytes moved, 0 at the end, or -1 with errno.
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
        // Where the cache tells what has landed, a move holds a megabyte or a window, so that
        // its own round trip, which a share's client may make for every write, costs little
        // beside the bytes it sends; slices are sent between moves while less than the window
        // is out, and the rest once the part is moved. Elsewhere a move holds a step, sent out
        // at once, and what is out beyond kInFlight slices is waited for.
        const bool seen = seen_;
        const off_t from = seen ? landed_ : done_;
        std::size_t n = 0;
        Clock::duration moving{}, longest{};
        while (n < part && ranges_) {
            const std::size_t asked = std::min(
                part - n, seen ? std::max({kLeastMove, sizes_.slice(), sizes_.window()}) : step());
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
            if (seen ? send(written_, false) != 0
                     : start() != 0 || land(started_ - in_flight(), longest) != 0)
                return -1;
            if (static_cast<std::size_t>(moved) < asked) break;  // the end
        }
        if (n == 0) return 0;
        sizes_.moved(n, moving);
        if (seen) {
            if (send(written_, true) != 0) return -1;
            sizes_.landed(static_cast<std::size_t>(landed_ - from), Clock::now() - begun);
        } else {
            sizes_.landed(static_cast<std::size_t>(done_ - from), Clock::now() - begun);
            if (push_ != Push::Parts) sizes_.waited(longest);
        }
        return pushed() == 0 ? static_cast<ssize_t>(n) : -1;
    }

    // Waits for what is left, a slice per call, then syncs where syncs are the push; 0, or -1
    // with errno.
    int finish();

  private:
    // Sends out what was written before `to`, a slice at a time, keeping no more than the window
    // out: waiting for room where `wait`, else as far as there is room now.
    int send(off_t to, bool wait);
    // Sends out all that was written and waits until it has landed.
    int drain();
    // Waits, as one call, until the client takes [started_, to), which it left in the cache while
    // busy with other files' writes.
    int busy(off_t to);
    // Looks at what has landed: where `wait`, as one call until some of what is out has, every
    // kLookEvery. Then takes the slices landed off the front, checks them for a write that
    // failed, and measures.
    int look(bool wait);
    // Keeps the sizes for the next file onto the same mount.
    void remember() const;
    // The pages of [from, to) the cache holds still to send, and those under way to the storage.
    struct Pages {
        off_t dirty = 0, under_way = 0;
        off_t out() const { return dirty + under_way; }
    };
    // Those pages into `got`; false, with errno, where the cache does not tell.
    bool pages(off_t from, off_t to, Pages& got) const;
    // What is out, as last seen.
    off_t out() const { return started_ - landed_; }

    // What is moved, and waited for, at a time: a local disk takes whole parts, since it keeps
    // its pace; a share's rate may fall between two of them.
    std::size_t step() const { return push_ == Push::Parts ? sizes_.part() : sizes_.slice(); }
    off_t in_flight() const {
        return push_ == Push::Parts ? static_cast<off_t>(sizes_.part())
                                    : kInFlight * static_cast<off_t>(sizes_.slice());
    }
    // Sends out what was written and not sent yet, as one call; or what was written before `to`.
    int start();
    int start(off_t to);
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

    // Where the cache tells what has landed: the slices sent out, in order, not yet seen landed.
    struct Slice {
        off_t from, to;
        Clock::time_point sent;
        off_t landed;  // landed_ when it was sent, and when that was seen
        Clock::time_point looked;
    };
    bool seen_ = false;
    std::uint64_t mount_ = 0;
    std::deque<Slice> slices_;
    off_t landed_ = 0;  // what is sent out and seen landed, in whatever order
    Clock::time_point looked_ = Clock::now();  // when landed_ was seen
    // A round: from the landing of a slice to that of the first sent after it; its best slice's
    // bytes landed while it was out, and the time it was; whether room was waited for.
    off_t round_end_ = 0;
    std::size_t round_bytes_ = 0;
    Clock::duration round_took_{};
    bool round_full_ = false;
};

}  // namespace vesk::write_pace
