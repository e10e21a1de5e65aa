#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/state.hpp"
#include "app/worker.hpp"
#include "support/gui/gui_update_manager.hpp"
#include "tests/common/mxf_klv.hpp"
#include "tests/common/temp_dir.hpp"
#include "ui/signal.hpp"
#include "ui/test_runtime.hpp"

namespace vesk::testing {

// A UTC time.
inline std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0,
                                                 int mm = 0, int ss = 0) {
    using namespace std::chrono;
    return sys_days(year_month_day(year(y), month(m), day(d))) + hours(hh) + minutes(mm) +
           seconds(ss);
}

// The whole window without a browser: App on a TestRuntime with a temporary home and memory
// database, and a fixed clock for the status bar.
class AppHarness {
  public:
    explicit AppHarness(std::chrono::system_clock::time_point now = utc(2026, 6, 1))
        : home_("HOME", (dir / "home").string()),
          db_("VESK_MEMORY_DB", (dir / "db/vesk.db").string()),
          clock_(now),
          rt([] { return App(); }) {}
    ~AppHarness() {
        for (int i = 0; i < 500 && worker::live_threads() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A test that ticks App's poll task starts the update check on a detached thread: let it
        // report before the test process exits under it.
        auto& updates = rt.runtime().local<ui::Signal<GuiUpdateManager>>(
            "app.update_manager",
            []() -> ui::Signal<GuiUpdateManager> { throw std::logic_error("no update manager"); });
        for (int i = 0; i < 3000; ++i) {
            bool busy = false;
            {
                auto w = updates.write();
                w->poll();
                busy = w->manager.busy();
            }
            if (!busy) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        set_clock(nullptr);
    }

    void set_now(std::chrono::system_clock::time_point t) { clock_ = t; }

    // The state signal App built on its first render.
    ui::Signal<AppState> state() {
        return rt.runtime().local<ui::Signal<AppState>>(
            "app.state", []() -> ui::Signal<AppState> { throw std::logic_error("no App state"); });
    }
    // The sender of the worker channel App made on its first render.
    worker::JobSender sender() {
        return *rt.runtime().local<std::optional<worker::JobSender>>(
            "app.sender",
            []() -> std::optional<worker::JobSender> { throw std::logic_error("no App sender"); });
    }
    // Changes the state as an action would (one write, one render).
    template <typename F>
    void edit(F&& f) {
        {
            auto w = state().write();
            f(*w);
        }
        rt.pump();
    }
    // Pumps until `done` and no worker thread runs, every event the threads sent applied: a
    // thread that ended since the last pump (a plan's check) may have sent one.
    bool settle(
        const std::function<bool()>& done = [] { return true; },
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return rt.pump_until(
            [&] {
                if (worker::live_threads() != 0) return false;
                rt.pump();
                return worker::live_threads() == 0 && done();
            },
            limit);
    }
    const Job& job(std::uint64_t id) { return *state().read().job(id); }
    // Runs the window as the real one runs, its timers on the wall clock, for at most `limit`
    // or until `done`; gives whether `done` came.
    bool run_for(
        std::chrono::milliseconds limit, const std::function<bool()>& done = [] { return false; }) {
        using Clock = std::chrono::steady_clock;
        constexpr std::chrono::milliseconds kStep{50};
        const auto end = Clock::now() + limit;
        // The timers move by the time each step took: on a loaded machine a step oversleeps,
        // and timers moved by the step alone would fall behind the calls they watch.
        auto moved = Clock::now();
        for (;;) {
            rt.pump();
            if (done()) return true;
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(kStep);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - moved);
            moved += took;
            rt.advance(took);
        }
    }

    TempDir dir;

  private:
    EnvGuard home_;
    EnvGuard db_;
    std::chrono::system_clock::time_point clock_;
    // The status bar reads this clock from App's first render on.
    bool clock_installed_ = (set_clock([this] { return clock_; }), true);

  public:
    ui::TestRuntime rt;
};

// A small OP-Atom picture file of `package` at `rel` below `dir`.
inline std::filesystem::path clip(const TempDir& dir, const std::filesystem::path& rel,
                                  const std::string& package) {
    klv::ClipOptions options;
    options.material_name = package;
    return dir.write(rel, klv::file(klv::clip_sets(options)));
}

// The texts of every element of class `cls`, in document order.
inline std::vector<std::string> texts(const ui::TestRuntime& rt, std::string_view cls) {
    std::vector<std::string> out;
    for (const ui::Node* n : rt.all_by_class(cls)) out.push_back(n->text_content());
    return out;
}

}  // namespace vesk::testing
