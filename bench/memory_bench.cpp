// The project memory work that one settings edit costs the interface thread: open the store,
// save the settings, drop the store (and, as the reload after a project switch does, read them
// back). Runs against a database in a fresh temporary folder, never the user's own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "engine/memory.hpp"

namespace {

namespace fs = std::filesystem;

class TempDatabase {
  public:
    TempDatabase() {
        std::string pattern = (fs::temp_directory_path() / "vesk-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        setenv("VESK_MEMORY_DB", (dir_ / "vesk.db").c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
    }
    ~TempDatabase() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

  private:
    fs::path dir_;
};

vesk::ProjectSettings edited_settings(std::int64_t keystroke) {
    vesk::ProjectSettings s;
    s.mode = "variables";
    s.pattern = "{prefix}_{date}_{camera}_" + std::to_string(keystroke);
    s.convention = vesk::NameConvention{
        U'_', {vesk::SegmentRole::Project, vesk::SegmentRole::Date, vesk::SegmentRole::Camera}};
    for (int cam = 0; cam < 4; ++cam) {
        for (int ch = 1; ch <= 8; ++ch)
            s.audio_channel_labels["cam" + std::to_string(cam)][std::to_string(ch)] = "Boom";
        s.audio_camera_keys["C00" + std::to_string(cam)] = "cam" + std::to_string(cam);
    }
    return s;
}

void fill(int projects) {
    auto store = vesk::MemoryStore::open();
    for (int i = 0; i < projects; ++i) (void)store->save("Show " + std::to_string(i), {});
}

void BM_SettingsEditOpenSaveDrop(benchmark::State& state) {
    TempDatabase db;
    fill(static_cast<int>(state.range(0)));
    std::int64_t keystroke = 0;
    for (auto _ : state) {
        auto store = vesk::MemoryStore::open();
        if (!store || !store->save("Show 0", edited_settings(++keystroke))) {
            state.SkipWithError("memory store failed");
            break;
        }
    }
}
BENCHMARK(BM_SettingsEditOpenSaveDrop)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_SettingsEditOpenSaveGetDrop(benchmark::State& state) {
    TempDatabase db;
    fill(static_cast<int>(state.range(0)));
    std::int64_t keystroke = 0;
    for (auto _ : state) {
        auto store = vesk::MemoryStore::open();
        if (!store || !store->save("Show 0", edited_settings(++keystroke))) {
            state.SkipWithError("memory store failed");
            break;
        }
        auto got = store->get("Show 0");
        if (!got || !got->has_value()) {
            state.SkipWithError("settings not read back");
            break;
        }
        benchmark::DoNotOptimize(got);
    }
}
BENCHMARK(BM_SettingsEditOpenSaveGetDrop)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
