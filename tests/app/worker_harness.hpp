#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "app/worker.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/mxf_klv.hpp"
#include "tests/common/temp_dir.hpp"
#include "ui/node.hpp"
#include "ui/test_runtime.hpp"

namespace vesk::testing {

// A headless application: a temporary home and memory database, the state signal, the worker
// channel and its pump on a TestRuntime.
class WorkerHarness {
  public:
    WorkerHarness()
        : home_("HOME", (dir / "home").string()),
          db_("VESK_MEMORY_DB", (dir / "db/vesk.db").string()),
          rt([] { return ui::el("div"); }) {
        state = worker::StateSignal(worker::initial_state());
        auto [tx, rx] = ui::channel<worker::JobEvent>();
        sender = std::move(tx);
        rt.runtime().render();
        worker::start_event_pump(std::move(rx), state);
    }
    ~WorkerHarness() {
        // Threads of a test may still hold senders; let them finish before the folders go.
        for (int i = 0; i < 500 && worker::live_threads() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // A new job, as the sources column adds one without rename history, analysis started.
    state::JobId add_job(std::vector<std::filesystem::path> paths) {
        state::JobId id;
        {
            auto s = state.write();
            id = s->next_job_id++;
            Job job;
            job.sources = paths;
            job.id = id;
            s->jobs.push_back(std::move(job));
            s->selected_job = id;
        }
        worker::start_analysis(sender, id, std::move(paths));
        return id;
    }

    const Job& job(state::JobId id) const { return *state.read().job(id); }

    bool wait_for(state::JobId id, JobState::Kind kind,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return rt.pump_until(
            [&] {
                const Job* j = state.read().job(id);
                return j && j->state.is(kind) && worker::live_threads() == 0;
            },
            timeout);
    }
    // Pumps until no worker thread runs and every sent event is applied.
    void settle() {
        rt.pump_until([] { return worker::live_threads() == 0; }, std::chrono::seconds(20));
        rt.pump();
    }
    // A new job for `folder`, analysed and every event of the analysis applied.
    state::JobId analyse(const std::filesystem::path& folder) {
        state::JobId id = add_job({folder});
        EXPECT_TRUE(wait_for(id, JobState::Kind::Ready));
        settle();
        return id;
    }

    TempDir dir;

  private:
    EnvGuard home_;
    EnvGuard db_;

  public:
    ui::TestRuntime rt;
    worker::StateSignal state;
    worker::JobSender sender = ui::channel<worker::JobEvent>().first;
};

// An OP-Atom clip made of KLV sets, written to `rel` below `dir`.
inline std::filesystem::path write_clip(const TempDir& dir, const std::filesystem::path& rel,
                                        const std::string& package) {
    klv::ClipOptions options;
    options.material_name = package;
    return dir.write(rel, klv::file(klv::clip_sets(options)));
}

}  // namespace vesk::testing
