// Folder analysis on a slow volume and on the local disk, side by side in one run: the serial
// analysis as it was (one file after another, a stat per folder entry, a size query, an open
// with its fstat and 8 KiB reads) against the analysis on its pool of workers, with their
// ratios, their peak memory, and a check that both give the same result.
//
// The slow volume is slow_fs (a FUSE pass-through beside this program) answering every call
// after --delay-us microseconds with its caches off. Where FUSE cannot be mounted, the same
// delay is added to every file-system call the program makes itself, which the output says.
//
//   analysis_volume_bench [--files 1000,20000] [--delay-us 1000] [--runs 5] [--slow-runs 1]
//                         [--no-slow]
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
#include "engine/mxf/parser.hpp"
#include "engine/mxf/regxml.hpp"
#include "engine/paths.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/fuse_mount.hpp"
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
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts{1000, 20000};
    long delay_us = 1000;
    int runs = 5;
    int slow_runs = 1;
    bool slow_volume = true;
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
        } else if (arg == "--no-slow") {
            slow_volume = false;
        } else if (arg == "--slow-runs" && has_value) {
            slow_runs = std::max(1, std::stoi(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--files 1000,20000] [--delay-us 1000] [--runs 5] "
                         "[--slow-runs 1] [--no-slow]\n",
                         argv[0]);
            return 2;
        }
    }

    testing::TempDir dir;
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
