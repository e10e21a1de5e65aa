/*
 * Timer's move and stop; the callback is cleared before it runs, so it runs at most once.
 */
#include "ui/timer.hpp"

#include <utility>

namespace vesk::ui {

Timer& Timer::operator=(Timer&& o) noexcept {
    if (this != &o) {
        // Stops this timer first so its callback is not lost when replaced.
        stop();
        stop_ = std::exchange(o.stop_, nullptr);
    }
    return *this;
}

void Timer::stop() {
    if (auto s = std::exchange(stop_, nullptr)) s();
}

}  // namespace vesk::ui
