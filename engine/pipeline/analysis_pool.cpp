/*
 * Keeps one pool per process behind an atomic pointer and runs clients' tasks on detached threads
 * under the pool's lock. wake starts threads up to thread_limit or wakes idle ones. work takes
 * tasks from ready clients in turn, and a thread ends after kIdleThread without work or when
 * threads exceed kPoolThreads plus stalled tasks. run keeps the counters that running(),
 * look_for_stalls and shortage waits read, and look_for_stalls marks silent tasks stalled so wake
 * can add threads in their place.
 */
#include "engine/pipeline/analysis_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace vesk::pipeline::pool {

namespace {

std::atomic<Pool*> g_pool{nullptr};

}  // namespace

// The pool lives as long as the process: its threads may outlast every static. A child process
// has none of its parent's threads, so it starts a pool of its own.
Pool& Pool::get() {
    if (Pool* pool = g_pool.load(std::memory_order_acquire)) return *pool;
    // Registered once; in a forked child the pointer is cleared, so the next get builds a new
    // pool.
    static const int forked = ::pthread_atfork(nullptr, nullptr, [] { g_pool.store(nullptr); });
    (void)forked;
    auto fresh = std::make_unique<Pool>();
    Pool* had = nullptr;
    // If another thread installed a pool first, the fresh one is freed here and the winner's
    // returned.
    if (g_pool.compare_exchange_strong(had, fresh.get())) return *fresh.release();
    return *had;
}

void Pool::remove(const Client& client) {
    const auto it = std::find_if(clients_.begin(), clients_.end(),
                                 [&](const auto& c) { return c.get() == &client; });
    const auto at = static_cast<std::size_t>(it - clients_.begin());
    clients_.erase(it);
    // Keeps the same next client: with A, B, C and cursor_ 2, removing A makes cursor_ 1.
    if (cursor_ > at) --cursor_;
}

void Pool::wake(std::size_t tasks) {
    if (tasks == 0) return;
    if (idle_ > 0) {
        if (tasks == 1)
            work_.notify_one();
        else
            work_.notify_all();
    }
    // Idle threads count as already there: 2 idle and 5 tasks start at most 3 threads.
    for (std::size_t have = idle_; have < tasks && threads_ < thread_limit(); ++have) {
        try {
            std::thread([this] { work(); }).detach();
            ++threads_;
        } catch (const std::system_error&) {
            break;
        }
    }
}

bool Pool::run_here(Client& client, std::unique_lock<std::mutex>& lock) {
    if (running() >= cap_ || !takes(client)) return false;
    run(client.shared_from_this(), lock);
    return true;
}

void Pool::look_for_stalls() {
    const auto now = Clock::now();
    if (now - last_look_ < kStallChecks) return;
    last_look_ = now;
    const bool silent = now - last_end_ >= kStallAfter;
    std::size_t newly = 0;
    for (Task* task : tasks_) {
        if (task->stalled || task->waiting || now - task->since < kStallAfter) continue;
        // While some task came back within kStallAfter, only a leaving client's tasks are taken as
        // stalled.
        if (!silent && !task->client->leaving) continue;
        task->stalled = true;
        ++stalled_;
        ++task->client->stalled;
        task->client->answered = false;
        task->client->changed();
        ++newly;
    }
    if (newly > 0 && any_ready()) wake(newly);
}

void Pool::run(std::shared_ptr<Client> client, std::unique_lock<std::mutex>& lock) {
    // The Task lives on this frame, and tasks_ holds its address only until the erase below.
    Task task{client.get(), Clock::now()};
    tasks_.push_back(&task);
    ++busy_;
    ++client->running;
    client->run_one(*this, task, lock);
    tasks_.erase(std::find(tasks_.begin(), tasks_.end(), &task));
    if (task.stalled) {
        --stalled_;
        --client->stalled;
    }
    --client->running;
    client->answered = true;
    last_end_ = Clock::now();
    --busy_;
    ++releases_;
    // Wakes tasks in unlocked that wait for another task to give a descriptor back.
    if (waiting_ > 0) released_.notify_all();
    client->changed();
}

std::shared_ptr<Client> Pool::next_ready() {
    const std::size_t n = clients_.size();
    for (std::size_t k = 0; k < n; ++k) {
        // Round robin: with 3 clients and cursor_ 2, looks at 2, 0, 1.
        const std::size_t i = (cursor_ + k) % n;
        if (takes(*clients_[i])) {
            cursor_ = (i + 1) % n;
            return clients_[i];
        }
    }
    return nullptr;
}

bool Pool::any_ready() const {
    return std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return takes(*c); });
}

void Pool::work() {
    std::unique_lock lock(mutex);
    for (;;) {
        // Threads freed when stalled tasks came back leave once the rest are enough,
        // handing what there is to do to one of those.
        if (threads_ > kPoolThreads + stalled_) {
            // Hands the wake-up on before leaving, so ready work does not sit while idle threads
            // sleep.
            if (idle_ > 0 && running() < cap_ && any_ready()) work_.notify_one();
            break;
        }
        if (auto client = running() < cap_ ? next_ready() : nullptr) {
            run(std::move(client), lock);
            continue;
        }
        ++idle_;
        const bool woken =
            work_.wait_for(lock, kIdleThread, [&] { return running() < cap_ && any_ready(); });
        --idle_;
        if (!woken) break;
    }
    --threads_;
}

}  // namespace vesk::pipeline::pool
