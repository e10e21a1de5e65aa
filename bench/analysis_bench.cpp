// Grouping and naming over synthetic records; folder analysis over real OP-Atom files.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "engine/grouping.hpp"
#include "engine/naming.hpp"
#include "engine/pipeline/analysis.hpp"

#ifdef VESK_BENCH_FIXTURES
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <memory>

#include "tests/common/mxf_fixtures.hpp"
#include "tests/common/temp_dir.hpp"
#endif

namespace {

using namespace vesk;

// Packages of one picture and three sound files; half the packages also have a proxy copy, and
// a quarter of the picture files carry no codec so their sound files must inherit.
std::vector<MxfFile> synthetic_files(std::size_t count) {
    std::vector<MxfFile> files;
    files.reserve(count);
    // Runs until count files exist, so the last package can be cut short.
    for (std::size_t i = 0; files.size() < count; ++i) {
        // Consecutive i share a package: even i is the MXF copy, odd i the Proxy copy under the
        // same name. For example, i=5 gives package 2, folder /media/card000/Proxy and name
        // SHOW_C2_240315_10h00m02s-3.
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
            // Track 0 is the picture with number 1; tracks 1 to 3 are sound with numbers 1 to 3.
            file.track.number = static_cast<std::uint8_t>(track == 0 ? 1 : track);
            // Hex of i*4+track: i=5, track 0 gives "00000014" and the file name V01.00000014.mxf.
            file.track.file_id = fmt::format("{:08x}", i * 4 + track);
            file.file_name = fmt::format("{}{:02}.{}.mxf", track == 0 ? 'V' : 'A',
                                         file.track.number, *file.track.file_id);
            file.path = fmt::format("{}/{}", folder, file.file_name);
            file.metadata.file_package_id = fmt::format("urn:own:{}:{}", i, track);
            if (track == 0) {
                // Packages with package%4 == 0 get no codec, the quarter whose sound files must
                // inherit one.
                if (package % 4 != 0) file.metadata.codec = proxy ? "DNxHD 36" : "AVC-Intra 100";
                // The picture file references all four package ids of its copy, tying the sound
                // files to it.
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
        // Clearing under pause keeps freeing the groups out of the measurement.
        state.PauseTiming();
        groups.clear();
        state.ResumeTiming();
    }
    // N is the file count, used for the linear fit and the item rate.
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
    // Grouping happens once outside the loop, so only missing_essences is timed.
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
    // A failed engine skips the benchmark with its error text instead of timing nothing.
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
    // Items are the files named per iteration.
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
    // The convention splits the synthetic names on "_" into four segments, e.g. SHOW, C2, 240315
    // and 10h00m02s-3, to feed the pattern's placeholders.
    config.mode = "variables";
    config.pattern = "{prefix}_{date}_{camera}_{take}_{resolution}_{track}";
    config.prefix = "SHOW";
    config.resolution_variable = true;
    config.convention = NameConvention{
        U'_',
        {SegmentRole::Project, SegmentRole::Camera, SegmentRole::Date, SegmentRole::Timecode}};
    // Camera key C1 and two channel labels give the audio-label lookups data to work with.
    config.audio_camera_keys = {{"C1", "CamB"}};
    config.audio_channel_labels = {{"CamB", {{"A01", "MixL"}, {"A02", "MixR"}}}};
    config.use_audio_labels = true;
    generate_all(state, config);
}
BENCHMARK(BM_GenerateFilenameVariables)->Unit(benchmark::kMillisecond);

#ifdef VESK_BENCH_FIXTURES
// Package folders of one DNxHD picture file and three PCM sound files each: 500 packages are
// 2,000 files, 5,000 are 20,000. The files are hard links to two sources, so the folders cost
// no disk space.
const std::filesystem::path& media_folder(int packages) {
    namespace fs = std::filesystem;
    // Both statics live for the process: the temporary folders survive between runs, and made
    // caches each size so its folder is built only once.
    static const auto dir = std::make_unique<vesk::testing::TempDir>();
    static std::map<int, fs::path> made;
    if (const auto it = made.find(packages); it != made.end()) return it->second;
    vesk::testing::OpAtomOptions video;
    video.codec = vesk::testing::OpAtomCodec::DnxHd;
    video.bitrate_mbps = 36;
    video.package_name = "SHOW_A_0315_10h20m30s";
    video.file_name = "V01.mxf";
    // Sound options copy the picture's package name and bitrate; only the codec and file name
    // differ.
    auto sound = video;
    sound.codec = vesk::testing::OpAtomCodec::Pcm;
    sound.file_name = "A01.mxf";
    const auto source_video = vesk::testing::make_opatom(dir->path() / "src", video);
    const auto source_sound = vesk::testing::make_opatom(dir->path() / "src", sound);
    const auto media = dir->path() / fmt::format("media{}", packages);
    for (int p = 0; p < packages; ++p) {
        const auto folder = media / fmt::format("pkg{:04}", p);
        fs::create_directories(folder);
        // Ids p*4 for the picture and p*4+t for sound keep names unique: p=2 gives
        // SHOW_V01.00000008.mxf and SHOW_A01.00000009.mxf.
        fs::create_hard_link(source_video, folder / fmt::format("SHOW_V01.{:08x}.mxf", p * 4));
        for (int t = 1; t <= 3; ++t)
            fs::create_hard_link(source_sound,
                                 folder / fmt::format("SHOW_A{:02}.{:08x}.mxf", t, p * 4 + t));
    }
    // The returned reference points into the map, whose nodes stay put as further sizes are added.
    return made.emplace(packages, media).first->second;
}

// Peak resident memory of the process so far, in MiB (run one size alone to read it).
double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is read as kibibytes, so dividing by 1024 gives MiB. It is a process-wide maximum,
    // so earlier, larger sizes raise it.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_Analyze(benchmark::State& state) {
    // The folder is built before the timing loop, so its creation is never measured.
    const auto& folder = media_folder(static_cast<int>(state.range(0)));
    std::size_t files = 0;
    for (auto _ : state) {
        auto analysis = pipeline::analyze({folder}, nullptr);
        // The counter keeps the file count of the last iteration.
        files = analysis.files.size();
        // Any failure stops the benchmark with the first failure's message.
        if (!analysis.failures.empty()) {
            state.SkipWithError(analysis.failures.front().second.c_str());
            return;
        }
        benchmark::DoNotOptimize(analysis);
    }
    state.counters["files"] = static_cast<double>(files);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files));
}
// Wall-clock time is the measured value for the analysis runs.
BENCHMARK(BM_Analyze)->Arg(500)->Arg(5'000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace
