/*
 * Timer is a move-only handle holding one stop callback, which the friend Runtime can set;
 * destruction, stop or move-assignment runs it.
 */
#pragma once

#include <functional>
#include <utility>

namespace vesk::ui {

class Runtime;

// A running timer; stops when destroyed.
class Timer {
  public:
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // stop_ starts empty here, so the assignment's stop() does nothing.
    Timer(Timer&& o) noexcept { *this = std::move(o); }
    Timer& operator=(Timer&& o) noexcept;
    ~Timer() { stop(); }
    void stop();
    bool running() const { return static_cast<bool>(stop_); }

  private:
    friend class Runtime;
    std::function<void()> stop_;
};

}  // namespace vesk::ui
