// Plan execution side by side with coreutils: 2,000 moves against `mv` (into a folder whose
// journal is empty or already holds 40,000 entries), and copies of 200 files of 20 MB against
// `cp`, on the same files in one run (in VESK_BENCH_DIR when set; the copies' sources in
// VESK_BENCH_SOURCE_DIR when set, as a card on the local disk beside a share); and the load of a
// 1,000,000-entry journal, its time and peak memory. bench/plan_compare.sh prints the ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/pipeline/plan.hpp"
#include "engine/rollback.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using vesk::pipeline::PlanItem;

constexpr int kMoves = 2000;
// VESK_BENCH_COPIES and VESK_BENCH_COPY_MB make the copies fewer or smaller, for slow volumes.
long env_or(const char* name, long fallback) {
    const char* value = std::getenv(name);
    return value ? std::strtol(value, nullptr, 10) : fallback;
}
const int kCopies = static_cast<int>(env_or("VESK_BENCH_COPIES", 200));
const std::size_t kCopyBytes = static_cast<std::size_t>(env_or("VESK_BENCH_COPY_MB", 20)) << 20;

class Scratch {
  public:
    explicit Scratch(const char* variable) {
        const char* base = std::getenv(variable);
        std::string pattern =
            ((base ? fs::path(base) : fs::temp_directory_path()) / "vesk-plan-bench-XXXXXX")
                .string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
};

Scratch& scratch() {
    static Scratch instance("VESK_BENCH_DIR");
    return instance;
}

Scratch& sources() {
    static Scratch instance(std::getenv("VESK_BENCH_SOURCE_DIR") ? "VESK_BENCH_SOURCE_DIR"
                                                                 : "VESK_BENCH_DIR");
    return instance;
}

// Removing the previous run's output drops its dirty pages; the sync settles the rest so that
// every run starts from the same state.
void fresh_folder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    ::sync();
}

void run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
}

// ---- moves ---------------------------------------------------------------------------------

std::vector<fs::path> make_small_files(const fs::path& folder) {
    fresh_folder(folder);
    std::vector<fs::path> files;
    const std::string content(4096, 'm');
    for (int i = 0; i < kMoves; ++i) {
        files.push_back(folder / ("C0001_" + std::to_string(i) + "_V01.mxf"));
        std::ofstream(files.back(), std::ios::binary) << content;
    }
    return files;
}

// A journal of earlier runs: `entries` moves in runs of 2,000, paths as long as real ones.
vesk::rollback::RollbackHistory earlier_runs(std::size_t entries) {
    using namespace vesk::rollback;
    RollbackHistory history;
    for (std::size_t i = 0; i < entries; ++i) {
        if (i % 2000 == 0) history.runs.push_back({"2024-01-15T10:20:30Z", "move", {}});
        const std::string n = std::to_string(i);
        history.runs.back().entries.push_back(
            {"/media/projects/Show A/Card 0001/C0001_" + n + "_V01.mxf",
             "/media/projects/Show A/Renamed/SHOW_A_EP01_" + n + "_V01.mxf", EntryStatus::Done,
             std::nullopt});
    }
    return history;
}

void BM_ExecutePlanMove(benchmark::State& state) {
    const fs::path in = scratch().root() / "move-in";
    const fs::path out = scratch().root() / "move-out";
    const auto journal = earlier_runs(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        const auto files = make_small_files(in);
        fresh_folder(out);
        if (!journal.runs.empty() && !vesk::rollback::save_history(out, journal))
            state.SkipWithError("cannot write the earlier runs");
        std::vector<PlanItem> plan(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            plan[i].file.path = files[i];
            plan[i].target = out / ("SHOW_A_" + std::to_string(i) + "_V01.mxf");
        }
        state.ResumeTiming();
        auto report = vesk::pipeline::execute_plan(plan, "move", out, {});
        if (!report || !report->failed.empty()) state.SkipWithError("move run failed");
    }
    state.SetItemsProcessed(state.iterations() * kMoves);
}

void BM_MvMove(benchmark::State& state) {
    const fs::path in = scratch().root() / "move-in";
    const fs::path out = scratch().root() / "move-out";
    for (auto _ : state) {
        state.PauseTiming();
        const auto files = make_small_files(in);
        fresh_folder(out);
        std::vector<std::string> args{"mv", "-t", out.string(), "--"};
        for (const auto& f : files) args.push_back(f.string());
        state.ResumeTiming();
        run_tool(std::move(args));
    }
    state.SetItemsProcessed(state.iterations() * kMoves);
}

// ---- copies --------------------------------------------------------------------------------

const std::vector<fs::path>& large_files() {
    static const std::vector<fs::path> files = [] {
        const fs::path folder = sources().root() / "copy-in";
        fresh_folder(folder);
        std::vector<fs::path> made;
        std::string block(1 << 20, '\0');
        for (int i = 0; i < kCopies; ++i) {
            made.push_back(folder / ("C0001_" + std::to_string(i) + "_V01.mxf"));
            std::ofstream out(made.back(), std::ios::binary);
            for (std::size_t written = 0; written < kCopyBytes; written += block.size()) {
                block[0] = static_cast<char>(i);
                block[written % 997] = static_cast<char>(written);
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        // Written back now, so that no run pays for the fixture's writeback.
        ::sync();
        return made;
    }();
    return files;
}

void BM_ExecutePlanCopy(benchmark::State& state) {
    const auto& files = large_files();
    const fs::path out = scratch().root() / "copy-out";
    for (auto _ : state) {
        state.PauseTiming();
        fresh_folder(out);
        std::vector<PlanItem> plan(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            plan[i].file.path = files[i];
            plan[i].target = out / files[i].filename();
        }
        state.ResumeTiming();
        auto report = vesk::pipeline::execute_plan(plan, "copy", out, {});
        if (!report || !report->failed.empty()) state.SkipWithError("copy run failed");
        if (state.range(0) == 1) ::sync();
    }
    state.SetItemsProcessed(state.iterations() * kCopies);
    state.SetBytesProcessed(state.iterations() * kCopies * static_cast<std::int64_t>(kCopyBytes));
}

void BM_CpCopy(benchmark::State& state) {
    const auto& files = large_files();
    const fs::path out = scratch().root() / "copy-out";
    for (auto _ : state) {
        state.PauseTiming();
        fresh_folder(out);
        std::vector<std::string> args{"cp", "-t", out.string(), "--"};
        for (const auto& f : files) args.push_back(f.string());
        state.ResumeTiming();
        run_tool(std::move(args));
        if (state.range(0) == 1) ::sync();
    }
    state.SetItemsProcessed(state.iterations() * kCopies);
    state.SetBytesProcessed(state.iterations() * kCopies * static_cast<std::int64_t>(kCopyBytes));
}

// ---- journal load --------------------------------------------------------------------------

// Resident memory of this process from /proc/self/status ("VmRSS" or "VmHWM"), in bytes.
double status_bytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field)) return std::stod(line.substr(std::strlen(field) + 1)) * 1024;
    return 0;
}

// Loads the journal in a child process. The child first hands its free heap back and resets its
// peak, so that the peak growth it reports is what the load itself touched (a forked child would
// otherwise reuse the parent's resident free memory unseen). It reports the load's seconds, its
// peak growth in bytes and its processor seconds.
void BM_LoadJournal(benchmark::State& state) {
    const fs::path folder = scratch().root() / "journal";
    fresh_folder(folder);
    if (!vesk::rollback::save_history(folder,
                                      earlier_runs(static_cast<std::size_t>(state.range(0)))))
        return state.SkipWithError("cannot write the journal");
    const auto size = static_cast<double>(fs::file_size(folder / "rollback.vesk"));
    double peak = 0;
    double cpu_seconds = 0;  // the load's processor time, less sensitive to a busy machine
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) return state.SkipWithError("pipe failed");
        const pid_t child = ::fork();
        if (child == 0) {
            ::malloc_trim(0);
            std::ofstream("/proc/self/clear_refs") << "5";
            const double resident = status_bytes("VmRSS:");
            struct rusage before {};
            ::getrusage(RUSAGE_SELF, &before);
            const auto start = std::chrono::steady_clock::now();
            auto history = vesk::rollback::load_history(folder);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            struct rusage after {};
            ::getrusage(RUSAGE_SELF, &after);
            const auto cpu = [](const struct rusage& u) {
                return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                       static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
            };
            const double result[3] = {history ? seconds : -1.0, status_bytes("VmHWM:") - resident,
                                      cpu(after) - cpu(before)};
            const bool sent = ::write(fds[1], result, sizeof result) == sizeof result;
            ::_exit(sent ? 0 : 1);
        }
        ::close(fds[1]);
        double result[3] = {-1, 0, 0};
        const bool got = ::read(fds[0], result, sizeof result) == sizeof result;
        ::close(fds[0]);
        ::waitpid(child, nullptr, 0);
        if (!got || result[0] < 0) return state.SkipWithError("load failed");
        state.SetIterationTime(result[0]);
        peak = std::max(peak, result[1]);
        cpu_seconds = std::max(cpu_seconds, result[2]);
    }
    state.counters["journal_MB"] = size / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["peak_memory_per_journal_byte"] = peak / size;
    state.counters["cpu_seconds"] = cpu_seconds;
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ExecutePlanMove)
    ->ArgName("journal_entries")
    ->Arg(0)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_LoadJournal)
    ->ArgName("entries")
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_MvMove)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
// Argument 1 includes the time until the copies are on disk, for both tools.
BENCHMARK(BM_ExecutePlanCopy)
    ->ArgName("synced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_CpCopy)
    ->ArgName("synced")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
