#pragma once

// The one analysis pool of the process: threads shared by every analysis running at once, and the
// rules by which it takes a task whose storage stopped answering as stalled.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/pipeline/analysis.hpp"

namespace vesk::pipeline::pool {

using Clock = std::chrono::steady_clock;

// A shortage of descriptors that none of the analyses' own tasks can end is waited out this
// many times, a pause each, before the task meeting it fails with its text.
inline constexpr int kShortageTries = 500;
inline constexpr std::chrono::milliseconds kShortagePause{10};
// Tasks that meet no shortage of descriptors before the pool runs one more at once again.
inline constexpr std::size_t kSuccessesPerStep = 16;
// A thread that finds no work for this long ends.
inline constexpr std::chrono::seconds kIdleThread{5};
// A task whose try has not come back for this long, while no task of the pool came back either
// (or whose analysis was stopped), is stalled: its storage has stopped answering. Far longer than
// a file takes on a share that answers (a few ms at 1 ms a call), short enough for another job to
// go on at once to the eye. A busy pool that still ends tasks takes none as stalled: one slow
// file among 50 jobs on a loaded machine does not make it start another thread.
inline constexpr std::chrono::milliseconds kStallAfter{250};
// How often the callers waiting on the pool look for stalled tasks.
inline constexpr std::chrono::milliseconds kStallChecks{50};

class Client;

// One task under way on the pool; lives on the stack of the thread running it.
struct Task {
    Client* client;
    Clock::time_point since;  // when its current try began
    bool stalled = false;
    bool waiting = false;  // for a descriptor, between tries
};

class Pool;

// The work of one analysis on the pool. Its members are guarded by the pool's lock. The pool and
// the tasks under way share it, so that a task that comes back after its analysis has returned
// finds it still there.
class Client : public std::enable_shared_from_this<Client> {
  public:
    virtual ~Client() = default;
    // Whether one of its tasks may be taken now.
    virtual bool ready() const = 0;
    // Takes one task and runs it, the lock released meanwhile.
    virtual void run_one(Pool& pool, Task& task, std::unique_lock<std::mutex>& lock) = 0;
    // One of its tasks has ended or stalled.
    virtual void changed() = 0;

    std::size_t running = 0;  // its tasks under way, stalled ones included
    std::size_t stalled = 0;  // of those, the ones stalled
    bool answered = true;     // whether a task of it has ended since one last stalled
    bool leaving = false;     // its caller is returning after a stop
};

// Threads shared by every analysis, which take one task at a time from each analysis with work
// in turn, so that a small job dropped after a large one is not kept waiting behind it. Each
// task has at most one file or folder open, so the threads also bound the descriptors open.
// When the system runs out of descriptors all the same (a low limit, or the rest of the
// program), the pool runs only as many tasks at once as it had then, and a task that met the
// shortage tries again once another ends.
//
// The bound of kPoolThreads counts tasks that run: a task whose storage stopped answering
// (stalled) no longer counts, so the pool starts another thread for the other analyses, up to
// kPoolThreadsHardCap threads in all. An analysis whose task stalled is given no more until one
// of its tasks comes back, so its stalled tasks do not multiply while its storage is silent.
// Stalls are looked for by the callers of the analyses, which wait on the pool meanwhile: only
// a caller needs a thread the stalled tasks hold.
class Pool {
  public:
    static Pool& get();

    std::mutex mutex;

    // Under the lock, as is everything below.
    void add(std::shared_ptr<Client> client) { clients_.push_back(std::move(client)); }
    void remove(const Client& client);

    // `tasks` more may be taken: wakes idle threads for them and starts threads up to the
    // pool's size. Without a thread to be had the pool goes on with those it has.
    void wake(std::size_t tasks);

    // With no thread at all (none could be started) callers run their own tasks.
    bool threadless() const { return threads_ == 0; }

    // Runs one task of `client` on the calling thread, if one may be taken now.
    bool run_here(Client& client, std::unique_lock<std::mutex>& lock);

    // Takes the tasks that have not come back for kStallAfter, while no other task did, as
    // stalled, and gives their places to the analyses with work; at most every kStallChecks,
    // however many callers look.
    void look_for_stalls();

    // Whether `client` has work that no thread can take: every thread the pool may have holds a
    // task that stalled. One comes back, or none ever does.
    bool held_by_stalls(const Client& client) const {
        return takes(client) && idle_ == 0 && threads_ >= kPoolThreadsHardCap && busy_ == stalled_;
    }

    // Runs `attempt(last_try)` without the lock until it meets no shortage of descriptors
    // (returns false). Its task keeps its place meanwhile.
    template <typename Attempt>
    void unlocked(Task& task, std::unique_lock<std::mutex>& lock, Attempt&& attempt) {
        for (int alone = 0;;) {
            task.since = Clock::now();
            lock.unlock();
            const bool short_of = attempt(alone >= kShortageTries);
            lock.lock();
            if (!short_of) {
                if (cap_ < kPoolThreads && ++successes_ >= kSuccessesPerStep) {
                    ++cap_;
                    successes_ = 0;
                    if (idle_ > 0) work_.notify_one();
                }
                return;
            }
            successes_ = 0;
            // The other tasks holding a descriptor now are as many as the system gives; of
            // them, those that run bound the pool from now on.
            const std::size_t holding = busy_ - waiting_ - 1;
            const std::size_t stalled_others = stalled_ - (task.stalled ? 1 : 0);
            cap_ = std::max<std::size_t>(holding - std::min(holding, stalled_others), 1);
            ++waiting_;
            task.waiting = true;
            if (holding == 0) {
                // Not the analyses' doing: wait a while for it to pass.
                ++alone;
                released_.wait_for(lock, kShortagePause);
            } else {
                const auto seen = releases_;
                released_.wait_for(lock, kShortagePause * 10, [&] { return releases_ != seen; });
            }
            task.waiting = false;
            --waiting_;
        }
    }

  private:
    // Tasks under way that count against the pool's bound.
    std::size_t running() const { return busy_ - stalled_; }
    // Threads it may have: one per running task, one more per stalled one, up to the hard cap.
    std::size_t thread_limit() const {
        return std::min(kPoolThreads + stalled_, kPoolThreadsHardCap);
    }

    static bool takes(const Client& client) {
        // Once a task of it stalls its storage may not be answering: it gets more only when
        // one comes back.
        return client.ready() && (client.answered || client.stalled == 0);
    }

    void run(std::shared_ptr<Client> client, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<Client> next_ready();

    bool any_ready() const;

    void work();

    std::vector<std::shared_ptr<Client>> clients_;
    std::size_t cursor_ = 0;  // the client whose turn is next
    std::vector<Task*> tasks_;
    std::condition_variable work_;
    std::condition_variable released_;
    Clock::time_point last_look_;
    Clock::time_point last_end_;  // of a task
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    std::size_t busy_ = 0;     // tasks under way
    std::size_t stalled_ = 0;  // of those, tasks stalled
    std::size_t waiting_ = 0;  // of those, tasks waiting to try again after a shortage
    std::size_t cap_ = kPoolThreads;
    std::size_t successes_ = 0;
    std::uint64_t releases_ = 0;
};

}  // namespace vesk::pipeline::pool
