// Opening the project chooser with 500 stored projects: the header click's handler reads the
// project list from the database, then the dialog renders, is diffed and batched for the page.
// Each iteration opens the chooser and closes it again with its Close button.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/components/project_dialog.hpp"
#include "app/state.hpp"
#include "app/worker.hpp"
#include "bench/null_host.hpp"
#include "engine/memory.hpp"
#include "tests/common/temp_dir.hpp"
#include "ui/allocator.hpp"
#include "ui/context.hpp"
#include "ui/runtime.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

using bench::NullHost;

// The comma expression runs the allocator set-up once at static initialisation, so the benchmark
// measures with it in place; the bool itself is never read.
const bool tuned = (ui::tune_allocator(), true);

constexpr int kProjects = 500;

// Depth-first search that returns the first button whose text matches, or nullptr; the Close
// button is in the tree only while the dialog is open.
const ui::Node* find_button(const ui::Node& n, std::string_view text) {
    if (n.tag == "button" && n.text_content() == text) return &n;
    for (const auto& c : n.children)
        if (const ui::Node* f = find_button(c, text)) return f;
    return nullptr;
}

void BM_OpenProjectDialog(benchmark::State& bs) {
    testing::TempDir dir;
    testing::EnvGuard home{"HOME", (dir / "home").string()};
    // The guards come first, so both variables stay pointed into the temporary folder until the
    // store, runtime and host below are destroyed.
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};
    {
        // The store lives only in this block, so it is closed before the runtime is built and the
        // click handler reads the list.
        auto store = MemoryStore::open();
        if (!store) {
            bs.SkipWithError("no database");
            return;
        }
        // Names run from "Show 000" to "Show 499", because {:03} pads to three digits.
        for (int i = 0; i < kProjects; ++i)
            if (!store->save(fmt::format("Show {:03}", i), ProjectSettings::defaults())) {
                bs.SkipWithError("save failed");
                return;
            }
    }
    NullHost host;
    worker::StateSignal state{AppState{}};
    ui::Runtime rt(host, [&] {
        ui::Provide<worker::StateSignal> p(state);
        return ui::el("div")
            .child(ui::el("button", "project-display").add_text("Project").on_click([state] {
                worker::open_project_dialog(state);
            }))
            .child(project_dialog::ProjectDialogModal());
    });
    rt.page_ready();
    const std::uint32_t open_id = find_button(*rt.tree(), "Project")->id;
    ui::Event click;
    click.type = "click";
    std::size_t open_bytes = 0;
    for (auto _ : bs) {
        if (!rt.dispatch(open_id, click)) bs.SkipWithError("the header button has no handler");
        // This is read before the Close click sends its own batch, so the counter reports the open
        // step.
        open_bytes = host.bytes;
        const ui::Node* close = find_button(*rt.tree(), "Close");
        // Close exists only once the dialog has rendered; without it the loop stops rather than
        // timing nothing.
        if (!close || !rt.dispatch(close->id, click)) {
            bs.SkipWithError("the dialog did not open");
            break;
        }
    }
    bs.counters["projects"] = kProjects;
    bs.counters["open_batch_bytes"] = static_cast<double>(open_bytes);
}
BENCHMARK(BM_OpenProjectDialog)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

}  // namespace
