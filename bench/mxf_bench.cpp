// The MXF reader: one file read with the dictionary already built, and the one-time dictionary
// build itself.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine/mxf/dictionary.hpp"
#include "engine/mxf/parser.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
    static const fs::path dir = [] {
        const fs::path d = fs::temp_directory_path() / "vesk-mxf-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// A peer sample under a name with a track.
fs::path sample(const std::string& stem) {
    const fs::path target = folder() / (stem + "_V01.mxf");
    fs::copy_file(fs::path(VESK_SHARED_DIR) / "fixtures/mxf-peer/mxf" / (stem + ".mxf"), target,
                  fs::copy_options::overwrite_existing);
    return target;
}

// A small OP-Atom file made by ffmpeg, as cameras and editors deliver them.
fs::path opatom(const std::string& name, const std::string& input_and_codec) {
    const fs::path target = folder() / name;
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " +
                                input_and_codec +
                                " -metadata material_package_name=SHOW_A_240115_10h20m30s-02"
                                " -timecode 10:20:30:05 -f mxf_opatom '" +
                                target.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
    return target;
}

void BM_DictionaryBuild(benchmark::State& state) {
    for (auto _ : state) {
        auto dict = vesk::parser::build_dictionary(
            vesk::dictionary::embedded_elements(), vesk::dictionary::embedded_groups(),
            vesk::dictionary::embedded_types(), vesk::dictionary::embedded_labels());
        if (std::holds_alternative<std::string>(dict.value)) state.SkipWithError("build failed");
        benchmark::DoNotOptimize(dict);
    }
}
BENCHMARK(BM_DictionaryBuild)->Unit(benchmark::kMillisecond);

// What a process does instead: load the dictionary compiled at build time.
void BM_CompiledDictionaryLoad(benchmark::State& state) {
    for (auto _ : state) {
        auto dict = vesk::dictionary::load_compiled_dictionary(
            vesk::dictionary::embedded_compiled_dictionary());
        if (std::holds_alternative<std::string>(dict.value)) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(dict);
    }
}
BENCHMARK(BM_CompiledDictionaryLoad)->Unit(benchmark::kMillisecond);

void BM_ExtractMetadata(benchmark::State& state, const fs::path& path) {
    (void)vesk::parser::shared_dictionary();
    for (auto _ : state) {
        auto file = vesk::parser::extract_metadata_native(path);
        if (!file) state.SkipWithError(file.error().display().c_str());
        benchmark::DoNotOptimize(file);
    }
}

void register_files() {
    benchmark::RegisterBenchmark(
        "BM_ExtractMetadata/dnxhr_picture", BM_ExtractMetadata,
        opatom("clip_V01.0000000a.mxf",
               "-f lavfi -i color=c=gray:s=640x360:r=25 -frames:v 2 -c:v dnxhd -profile:v "
               "dnxhr_lb -pix_fmt yuv422p"))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(
        "BM_ExtractMetadata/pcm_sound", BM_ExtractMetadata,
        opatom("clip_A01.0000000b.mxf",
               "-f lavfi -i anullsrc=r=48000:cl=mono -af atrim=end_sample=3840 -c:a pcm_s16le"))
        ->Unit(benchmark::kMicrosecond);
    // A larger header written by another tool.
    benchmark::RegisterBenchmark("BM_ExtractMetadata/peer_indirect", BM_ExtractMetadata,
                                 sample("indirect"))
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_files();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
