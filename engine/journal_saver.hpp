#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/error.hpp"
#include "engine/rollback.hpp"

namespace vesk::rollback {

// Saves one run's journal while the run goes on. The run hands over each item's outcome once its
// operation has returned; a thread of the run's own writes what it was handed at most every
// `every`, so the copying never waits for a save's fsync, and a save never records more than was
// done. The process has a few such threads: a run that finds none free (or none can start) saves
// when `record` finds a save due, as before. The journal's history belongs to the saver until
// `finish`: nothing else may touch it.
class JournalSaver {
  public:
    using Clock = std::chrono::steady_clock;

    // `run` is the index of the run in the journal's history; the journal was just saved.
    JournalSaver(Journal& journal, std::size_t run, Clock::duration every);
    ~JournalSaver();
    JournalSaver(const JournalSaver&) = delete;
    JournalSaver& operator=(const JournalSaver&) = delete;

    // Entry `entry` of the run is Done (no error) or Failed (with the error).
    void record(std::size_t entry, std::optional<std::string> error);

    // The error of the save that failed, once one has: no later save is tried until `finish`.
    std::optional<Error> failure() const;

    // Waits for a save under way, ends the thread and puts every outcome handed over into the
    // journal's history, which is the caller's again. The last, durable save is the caller's.
    void finish();

  private:
    struct Outcome {
        std::size_t entry;
        std::optional<std::string> error;
    };

    void loop();
    // Takes the outcomes handed over so far and saves them; false when the save failed.
    bool save_pending(std::unique_lock<std::mutex>& lock);
    void apply(std::vector<Outcome>& outcomes);

    Journal& journal_;
    const std::size_t run_;
    const Clock::duration every_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Outcome> pending_;
    std::optional<Error> failure_;
    bool waiting_for_outcomes_ = false;  // the thread sleeps until one is handed over
    bool stopping_ = false;
    Clock::time_point next_save_;  // when the run has no thread, its next save
    std::thread thread_;
};

}  // namespace vesk::rollback
