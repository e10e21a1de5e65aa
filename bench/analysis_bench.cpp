// Grouping and naming over synthetic records; folder analysis over real OP-Atom files.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/grouping.hpp"
#include "engine/naming.hpp"

namespace {

using namespace vesk;

// Packages of one picture and three sound files; half the packages also have a proxy copy, and
// a quarter of the picture files carry no codec so their sound files must inherit.
std::vector<MxfFile> synthetic_files(std::size_t count) {
    std::vector<MxfFile> files;
    files.reserve(count);
    for (std::size_t i = 0; files.size() < count; ++i) {
        const std::size_t package = i / 2;
        const bool proxy = i % 2 == 1;
        const std::string folder =
            fmt::format("/media/card{:03}/{}", package / 50, proxy ? "Proxy" : "MXF");
        const std::string name = fmt::format("SHOW_C{}_240315_10h{:02}m{:02}s-{}", package % 4,
                                             package / 60 % 60, package % 60, package % 9 + 1);
        for (int track = 0; track < 4 && files.size() < count; ++track) {
            MxfFile file;
            file.metadata.package_name = name;
            file.track.is_audio = track > 0;
            file.track.number = static_cast<std::uint8_t>(track == 0 ? 1 : track);
            file.track.file_id = fmt::format("{:08x}", i * 4 + track);
            file.file_name = fmt::format("{}{:02}.{}.mxf", track == 0 ? 'V' : 'A',
                                         file.track.number, *file.track.file_id);
            file.path = fmt::format("{}/{}", folder, file.file_name);
            file.metadata.file_package_id = fmt::format("urn:own:{}:{}", i, track);
            if (track == 0) {
                if (package % 4 != 0) file.metadata.codec = proxy ? "DNxHD 36" : "AVC-Intra 100";
                for (int t = 0; t < 4; ++t)
                    file.metadata.referenced_package_ids.push_back(
                        fmt::format("urn:own:{}:{}", i, t));
            }
            files.push_back(std::move(file));
        }
    }
    return files;
}

void BM_GroupFiles(benchmark::State& state) {
    const auto files = synthetic_files(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The copy stands for the application's copy of the job's files; it is not timed.
        state.PauseTiming();
        auto input = files;
        state.ResumeTiming();
        auto groups = grouping::group_files(std::move(input), 100);
        benchmark::DoNotOptimize(groups);
        state.PauseTiming();
        groups.clear();
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GroupFiles)
    ->Arg(2'000)
    ->Arg(20'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_MissingEssences(benchmark::State& state) {
    const auto files = synthetic_files(static_cast<std::size_t>(state.range(0)));
    const auto groups = grouping::group_files(files, 100);
    for (auto _ : state) {
        auto gaps = grouping::missing_essences(groups, files);
        benchmark::DoNotOptimize(gaps);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MissingEssences)
    ->Arg(2'000)
    ->Arg(20'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void generate_all(benchmark::State& state, const NamingConfig& config) {
    const auto files = synthetic_files(2'000);
    const auto groups = grouping::group_files(files, 100);
    auto engine = NamingEngine::create(config);
    if (!engine) {
        state.SkipWithError(engine.error().display().c_str());
        return;
    }
    for (auto _ : state) {
        for (const auto& group : groups)
            for (const auto& file : group.files) {
                auto name = engine->generate_filename(file, group.resolution);
                benchmark::DoNotOptimize(name);
            }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
}

void BM_GenerateFilenamePackageName(benchmark::State& state) {
    NamingConfig config;
    config.res_marker = true;
    generate_all(state, config);
}
BENCHMARK(BM_GenerateFilenamePackageName)->Unit(benchmark::kMillisecond);

void BM_GenerateFilenameVariables(benchmark::State& state) {
    NamingConfig config;
    config.mode = "variables";
    config.pattern = "{prefix}_{date}_{camera}_{take}_{resolution}_{track}";
    config.prefix = "SHOW";
    config.resolution_variable = true;
    config.convention = NameConvention{
        U'_',
        {SegmentRole::Project, SegmentRole::Camera, SegmentRole::Date, SegmentRole::Timecode}};
    config.audio_camera_keys = {{"C1", "CamB"}};
    config.audio_channel_labels = {{"CamB", {{"A01", "MixL"}, {"A02", "MixR"}}}};
    config.use_audio_labels = true;
    generate_all(state, config);
}
BENCHMARK(BM_GenerateFilenameVariables)->Unit(benchmark::kMillisecond);

}  // namespace
