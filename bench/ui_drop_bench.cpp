// `pipeline::analyze` alone on the folder in VESK_DROP_DIR: the baseline that
// bench/ui_drop_bench.sh compares the window's drop-to-Ready time with.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "engine/pipeline/analysis.hpp"

namespace {

void BM_AnalyzeDroppedFolder(benchmark::State& state) {
    const char* dir = std::getenv("VESK_DROP_DIR");
    if (!dir || !std::filesystem::is_directory(dir)) {
        state.SkipWithError("set VESK_DROP_DIR to a folder of MXF files (bench/ui_drop_bench.sh)");
        return;
    }
    std::size_t files = 0;
    for (auto _ : state) {
        auto analysis = vesk::pipeline::analyze({dir}, [](std::size_t, std::size_t) {});
        files = analysis.files.size();
        benchmark::DoNotOptimize(analysis);
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_AnalyzeDroppedFolder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
