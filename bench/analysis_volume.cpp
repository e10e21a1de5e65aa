// Folder analysis on a slow volume and on the local disk, side by side in one run: the serial
// analysis as it was (one file after another, a stat per folder entry, a size query, an open
// with its fstat and 8 KiB reads) against the analysis on its pool of workers, with their
// ratios, their peak memory, and a check that both give the same result.
//
// The slow volume is slow_fs (a FUSE pass-through beside this program) answering every call
// after --delay-us microseconds with its caches off. Where FUSE cannot be mounted, the same
// delay is added to every file-system call the program makes itself, which the output says.
//
// With --stall it runs instead the cases of shares that stop answering (slow_fs on SIGUSR1) and
// answer again (SIGUSR2): when each job is Ready, the peak threads and descriptors, and what the
// stalled jobs gave. For figures before a change, link this program against the engine library
// of the earlier build; a job that never gets Ready while a share is stalled is reported as not
// Ready within --stall-wait seconds.
//
//   analysis_volume_bench [--files 1000,20000] [--delay-us 1000] [--runs 5] [--slow-runs 1]
//                         [--no-slow] [--stall [--stall-wait 10]]
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/opatom_media.hpp"
#include "bench/process_peaks.hpp"
#include "engine/mxf/parser.hpp"
#include "engine/mxf/regxml.hpp"
#include "engine/paths.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/proc_status.hpp"
#include "tests/common/temp_dir.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vesk;

// ---- File-system calls of this process, counted and (without FUSE) delayed ------------------

namespace {
std::atomic<long> g_delay_us{0};
std::atomic<long> g_calls{0};

void call_made() {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    if (const long us = g_delay_us.load(std::memory_order_relaxed); us > 0)
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

// The calls that reach a file system when a folder is scanned and its files read. Listing a
// folder counts as its opendir and closedir.
extern "C" {
int open(const char* path, int flags, ...) {
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    call_made();
    return real(path, flags, mode);
}
int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    call_made();
    return real(fd);
}
ssize_t read(int fd, void* buffer, size_t n) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    call_made();
    return real(fd, buffer, n);
}
int fstat(int fd, struct stat* st) {
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    call_made();
    return real(fd, st);
}
int stat(const char* path, struct stat* st) {
    static const auto real = next<int (*)(const char*, struct stat*)>("stat");
    call_made();
    return real(path, st);
}
int faccessat(int fd, const char* path, int mode, int flags) {
    static const auto real = next<int (*)(int, const char*, int, int)>("faccessat");
    call_made();
    return real(fd, path, mode, flags);
}
DIR* opendir(const char* path) {
    static const auto real = next<DIR* (*)(const char*)>("opendir");
    call_made();
    return real(path);
}
int closedir(DIR* dir) {
    static const auto real = next<int (*)(DIR*)>("closedir");
    call_made();
    return real(dir);
}
}

namespace {

// ---- The serial analysis as it was -------------------------------------------------------------

bool has_mxf_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    std::string ext(name.substr(dot + 1));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext == "mxf";
}

struct Entered {
    dev_t device;
    ino_t inode;
    std::shared_ptr<const Entered> parent;
};

std::vector<fs::path> serial_collect(const fs::path& start) {
    struct Pending {
        fs::path path;
        std::shared_ptr<const Entered> parent;
    };
    std::vector<fs::path> found;
    std::vector<Pending> work{{start, nullptr}};
    while (!work.empty()) {
        Pending item = std::move(work.back());
        work.pop_back();
        struct stat st {};
        if (::stat(item.path.c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            if (has_mxf_extension(item.path.filename().native())) found.push_back(item.path);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        bool looped = false;
        for (auto* e = item.parent.get(); e; e = e->parent.get())
            looped = looped || (e->device == st.st_dev && e->inode == st.st_ino);
        if (looped) continue;
        DIR* dir = ::opendir(item.path.c_str());
        if (!dir) continue;
        auto entered = std::make_shared<const Entered>(Entered{st.st_dev, st.st_ino, item.parent});
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") work.push_back({item.path / name, entered});
        }
        ::closedir(dir);
    }
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return paths::compare_components(a, b) < 0; });
    return found;
}

Result<MxfFile> serial_read(const fs::path& path) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return Error::Io(os_error_text(ec.value()));
    const auto& dict = parser::shared_dictionary();
    if (const auto* failure = std::get_if<std::string>(&dict.value))
        return Error::MxfNative(*failure);
    const auto& loaded = std::get<parser::SharedDictionary::Loaded>(dict.value);
    std::string document;
    {
        auto source = regxml::FileSource::open(path);
        if (!source) return std::move(source).error();
        auto converted = regxml::convert_header_metadata(*source, loaded.metadictionary);
        if (!converted) return std::move(converted).error();
        document = std::move(converted).value();
    }
    auto metadata = parser::parse_regxml(document, size);
    if (!metadata) return std::move(metadata).error();
    const std::string file_name = path.filename().string();
    if (file_name.empty() || !text::is_valid(file_name)) return Error::Metadata("Invalid filename");
    auto track = mxf::parse_track_from_filename(file_name);
    if (!track) return std::move(track).error();
    return MxfFile{path, std::move(metadata).value(), std::move(track).value(), file_name};
}

pipeline::Analysis serial_analyze(const fs::path& folder) {
    pipeline::Analysis analysis;
    for (auto& path : serial_collect(folder)) {
        auto file = serial_read(path);
        if (file)
            analysis.files.push_back(std::move(file).value());
        else
            analysis.failures.emplace_back(std::move(path), file.error().display());
    }
    return analysis;
}

enum class Model { Serial, Parallel, OneAtATime };

pipeline::Analysis run_model(Model model, const fs::path& folder) {
    if (model == Model::Serial) return serial_analyze(folder);
    pipeline::AnalyzeOptions options;
    if (model == Model::OneAtATime) options.files_in_flight = 1;
    return pipeline::analyze(
        {folder}, nullptr,
        [](const fs::path& path) { return parser::extract_metadata_native(path); }, options);
}

const char* model_name(Model model) {
    switch (model) {
        case Model::Serial:
            return "serial";
        case Model::Parallel:
            return "parallel";
        case Model::OneAtATime:
            return "one-at-a-time";
    }
    return "?";
}

// ---- Media, mounts, timing -------------------------------------------------------------------

fs::path make_media(const fs::path& root, int files) {
    const auto media = root / fmt::format("media{}", files) / "Avid MediaFiles";
    bench::link_media(bench::make_sources(root / "src"), media, files, true);
    return media;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Cores this process had while the last timed analysis ran: processor time over wall time.
double g_cores_used = 0;

double seconds_of(Model model, const fs::path& folder, pipeline::Analysis* result = nullptr) {
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    auto analysis = run_model(model, folder);
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_cores_used = (cpu_seconds() - cpu) / s;
    if (result) *result = std::move(analysis);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The same analysis with paths below `from` taken as below `to`.
pipeline::Analysis rebased(pipeline::Analysis a, const fs::path& from, const fs::path& to) {
    for (auto& f : a.files) f.path = to / f.path.lexically_relative(from);
    for (auto& [p, text] : a.failures) p = to / p.lexically_relative(from);
    return a;
}

// Peak resident memory of this process's own address space, in KiB. (ru_maxrss would also take
// in the spawning parent's peak: a vfork'ed child keeps the high-water mark of the memory it
// shared before its exec.)
long own_peak_kib() {
    return testing::proc_status("VmHWM");
}

// Peak memory of one analysis in a process of its own, in MiB.
double peak_mib(Model model, const fs::path& folder) {
    const auto self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--peak", model_name(model), folder.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (spawned != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) return -1;
    return static_cast<double>(std::stol(text)) / 1024.0;
}

std::vector<int> parse_counts(const std::string& text) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        out.push_back(std::stoi(text.substr(at, comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

std::string load() {
    double avg[3] = {0, 0, 0};
    if (::getloadavg(avg, 3) != 3) return "?";
    return fmt::format("{:.1f} {:.1f} {:.1f}", avg[0], avg[1], avg[2]);
}

// ---- Shares that stop answering ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// One job's analysis on a thread of its own, as the window runs it.
struct Job {
    fs::path folder;
    std::stop_source stop;
    std::atomic<std::size_t> done{0};
    std::atomic<bool> ready{false};
    Clock::time_point started;
    double ready_s = 0;  // after its start
    pipeline::Analysis analysis;
    std::thread thread;

    explicit Job(fs::path f) : folder(std::move(f)) {
        started = Clock::now();
        thread = std::thread([this] {
            analysis = pipeline::analyze(
                {folder}, [this](std::size_t d, std::size_t) { done = d; }, stop.get_token());
            ready_s = since(started);
            ready = true;
        });
    }
    ~Job() {
        if (thread.joinable()) thread.join();
    }
    // Whether it is Ready within `seconds` of its start.
    bool ready_within(double seconds) const {
        while (!ready && since(started) < seconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return ready;
    }
    std::string when(double bound) const {
        return ready_within(bound) ? fmt::format("Ready after {:6.3f} s", ready_s)
                                   : fmt::format("NOT READY within {:.0f} s", bound);
    }
};

// A share whose server stops answering once its job has read 50 files (or 2 s after the job
// started, whichever is first), as in the report that asked for this.
std::unique_ptr<Job> stalled_job(const testing::FuseMount& share, const fs::path& mount) {
    auto job = std::make_unique<Job>(mount);
    while (job->done < 50 && since(job->started) < 2)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    share.signal(SIGUSR1);
    return job;
}

// What a job gave against what it gives on a share that never stalled.
std::string gave(const Job& job, const pipeline::Analysis& expected) {
    const std::size_t want = expected.files.size() + expected.failures.size();
    const std::size_t got = job.analysis.files.size() + job.analysis.failures.size();
    return fmt::format("{} files, {} failures, {} missing, {}", job.analysis.files.size(),
                       job.analysis.failures.size(), want - std::min(want, got),
                       job.analysis == expected ? "as on a share that never stalled"
                                                : "DIFFERENT from a share that never stalled");
}

// Cases: stalled shares (1 or 3) and a local 200-file job started 300 ms after the last stall;
// a stalled share and the 1 ms share's job; a stalled share's job stopped. `wait` bounds how long
// a job is waited for while a share is stalled.
int stall_cases(const fs::path& root, long delay_us, double wait, int runs) {
    const fs::path shared = make_media(root, 1000);
    const fs::path local = make_media(root, 200);
    const auto helper = fs::read_symlink("/proc/self/exe").parent_path() / "slow_fs";
    std::vector<std::unique_ptr<testing::FuseMount>> shares;
    std::vector<fs::path> mounts;
    for (int k = 0; k < 4; ++k) {
        mounts.push_back(root / fmt::format("share{}", k));
        shares.push_back(std::make_unique<testing::FuseMount>(
            std::vector<std::string>{helper.string(), shared.string(), mounts.back().string(),
                                     std::to_string(delay_us)},
            mounts.back()));
        if (!shares.back()->mounted()) {
            fmt::print("stalled shares: FUSE IS NOT AVAILABLE HERE; no figures\n");
            return 0;
        }
    }
    const int base_threads = bench::threads_now();
    const int base_descriptors = bench::descriptors_now();
    const pipeline::Analysis local_alone = pipeline::analyze({local}, nullptr);
    const pipeline::Analysis shared_alone = pipeline::analyze({shared}, nullptr);
    // The first pass over a tree is slower: one untimed pass over each share first.
    for (const auto& mount : mounts) (void)pipeline::analyze({mount}, nullptr);
    // The 1 ms share's job alone, on the share it will run on beside a stalled one.
    std::vector<double> alone_s;
    for (int r = 0; r < runs; ++r) {
        Job job(mounts[3]);
        job.ready_within(1e9);
        alone_s.push_back(job.ready_s);
    }
    fmt::print(
        "\n== shares that stop answering: 1,000 files each at {} us per call, stalled once 50 "
        "are read; a job is waited for {:.0f} s at most while its share is stalled (load {})\n",
        delay_us, wait, load());
    const auto peaks_of = [&](bench::Peaks& peaks, std::size_t jobs) {
        peaks.stop();
        // The sampler thread and the jobs' own aside (the main thread is in the base).
        return fmt::format("peak analysis threads {:3}, descriptors {:3}",
                           peaks.threads() - base_threads - 1 - static_cast<int>(jobs),
                           peaks.descriptors() - base_descriptors);
    };
    const auto answer_again = [&](std::vector<std::unique_ptr<Job>>& stalled) {
        for (std::size_t k = 0; k < stalled.size(); ++k) shares[k]->signal(SIGUSR2);
        for (auto& job : stalled) job->ready_within(1e9);
    };

    for (const std::size_t n : {1, 3}) {
        bench::Peaks peaks;
        std::vector<std::unique_ptr<Job>> stalled;
        for (std::size_t k = 0; k < n; ++k) stalled.push_back(stalled_job(*shares[k], mounts[k]));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Job local_job(local);
        const std::string when = local_job.when(wait);
        answer_again(stalled);
        local_job.ready_within(1e9);
        fmt::print(
            "{} stalled share{} + local 200-file job: local {}{}; {}\n", n, n == 1 ? "" : "s", when,
            local_job.analysis == local_alone ? "" : " (RESULT DIFFERS)", peaks_of(peaks, n + 1));
        for (std::size_t k = 0; k < n; ++k)
            fmt::print("   stalled job {}: Ready {:6.3f} s after its start; gave {}\n", k + 1,
                       stalled[k]->ready_s,
                       gave(*stalled[k], rebased(shared_alone, shared, mounts[k])));
    }

    std::vector<double> beside_s;
    for (int r = 0; r < runs; ++r) {
        bench::Peaks peaks;
        std::vector<std::unique_ptr<Job>> stalled;
        stalled.push_back(stalled_job(*shares[0], mounts[0]));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Job share_job(mounts[3]);
        const std::string when = share_job.when(wait);
        answer_again(stalled);
        share_job.ready_within(1e9);
        if (share_job.ready_s <= wait) beside_s.push_back(share_job.ready_s);
        fmt::print(
            "stalled share + the 1 ms share's job: share job {} (alone {:.3f} s){}; {}\n"
            "   stalled job: Ready {:6.3f} s after its start; gave {}\n",
            when, median(alone_s),
            share_job.analysis == rebased(shared_alone, shared, mounts[3]) ? ""
                                                                           : " (RESULT DIFFERS)",
            peaks_of(peaks, 2), stalled[0]->ready_s,
            gave(*stalled[0], rebased(shared_alone, shared, mounts[0])));
    }
    if (!beside_s.empty())
        fmt::print(
            "   the 1 ms share's job beside a stalled share: median {:.3f} s, {:.2f}x its "
            "time alone ({:.3f} s)\n",
            median(beside_s), median(beside_s) / median(alone_s), median(alone_s));

    {
        std::vector<std::unique_ptr<Job>> stalled;
        stalled.push_back(stalled_job(*shares[0], mounts[0]));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto stopped = Clock::now();
        stalled[0]->stop.request_stop();
        while (!stalled[0]->ready && since(stopped) < wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const bool returned = stalled[0]->ready;
        const double after = since(stopped);
        answer_again(stalled);
        fmt::print("stalled share's job stopped: analyze returned {}\n",
                   returned
                       ? fmt::format("{:.3f} s after the stop, the share still stalled", after)
                       : fmt::format("NOT within {:.0f} s (only once the share answered)", wait));
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{1000, 20000};
    long delay_us = 1000;
    int runs = 5;
    int slow_runs = 1;
    bool slow_volume = true;
    bool stall = false;
    double stall_wait = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--peak" && i + 2 < argc) {
            const std::string model = argv[i + 1];
            const Model m = model == "serial" ? Model::Serial : Model::Parallel;
            const auto analysis = run_model(m, argv[i + 2]);
            std::printf("%ld\n", own_peak_kib());
            return analysis.files.empty() ? 1 : 0;
        } else if (arg == "--files" && has_value) {
            counts = parse_counts(argv[++i]);
        } else if (arg == "--delay-us" && has_value) {
            delay_us = std::stol(argv[++i]);
        } else if (arg == "--runs" && has_value) {
            runs = std::max(1, std::stoi(argv[++i]));
        } else if (arg == "--stall") {
            stall = true;
        } else if (arg == "--stall-wait" && has_value) {
            stall_wait = std::stod(argv[++i]);
        } else if (arg == "--no-slow") {
            slow_volume = false;
        } else if (arg == "--slow-runs" && has_value) {
            slow_runs = std::max(1, std::stoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--files 1000,20000] [--delay-us 1000] [--runs 5] "
                         "[--slow-runs 1] [--no-slow] [--stall [--stall-wait 10]]\n",
                         argv[0]);
            return 2;
        }
    }

    testing::TempDir dir;
    if (stall) {
        (void)parser::shared_dictionary();
        return stall_cases(dir.path(), delay_us, stall_wait, std::min(runs, 3));
    }
    fmt::print(
        "folder analysis: the serial analysis as it was against the analysis on {} "
        "workers; {} cores, load {}\n",
        pipeline::kFilesInFlight, std::thread::hardware_concurrency(), load());
    // The dictionary is built once per process, before anything is timed.
    (void)parser::shared_dictionary();

    bool all_identical = true;
    for (const int files : counts) {
        const fs::path media = make_media(dir.path(), files);
        fmt::print("\n== {} files (Avid MediaFiles/MXF/N, at most 5,000 a folder)\n", files);

        // Local disk, warm cache: the first pass of each warms it and is not counted.
        pipeline::Analysis serial_result, parallel_result;
        (void)seconds_of(Model::Serial, media, &serial_result);
        (void)seconds_of(Model::Parallel, media, &parallel_result);
        const bool local_same = serial_result == parallel_result;
        all_identical = all_identical && local_same;
        if (serial_result.files.size() != static_cast<std::size_t>(files))
            fmt::print("   warning: {} files read, {} failures\n", serial_result.files.size(),
                       serial_result.failures.size());
        std::vector<double> serial_s, one_s, parallel_s, cores;
        for (int r = 0; r < runs; ++r) {
            serial_s.push_back(seconds_of(Model::Serial, media));
            one_s.push_back(seconds_of(Model::OneAtATime, media));
            parallel_s.push_back(seconds_of(Model::Parallel, media));
            cores.push_back(g_cores_used);
        }
        g_calls = 0;
        (void)run_model(Model::Serial, media);
        const double serial_calls = static_cast<double>(g_calls.exchange(0)) / files;
        (void)run_model(Model::Parallel, media);
        const double parallel_calls = static_cast<double>(g_calls.exchange(0)) / files;
        fmt::print("local disk, warm cache, median of {} (load {}):\n", runs, load());
        fmt::print("   serial     {:8.3f} s  {:6.1f} us/file  {:4.1f} calls/file\n",
                   median(serial_s), median(serial_s) / files * 1e6, serial_calls);
        fmt::print("   one at a time, fewer calls {:8.3f} s  {:6.1f} us/file\n", median(one_s),
                   median(one_s) / files * 1e6);
        fmt::print(
            "   parallel   {:8.3f} s  {:6.1f} us/file  {:4.1f} calls/file  {:.1f} cores "
            "used\n",
            median(parallel_s), median(parallel_s) / files * 1e6, parallel_calls, median(cores));
        fmt::print("   ratio      {:8.2f}x   identical results: {}\n",
                   median(serial_s) / median(parallel_s), local_same ? "yes" : "NO");
        fmt::print(
            "   peak memory of one analysis in its own process: serial {:.1f} MiB, "
            "parallel {:.1f} MiB\n",
            peak_mib(Model::Serial, media), peak_mib(Model::Parallel, media));

        if (!slow_volume) continue;
        // The slow volume.
        const fs::path mount = dir / fmt::format("mnt{}", files);
        const auto helper = fs::read_symlink("/proc/self/exe").parent_path() / "slow_fs";
        const testing::FuseMount slow(
            {helper.string(), media.string(), mount.string(), std::to_string(delay_us)}, mount);
        fs::path target = mount;
        if (slow.mounted()) {
            fmt::print(
                "slow volume: FUSE pass-through, {} us per call, caches off, median of "
                "{} (load {}):\n",
                delay_us, slow_runs, load());
        } else {
            fmt::print(
                "slow volume: FUSE IS NOT AVAILABLE HERE; instead {} us is added to "
                "every file-system call of this process (no kernel path lookups), "
                "median of {} (load {}):\n",
                delay_us, slow_runs, load());
            target = media;
            g_delay_us = delay_us;
        }
        std::vector<double> slow_serial, slow_parallel, slow_one;
        pipeline::Analysis slow_serial_result, slow_parallel_result;
        for (int r = 0; r < slow_runs; ++r) {
            slow_serial.push_back(seconds_of(Model::Serial, target, &slow_serial_result));
            slow_parallel.push_back(seconds_of(Model::Parallel, target, &slow_parallel_result));
        }
        if (files <= 1000) slow_one.push_back(seconds_of(Model::OneAtATime, target));
        g_delay_us = 0;
        const bool slow_same = slow_serial_result == slow_parallel_result &&
                               rebased(slow_parallel_result, target, media) == serial_result;
        all_identical = all_identical && slow_same;
        fmt::print("   serial     {:8.3f} s  {:6.2f} ms/file\n", median(slow_serial),
                   median(slow_serial) / files * 1e3);
        if (!slow_one.empty())
            fmt::print("   one at a time, fewer calls {:8.3f} s  {:6.2f} ms/file\n",
                       median(slow_one), median(slow_one) / files * 1e3);
        fmt::print("   parallel   {:8.3f} s  {:6.2f} ms/file\n", median(slow_parallel),
                   median(slow_parallel) / files * 1e3);
        fmt::print("   ratio      {:8.2f}x   identical results: {}\n",
                   median(slow_serial) / median(slow_parallel), slow_same ? "yes" : "NO");
        std::fflush(stdout);
    }
    return all_identical ? 0 : 1;
}
