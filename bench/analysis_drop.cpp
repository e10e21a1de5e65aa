// Many folders dropped at once, as the window starts their analyses: every job's
// pipeline::analyze on a thread of its own, all at the same moment. One case a process, one line
// of figures; bench/analysis_drop_compare.sh runs it for two builds side by side, on the local
// disk and on a slow volume, under lowered soft open-file limits.
//
//   analysis_drop make <folder>           makes the media below <folder>
//   analysis_drop drop <media folder>     the 50 folders of drop/ at once (50 x 200 files)
//   analysis_drop one <media folder>      the one folder one/01 (10,000 files), as deep as those
//                                         of drop/, so that a file's path costs as many calls
//   analysis_drop fair <media folder>     fair/big (20,000 files), then 100 ms later fair/small
//                                         (200 files): which one is Ready first
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/opatom_media.hpp"
#include "bench/process_peaks.hpp"
#include "engine/pipeline/analysis.hpp"

namespace fs = std::filesystem;
using namespace vesk;
using bench::descriptors_now;
using bench::Peaks;
using bench::threads_now;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDropFolders = 50;
constexpr int kDropFiles = 200;
constexpr int kOneFiles = 10000;
constexpr int kBigFiles = 20000;
constexpr int kSmallFiles = 200;

int make(const fs::path& root) {
    const auto sources = bench::make_sources(root / "src");
    for (int f = 1; f <= kDropFolders; ++f)
        bench::link_media(sources, root / "drop" / fmt::format("{:02}", f), kDropFiles, false);
    bench::link_media(sources, root / "one/01", kOneFiles, false);
    bench::link_media(sources, root / "fair/big", kBigFiles, true);
    bench::link_media(sources, root / "fair/small", kSmallFiles, false);
    return 0;
}

struct Job {
    Job(fs::path f, std::size_t files, double start = 0)
        : folder(std::move(f)), expected(files), start_s(start) {}
    fs::path folder;
    std::size_t expected;
    double start_s;  // after the first job's
    pipeline::Analysis analysis;
    double ready_s = 0;
};

// Starts each job at its time on a thread of its own, as the window does, and waits for all.
void run_jobs(std::vector<Job>& jobs) {
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (auto& job : jobs) {
        std::this_thread::sleep_until(t0 + std::chrono::duration<double>(job.start_s));
        threads.emplace_back([&job, t0] {
            job.analysis = pipeline::analyze({job.folder}, nullptr);
            job.ready_s = std::chrono::duration<double>(Clock::now() - t0).count();
        });
    }
    for (auto& t : threads) t.join();
}

int run(const std::string& which, const fs::path& media) {
    std::vector<Job> jobs;
    if (which == "drop") {
        for (int f = 1; f <= kDropFolders; ++f)
            jobs.emplace_back(media / "drop" / fmt::format("{:02}", f), kDropFiles);
    } else if (which == "one") {
        jobs.emplace_back(media / "one/01", kOneFiles);
    } else if (which == "fair") {
        jobs.emplace_back(media / "fair/big", kBigFiles);
        jobs.emplace_back(media / "fair/small", kSmallFiles, 0.1);
    } else {
        return 2;
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const int base_threads = threads_now();
    const int base_descriptors = descriptors_now();
    Peaks peaks;
    const auto start = Clock::now();
    run_jobs(jobs);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    peaks.stop();

    std::size_t files = 0, failures = 0, missing = 0;
    std::map<std::string, std::size_t> texts;
    for (const auto& job : jobs) {
        files += job.analysis.files.size();
        failures += job.analysis.failures.size();
        missing += job.expected -
                   std::min(job.expected, job.analysis.files.size() + job.analysis.failures.size());
        for (const auto& [path, text] : job.analysis.failures) ++texts[text];
    }
    // The jobs' own threads and this program's main and sampler threads aside.
    fmt::print(
        "{:<5} soft limit {:>5}: {:7.3f} s  peak threads {:5} (beyond the jobs' own {:5})  "
        "peak descriptors {:5}  files read {:6}  failures {:5}  in neither list {:5}",
        which, limit.rlim_cur, total, peaks.threads(),
        peaks.threads() - base_threads - 1 - static_cast<int>(jobs.size()),
        peaks.descriptors() - base_descriptors, files, failures, missing);
    if (which == "fair")
        fmt::print("  big Ready at {:.3f} s, small (dropped at 0.100 s) at {:.3f} s: {} first",
                   jobs[0].ready_s, jobs[1].ready_s,
                   jobs[1].ready_s < jobs[0].ready_s ? "small" : "big");
    for (const auto& [text, n] : texts) fmt::print("\n      {} x {}", n, text);
    fmt::print("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "make") return make(argv[2]);
    if (argc == 3) return run(argv[1], argv[2]);
    std::fprintf(stderr, "usage: %s make|drop|one|fair <folder>\n", argv[0]);
    return 2;
}
