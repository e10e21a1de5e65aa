#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

// Calls to storage in flight, by the work they are made for (a job, one folder of a project's
// history). Storage that does not answer is told from storage that is only slow by the oldest
// call still out, never by how often the work reports progress.
namespace vesk::storage {

using Clock = std::chrono::steady_clock;
// Whose work a call is for; 0 is nobody's, and its calls are not watched.
using Owner = std::uint64_t;

// A call out this long means the storage is not answering.
inline constexpr std::chrono::seconds kNotAnswering{3};

// What the work on a thread does while it waits for a turn rather than for storage: it stops
// waiting once `stop` is requested, and tells `folder_wait` when it starts (true) and stops
// (false) waiting for another run into a folder.
struct Waits {
    std::stop_token stop;
    std::function<void(const std::filesystem::path& folder, bool waiting)> folder_wait;
};

// While it lives, the calls of this thread are made for `owner`. Nests: the innermost holds.
class Work {
  public:
    explicit Work(Owner owner, Waits waits = {});
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

    struct Slot;

  private:
    Slot* slot_;
    Slot* outer_;
};

// One blocking call to storage, out from its start until it returns. Calls made inside one count
// as part of it. Costs nothing when the thread works for nobody.
class Call {
  public:
    Call() noexcept;
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

  private:
    Work::Slot* slot_;
};

// `f()` as one call.
template <typename F>
decltype(auto) call(F&& f) {
    Call c;
    return f();
}

// How long the oldest call out for `owner` has been out at `now`; none when none is out.
std::optional<Clock::duration> out_for(Owner owner, Clock::time_point now = Clock::now());
inline bool not_answering(Owner owner, Clock::time_point now = Clock::now()) {
    auto out = out_for(owner, now);
    return out && *out >= kNotAnswering;
}

// The owner of this thread's calls, 0 for none: work handed to another thread carries it along.
Owner current_owner();
// The waits of this thread's work; none outside one.
const Waits* current_waits();

// An owner for work that is no job's; never a job's number.
Owner new_owner();

}  // namespace vesk::storage
