// The analysis column of a shown Ready job of 5,000 files (VESK_BENCH_FILES to change): one
// keystroke in the prefix field (the handler, a save of the settings, the new plan, render, diff
// and the batch for the page), and a progress event of another job's analysis while it is shown (no
// new plan).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/components/analysis.hpp"
#include "app/state.hpp"
#include "app/worker.hpp"
#include "bench/null_host.hpp"
#include "tests/common/temp_dir.hpp"
#include "ui/allocator.hpp"
#include "ui/context.hpp"
#include "ui/runtime.hpp"

namespace {

using namespace vesk;
namespace fs = std::filesystem;

using bench::NullHost;

const bool tuned = (ui::tune_allocator(), true);

// A picture and three sound files each.
const int kPackages = [] {
    const char* files = std::getenv("VESK_BENCH_FILES");
    const int n = files ? std::atoi(files) : 0;
    return (n > 0 ? n : 5000) / 4;
}();

// The files on disk, analysed: the plan's conflict check looks at the file system.
pipeline::Analysis make_analysis(const testing::TempDir& dir) {
    pipeline::Analysis a;
    a.files.reserve(kPackages * 4);
    for (int p = 0; p < kPackages; ++p) {
        for (int t = 0; t < 4; ++t) {
            MxfFile f;
            const bool audio = t > 0;
            f.file_name = fmt::format("C{:04}_{}{:02}.{:08x}.mxf", p, audio ? 'A' : 'V',
                                      audio ? t : 1, p * 4 + t);
            f.path = dir / "card" / f.file_name;
            f.metadata.package_name = fmt::format("SHOW_A{:03}C{:03}_240115_R1", p % 7, p);
            f.metadata.codec = audio ? std::nullopt : std::optional<std::string>("DNxHD 120");
            f.metadata.date = "2024-01-15 10:20:30.000";
            f.metadata.start_timecode = "10203005";
            f.metadata.file_package_id = fmt::format("urn:pkg:{}:{}", p, t);
            f.track.is_audio = audio;
            f.track.number = static_cast<std::uint8_t>(audio ? t : 1);
            a.files.push_back(std::move(f));
        }
    }
    for (const auto& f : a.files) dir.write(fs::path("card") / f.file_name, "");
    return a;
}

const ui::Node* find_node(const ui::Node& n, const std::function<bool(const ui::Node&)>& pred) {
    const ui::Node& real = n.reuse ? *n.reuse : n;
    if (pred(real)) return &real;
    for (const auto& c : real.children)
        if (const ui::Node* hit = find_node(c, pred)) return hit;
    return nullptr;
}

// The text input of the label that reads `label`.
const ui::Node* input_of(const ui::Node& root, std::string_view label) {
    const ui::Node* l = find_node(root, [&](const ui::Node& n) {
        if (n.tag != "label") return false;
        for (const auto& c : n.children)
            if (c.kind == ui::Node::Kind::Text && c.text == label) return true;
        return false;
    });
    if (!l) return nullptr;
    return find_node(*l, [](const ui::Node& n) { return n.tag == "input"; });
}

struct Window {
    testing::TempDir dir;
    testing::EnvGuard home{"HOME", (dir / "home").string()};
    testing::EnvGuard db{"VESK_MEMORY_DB", (dir / "vesk.db").string()};
    NullHost host;
    worker::StateSignal state;
    worker::JobSender sender = ui::channel<worker::JobEvent>().first;
    std::optional<ui::Runtime> rt;

    Window() {
        AppState s;
        s.settings.mode = "variables";
        Job shown;
        shown.id = 0;
        shown.sources = {dir / "card"};
        shown.state = JobState::Ready();
        shown.analysis = make_analysis(dir);
        shown.analysis_serial = 1;
        s.jobs.push_back(std::move(shown));
        Job other;
        other.id = 1;
        other.sources = {dir / "other"};
        other.state = JobState::Analyzing(0, 5000);
        s.jobs.push_back(std::move(other));
        s.selected_job = 0;
        s.next_job_id = 2;
        state = worker::StateSignal(std::move(s));
        rt.emplace(host, [this] {
            ui::Provide<worker::StateSignal> p1(state);
            ui::Provide<worker::JobSender> p2(sender);
            return analysis::AnalysisColumn();
        });
        rt->page_ready();
    }
};

void BM_PrefixKeystroke(benchmark::State& bs) {
    Window w;
    const ui::Node* input = input_of(*w.rt->tree(), "Prefix");
    if (!input) {
        bs.SkipWithError("no Prefix input");
        return;
    }
    const std::uint32_t id = input->id;
    std::string prefix;
    for (auto _ : bs) {
        prefix += static_cast<char>('a' + prefix.size() % 26);
        if (prefix.size() > 24) prefix = "x";
        ui::Event e;
        e.type = "input";
        e.value = prefix;
        if (!w.rt->dispatch(id, e)) bs.SkipWithError("the input has no handler");
    }
    bs.counters["batch_bytes"] = static_cast<double>(w.host.bytes);
    bs.counters["rows"] = static_cast<double>(kPackages * 4);
}
BENCHMARK(BM_PrefixKeystroke)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_OtherJobProgress(benchmark::State& bs) {
    Window w;
    std::uint64_t done = 0;
    for (auto _ : bs) {
        done = done % 5000 + 1;
        worker::apply_event(w.state, worker::AnalyzeProgress{1, done, 5000});
    }
    bs.counters["batch_bytes"] = static_cast<double>(w.host.bytes);
}
BENCHMARK(BM_OtherJobProgress)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The plan view alone, without the settings save, render and diff around it.
void BM_PlanViewAlone(benchmark::State& bs) {
    Window w;
    const AppState& s = w.state.read();
    for (auto _ : bs)
        benchmark::DoNotOptimize(
            worker::compute_plan_view(*s.jobs[0].analysis, s.settings, {}, true));
}
BENCHMARK(BM_PlanViewAlone)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The two halves of the engine's plan under the view: the targets, and their conflict check.
// The shown job's groups, each named by the settings' engine.
struct EnginePlan {
    Window w;
    std::vector<FileGroup> groups =
        grouping::group_files(w.state.read().jobs[0].analysis->files, 100);
    Result<NamingEngine> engine = worker::make_naming_engine(w.state.read().settings);
    std::vector<const NamingEngine*> engines =
        std::vector<const NamingEngine*>(groups.size(), &*engine);
};

void BM_EnginePlanTargets(benchmark::State& bs) {
    EnginePlan p;
    for (auto _ : bs)
        benchmark::DoNotOptimize(
            pipeline::plan_targets(p.groups, p.engines, std::nullopt, /*in_place=*/true));
}
BENCHMARK(BM_EnginePlanTargets)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

void BM_EngineCheckTargets(benchmark::State& bs) {
    EnginePlan p;
    auto targets = *pipeline::plan_targets(p.groups, p.engines, std::nullopt, true);
    std::vector<std::string_view> texts(targets.begin(), targets.end());
    std::vector<const fs::path*> sources;
    for (const auto& g : p.groups)
        for (const auto& f : g.files) sources.push_back(&f.path);
    for (auto _ : bs) benchmark::DoNotOptimize(pipeline::check_targets(texts, sources));
}
BENCHMARK(BM_EngineCheckTargets)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// The end of an analysis as the interface thread meets it: the `Analyzed` event of the shown
// job applied, and the render that follows (dialog checks, the first plan view, the page batch).
// Building the event, as the analysis thread would, is not timed.
void BM_AnalyzedApplied(benchmark::State& bs) {
    Window w;
    const pipeline::Analysis analysis = *w.state.read().jobs[0].analysis;
    for (auto _ : bs) {
        bs.PauseTiming();
        {
            auto s = w.state.write();
            s->jobs[0].analysis.reset();
            s->jobs[0].state = JobState::Analyzing(0, analysis.files.size());
        }
        worker::Analyzed event{
            0, analysis,
            std::make_shared<const worker::AnalysisGroups>(worker::group_analysis(analysis.files))};
        bs.ResumeTiming();
        worker::apply_event(w.state, std::move(event));
    }
    bs.counters["rows"] = static_cast<double>(analysis.files.size());
}
BENCHMARK(BM_AnalyzedApplied)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly();

// What the analysis thread adds to the end of its reading for the above.
void BM_GroupAnalysis(benchmark::State& bs) {
    Window w;
    const pipeline::Analysis& analysis = *w.state.read().jobs[0].analysis;
    for (auto _ : bs) benchmark::DoNotOptimize(worker::group_analysis(analysis.files));
}
BENCHMARK(BM_GroupAnalysis)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace
