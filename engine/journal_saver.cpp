#include "engine/journal_saver.hpp"

#include <atomic>
#include <system_error>
#include <utility>

#include "engine/storage_calls.hpp"

namespace vesk::rollback {

namespace {

// Savers with a thread, across the process. A run past the cap saves in between its items.
constexpr int kMaxSaverThreads = 8;
std::atomic<int> g_saver_threads{0};

}  // namespace

JournalSaver::JournalSaver(Journal& journal, std::size_t run, Clock::duration every)
    : journal_(journal), run_(run), every_(every), next_save_(Clock::now() + every) {
    // The saves are calls of the run's own work: a journal folder that stops answering is said
    // as it was while the run saved by itself.
    const storage::Owner owner = storage::current_owner();
    const storage::Waits* waits = storage::current_waits();
    if (g_saver_threads.fetch_add(1) >= kMaxSaverThreads) {
        g_saver_threads.fetch_sub(1);
        return;
    }
    try {
        thread_ = std::thread([this, owner, waits = waits ? *waits : storage::Waits{}] {
            storage::Work work(owner, waits);
            loop();
        });
    } catch (const std::system_error&) {
        // No thread to be had: the run saves in between its items, as runs past the cap do.
        g_saver_threads.fetch_sub(1);
    }
}

JournalSaver::~JournalSaver() {
    finish();
}

void JournalSaver::record(std::size_t entry, std::optional<std::string> error) {
    std::unique_lock lock(mutex_);
    pending_.push_back({entry, std::move(error)});
    if (thread_.joinable()) {
        // Woken only when asleep for want of outcomes: a wake per item would cost a fast run of
        // moves a system call each.
        if (std::exchange(waiting_for_outcomes_, false)) {
            lock.unlock();
            wake_.notify_one();
        }
        return;
    }
    if (!failure_ && !stopping_ && Clock::now() >= next_save_) {
        save_pending(lock);
        next_save_ = Clock::now() + every_;
    }
}

std::optional<Error> JournalSaver::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void JournalSaver::finish() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) {
        thread_.join();
        g_saver_threads.fetch_sub(1);
    }
    apply(pending_);
    pending_.clear();
}

void JournalSaver::loop() {
    std::unique_lock lock(mutex_);
    Clock::time_point next = next_save_;
    for (;;) {
        waiting_for_outcomes_ = true;
        wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        waiting_for_outcomes_ = false;
        if (stopping_) return;
        // Outcomes that arrive meanwhile go into the same save.
        if (wake_.wait_until(lock, next, [&] { return stopping_; })) return;
        if (!save_pending(lock)) return;
        next = Clock::now() + every_;
    }
}

bool JournalSaver::save_pending(std::unique_lock<std::mutex>& lock) {
    std::vector<Outcome> outcomes;
    outcomes.swap(pending_);
    lock.unlock();
    apply(outcomes);
    auto saved = journal_.save();
    lock.lock();
    if (saved) return true;
    failure_ = std::move(saved).error();
    return false;
}

void JournalSaver::apply(std::vector<Outcome>& outcomes) {
    std::vector<RollbackEntry>& entries = journal_.history().runs[run_].entries;
    for (Outcome& outcome : outcomes) {
        RollbackEntry& entry = entries[outcome.entry];
        entry.status = outcome.error ? EntryStatus::Failed : EntryStatus::Done;
        entry.error = std::move(outcome.error);
    }
}

}  // namespace vesk::rollback
