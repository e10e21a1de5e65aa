#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/mxf/parser.hpp"
#include "engine/paths.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/mxf_klv.hpp"
#include "tests/common/proc_status.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/unprivileged.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Paths = std::vector<fs::path>;

// Paths relative to `base`, as text, in the order given.
std::vector<std::string> relative(const Paths& found, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(p.lexically_relative(base).string());
    return out;
}

// The analysis of `path` with a reader that keeps only each file's path.
pipeline::Analysis analyse_paths(const fs::path& path, std::size_t in_flight) {
    pipeline::AnalyzeOptions options;
    options.files_in_flight = in_flight;
    return pipeline::analyze(
        {path}, nullptr,
        [](const fs::path& p) {
            return MxfFile{p, {}, {}, {}};
        },
        options);
}

TEST(CollectMxfFiles, KeepsMxfFilesSortedByComponent) {
    TempDir dir;
    for (const char* rel : {"B.MXF", "a.mxf", "c.mxf.txt", "sub/x.mxf", "A B/C.mxf", "A/Z.mxf",
                            ".mxf", "d.Mxf", "noext", "e.mxf.bak/inner.txt"})
        dir.write(rel, "x");
    fs::create_directories(dir / "y.mxf");
    // A name that is not valid UTF-8 is still found.
    dir.write("caf\xFF.mxf", "x");

    const std::vector<std::string> sorted{"A/Z.mxf",     "A B/C.mxf", "B.MXF",    "a.mxf",
                                          "caf\xFF.mxf", "d.Mxf",     "sub/x.mxf"};
    EXPECT_EQ(relative(pipeline::collect_mxf_files(dir.path()), dir.path()), sorted);
    // The analysis reads them in that order, on the pool and on the calling thread alike.
    for (const std::size_t in_flight : {std::size_t{1}, pipeline::kFilesInFlight}) {
        Paths read;
        for (const auto& f : analyse_paths(dir.path(), in_flight).files) read.push_back(f.path);
        EXPECT_EQ(relative(read, dir.path()), sorted) << in_flight << " in flight";
    }
    EXPECT_EQ(paths::display(dir / "caf\xFF.mxf").substr(dir.path().native().size()),
              "/caf\xEF\xBF\xBD.mxf");
}

TEST(CollectMxfFiles, FollowsLinksWithoutLooping) {
    TempDir dir;
    const auto root = dir / "card";
    dir.write("card/clip/V01.mxf", "x");
    dir.write("other/media/A01.mxf", "x");
    dir.write("other/file.mxf", "x");
    fs::create_directory_symlink(dir / "other/media", root / "clip/linked");
    // Back to an ancestor, and to the start itself.
    fs::create_directory_symlink(root, root / "clip/up");
    fs::create_directory_symlink("..", root / "clip/parent");
    fs::create_symlink(dir / "other/file.mxf", root / "alias.mxf");
    fs::create_symlink(dir / "missing.mxf", root / "broken.mxf");

    EXPECT_EQ(relative(pipeline::collect_mxf_files(root), root),
              (std::vector<std::string>{"alias.mxf", "clip/V01.mxf", "clip/linked/A01.mxf"}));

    // A link given as the starting path is followed too.
    fs::create_directory_symlink(root, dir / "start");
    EXPECT_EQ(pipeline::collect_mxf_files(dir / "start").size(), 3u);
}

TEST(CollectMxfFiles, SingleFilesAndMissingPaths) {
    TempDir dir;
    const auto mxf = dir.write("V01.abcd1234.mxf", "x");
    const auto txt = dir.write("notes.txt", "x");
    EXPECT_EQ(pipeline::collect_mxf_files(mxf), Paths{mxf});
    EXPECT_TRUE(pipeline::collect_mxf_files(txt).empty());
    EXPECT_TRUE(pipeline::collect_mxf_files(dir / "gone").empty());
    EXPECT_TRUE(pipeline::collect_mxf_files("").empty());
}

TEST(CollectMxfFiles, SkipsUnreadableFolders) {
    // Root reads a folder of mode 000, so the scan runs as an unprivileged user.
    auto skipped = testing::run_unprivileged([] {
        TempDir dir;
        dir.write("open/a.mxf", "x");
        dir.write("locked/b.mxf", "x");
        // Its names can be listed but nothing in it can be reached.
        dir.write("listed/c.mxf", "x");
        fs::permissions(dir / "locked", fs::perms::none);
        fs::permissions(dir / "listed", fs::perms::owner_read);
        if (DIR* probe = ::opendir((dir / "locked").c_str())) {
            ::closedir(probe);
            GTEST_SKIP() << "this user can read a folder with mode 000, so an unreadable folder "
                            "cannot be made here";
        }
        for (const std::size_t in_flight : {std::size_t{1}, pipeline::kFilesInFlight}) {
            EXPECT_EQ(relative(pipeline::collect_mxf_files(dir.path()), dir.path()),
                      (std::vector<std::string>{"open/a.mxf"}));
            const auto analysis = analyse_paths(dir.path(), in_flight);
            EXPECT_EQ(analysis.files.size(), 1u) << in_flight << " in flight";
            EXPECT_TRUE(analysis.failures.empty()) << in_flight << " in flight";
        }
    });
    if (skipped) GTEST_SKIP() << *skipped;
}

// Reads nothing from disk: files named "bad*" fail, every other one succeeds.
Result<MxfFile> fake_reader(const fs::path& path) {
    if (path.filename().string().starts_with("bad"))
        return Error::Metadata("Cannot parse track info from filename: " +
                               path.filename().string());
    MxfFile file;
    file.path = path;
    file.file_name = path.filename().string();
    return file;
}

TEST(Analyze, ReportsEveryFileInScanOrderWithProgress) {
    TempDir dir;
    for (const char* rel : {"f01.mxf", "bad02.mxf", "f03.mxf", "f04.mxf", "bad05.mxf", "f06.mxf",
                            "f07.mxf", "sub/bad08.mxf", "sub/f09.mxf", "sub/f10.mxf"})
        dir.write(rel, "x");

    std::vector<std::pair<std::size_t, std::size_t>> calls;
    auto analysis = pipeline::analyze(
        {dir.path()}, [&](std::size_t done, std::size_t total) { calls.emplace_back(done, total); },
        fake_reader);

    ASSERT_EQ(calls.size(), 10u);
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], std::make_pair(i + 1, std::size_t{10}));

    std::vector<std::string> read;
    for (const auto& f : analysis.files) read.push_back(f.file_name);
    EXPECT_EQ(read, (std::vector<std::string>{"f01.mxf", "f03.mxf", "f04.mxf", "f06.mxf", "f07.mxf",
                                              "f09.mxf", "f10.mxf"}));
    ASSERT_EQ(analysis.failures.size(), 3u);
    EXPECT_EQ(analysis.failures[0].first, dir / "bad02.mxf");
    EXPECT_EQ(analysis.failures[1].first, dir / "bad05.mxf");
    EXPECT_EQ(analysis.failures[2].first, dir / "sub/bad08.mxf");
    EXPECT_EQ(analysis.failures[2].second,
              "Failed to parse metadata: Cannot parse track info from filename: bad08.mxf");
}

TEST(Analyze, RepeatsFilesFoundUnderSeveralPaths) {
    TempDir dir;
    dir.write("top.mxf", "x");
    dir.write("sub/inner.mxf", "x");
    std::size_t last_total = 0;
    auto analysis = pipeline::analyze(
        {dir.path(), dir / "sub", dir / "missing"},
        [&](std::size_t, std::size_t total) { last_total = total; }, fake_reader);
    EXPECT_EQ(last_total, 3u);
    std::vector<fs::path> read;
    for (const auto& f : analysis.files) read.push_back(f.path);
    EXPECT_EQ(read, (Paths{dir / "sub/inner.mxf", dir / "top.mxf", dir / "sub/inner.mxf"}));
}

TEST(Analyze, EmptyFolderNeverCallsProgress) {
    TempDir dir;
    dir.write("readme.txt", "x");
    bool called = false;
    auto analysis = pipeline::analyze(
        {dir.path()}, [&](std::size_t, std::size_t) { called = true; }, fake_reader);
    EXPECT_FALSE(called);
    EXPECT_EQ(analysis, pipeline::Analysis{});
}

// A card as it comes off a share: clips in nested folders, a linked folder and file, a broken
// link, a link back to the card, a folder named like a file, files that fail for every reason
// the reader has, and one file nobody but its owner may read. Made by root, readable by all.
struct Card {
    TempDir dir;
    fs::path root = dir / "card";

    Card() {
        fs::permissions(dir.path(),
                        fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        for (int i = 0; i < 48; ++i) {
            testing::klv::ClipOptions clip;
            clip.material_name = "SHOW_A_240115_10h20m" + std::to_string(10 + i % 12) + "s";
            clip.picture = i % 4 == 0;
            const std::string track = i % 4 == 0 ? "V01" : "A0" + std::to_string(i % 4);
            dir.write("card/MXF/" + std::to_string(1 + i / 16) + "/c" + std::to_string(i) + "_" +
                          track + "." + std::to_string(10000000 + i) + ".mxf",
                      testing::klv::file(testing::klv::clip_sets(clip)));
        }
        const std::string good = testing::klv::file(testing::klv::clip_sets());
        dir.write("card/MXF/1/junk_A01.0a1b2c3d.mxf", "hello");
        dir.write("card/MXF/2/clip.mxf", good);
        dir.write("card/MXF/2/cut_V01.0b1b2b3b.mxf", good.substr(0, good.size() / 2));
        dir.write("card/MXF/3/locked_V01.0c1c2c3c.mxf", good);
        dir.write("card/nested/a/b/c/deep_V01.0d1d2d3d.mxf", good);
        dir.write("card/folder.mxf/inner_V02.0e1e2e3e.mxf", good);
        dir.write("card/notes.txt", "x");
        dir.write("other/o_V01.0f1f2f3f.mxf", good);
        fs::create_directory_symlink(dir / "other", root / "linked");
        fs::create_symlink(dir / "other/o_V01.0f1f2f3f.mxf", root / "alias_V01.0f1f2f30.mxf");
        fs::create_symlink(dir / "missing.mxf", root / "broken_V01.01010101.mxf");
        fs::create_directory_symlink(root, root / "nested/a/loop");
        for (auto it = fs::recursive_directory_iterator(dir.path());
             it != fs::recursive_directory_iterator(); ++it)
            if (!it->is_symlink())
                fs::permissions(
                    it->path(),
                    it->is_directory()
                        ? fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write
                        : fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::permissions(root / "MXF/3/locked_V01.0c1c2c3c.mxf", fs::perms::owner_read);
    }
};

struct Analysed {
    pipeline::Analysis analysis;
    std::vector<std::pair<std::size_t, std::size_t>> progress;
};

Result<MxfFile> real_reader(const fs::path& path) {
    return parser::extract_metadata_native(path);
}

Analysed analyse(const std::vector<fs::path>& paths, std::size_t in_flight,
                 const pipeline::FileReader& read = real_reader) {
    Analysed run;
    pipeline::AnalyzeOptions options;
    options.files_in_flight = in_flight;
    const auto caller = std::this_thread::get_id();
    run.analysis = pipeline::analyze(
        paths,
        [&](std::size_t done, std::size_t total) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            run.progress.emplace_back(done, total);
        },
        read, options);
    return run;
}

// The analysis reads many files at once and still gives exactly what reading them one after
// another gives: the same files, failures and texts in the same order, the same progress.
void expect_parallel_matches_serial(const Card& card, bool locked_readable) {
    const std::vector<fs::path> paths{card.root, card.root / "MXF/2", card.dir / "gone"};
    const Analysed serial = analyse(paths, 1);
    // 48 clips, 1 deep, 1 in the folder named like a file, 2 through links, 4 failing; the
    // second path repeats MXF/2 (16 clips, 2 failing).
    const std::size_t total = 56 + 18;
    ASSERT_EQ(serial.progress.size(), total);
    for (std::size_t i = 0; i < total; ++i)
        EXPECT_EQ(serial.progress[i], std::make_pair(i + 1, total));
    std::vector<std::string> failed;
    for (const auto& [path, text] : serial.analysis.failures)
        failed.push_back(path.lexically_relative(card.root).string() + ": " + text);
    std::vector<std::string> want{
        "MXF/1/junk_A01.0a1b2c3d.mxf: MXF native parse failed: MXF to RegXML conversion: no MXF "
        "header partition found",
        "MXF/2/clip.mxf: Failed to parse metadata: Cannot parse track info from filename: clip.mxf",
    };
    if (!locked_readable)
        want.push_back("MXF/3/locked_V01.0c1c2c3c.mxf: IO error: Permission denied (os error 13)");
    ASSERT_GE(failed.size(), want.size() + 2);
    EXPECT_EQ(failed[0], want[0]);
    EXPECT_EQ(failed[1], want[1]);
    EXPECT_TRUE(failed[2].starts_with("MXF/2/cut_V01.0b1b2b3b.mxf: MXF native parse failed: "))
        << failed[2];
    if (!locked_readable) {
        EXPECT_EQ(failed[3], want[2]);
    }
    EXPECT_EQ(serial.analysis.files.size() + serial.analysis.failures.size(), total);

    for (const std::size_t in_flight : {std::size_t{2}, std::size_t{5}, pipeline::kFilesInFlight}) {
        const Analysed parallel = analyse(paths, in_flight);
        EXPECT_EQ(parallel.analysis, serial.analysis) << in_flight << " in flight";
        EXPECT_EQ(parallel.progress, serial.progress) << in_flight << " in flight";
    }
    // The reader the application uses.
    EXPECT_EQ(pipeline::analyze(paths, nullptr), serial.analysis);
}

TEST(AnalyzeInParallel, MatchesReadingOneAfterAnother) {
    const Card card;
    expect_parallel_matches_serial(card, true);
    auto skipped = testing::run_unprivileged([&] { expect_parallel_matches_serial(card, false); });
    if (skipped) GTEST_SKIP() << *skipped;
}

// Files written under `dir/<folder>`, named f0000.mxf on, for readers that do not read them.
fs::path many_files(const TempDir& dir, int count, const std::string& folder = "many") {
    for (int i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d.mxf", i);
        dir.write(folder + name, "");
    }
    return dir / folder;
}

int index_of(const fs::path& path) {
    return std::stoi(path.stem().string().substr(1));
}

TEST(AnalyzeInParallel, KeepsScanOrderWhateverOrderReadsEndIn) {
    TempDir dir;
    const auto folder = many_files(dir, 200);
    std::atomic<int> reading{0};
    std::atomic<int> most{0};
    // Early files are slow and later ones fast, so reads end far out of order.
    const auto reader = [&](const fs::path& path) -> Result<MxfFile> {
        const int now = ++reading;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        const int i = index_of(path);
        std::this_thread::sleep_for(std::chrono::microseconds((200 - i) % 7 * 300));
        --reading;
        if (i % 10 == 3) return Error::Metadata("bad " + std::to_string(i));
        return MxfFile{path, {}, {}, path.filename().string()};
    };
    pipeline::AnalyzeOptions options;
    options.files_in_flight = 6;
    std::vector<std::size_t> done;
    const auto analysis = pipeline::analyze(
        {folder}, [&](std::size_t d, std::size_t) { done.push_back(d); }, reader, options);

    ASSERT_EQ(done.size(), 200u);
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i + 1);
    ASSERT_EQ(analysis.files.size(), 180u);
    ASSERT_EQ(analysis.failures.size(), 20u);
    for (std::size_t k = 1; k < analysis.files.size(); ++k)
        EXPECT_LT(index_of(analysis.files[k - 1].path), index_of(analysis.files[k].path));
    for (std::size_t k = 0; k < analysis.failures.size(); ++k)
        EXPECT_EQ(analysis.failures[k].second,
                  "Failed to parse metadata: bad " + std::to_string(k * 10 + 3));
    EXPECT_LE(most.load(), 6);
}

// A file that takes long holds back the files after it only as far as the window reaches: the
// memory of finished results waiting for it is bounded, whatever the folder's size.
TEST(AnalyzeInParallel, ASlowFileHoldsBackABoundedWindow) {
    TempDir dir;
    const auto folder = many_files(dir, 500);
    constexpr std::size_t kInFlight = 4;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t started = 0;
    std::size_t started_while_first_waited = 0;
    constexpr std::size_t kWindow = pipeline::kResultsAheadPerFileInFlight * kInFlight;
    const auto reader = [&](const fs::path& path) -> Result<MxfFile> {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        if (index_of(path) == 0) {
            // Wait for the others to fill the window, then for a quiet spell in which a read
            // beyond it would show.
            changed.wait_for(lock, std::chrono::seconds(20), [&] { return started >= kWindow; });
            while (changed.wait_for(lock, std::chrono::milliseconds(200)) !=
                   std::cv_status::timeout) {
            }
            started_while_first_waited = started;
        }
        return MxfFile{path, {}, {}, {}};
    };
    pipeline::AnalyzeOptions options;
    options.files_in_flight = kInFlight;
    const auto analysis = pipeline::analyze({folder}, nullptr, reader, options);
    EXPECT_EQ(analysis.files.size(), 500u);
    EXPECT_EQ(started_while_first_waited, kWindow);
}

TEST(AnalyzeInParallel, AStoppedAnalysisReadsNoFurther) {
    TempDir dir;
    const auto folder = many_files(dir, 1000);
    for (const std::size_t in_flight : {std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE(in_flight);
        std::atomic<std::size_t> reads{0};
        std::stop_source stop;
        // Past the 20th read every read waits for the stop, so the stop comes while files are
        // being read, however the threads are scheduled.
        std::size_t hold_after = std::numeric_limits<std::size_t>::max();
        const auto reader = [&](const fs::path& path) -> Result<MxfFile> {
            if (++reads > hold_after)
                while (!stop.stop_requested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return MxfFile{path, {}, {}, {}};
        };
        pipeline::AnalyzeOptions options;
        options.files_in_flight = in_flight;
        options.stop = stop.get_token();

        // Stopped from its own progress: nothing is taken after the stop, and of the reads only
        // those already under way finish.
        std::size_t calls = 0;
        std::size_t reads_at_stop = 0;
        const auto analysis = pipeline::analyze(
            {folder},
            [&](std::size_t done, std::size_t) {
                ++calls;
                if (done == 5) {
                    stop.request_stop();
                    reads_at_stop = reads.load();
                }
            },
            reader, options);
        EXPECT_EQ(calls, 5u);
        EXPECT_EQ(analysis.files.size(), 5u);
        EXPECT_EQ(analysis.files.back().path, folder / "f0004.mxf");
        EXPECT_LE(reads.load(), reads_at_stop + in_flight);

        // Stopped from another thread while files are being read.
        stop = std::stop_source();
        options.stop = stop.get_token();
        reads = 0;
        hold_after = 20;
        std::thread stopper([&] {
            while (reads.load() <= 20) std::this_thread::yield();
            stop.request_stop();
        });
        const auto stopped = pipeline::analyze({folder}, nullptr, reader, options);
        stopper.join();
        EXPECT_LE(reads.load(), 20 + in_flight);
        EXPECT_LE(stopped.files.size(), 20 + in_flight);

        // Stopped before it starts: not even the folder is read.
        reads = 0;
        EXPECT_EQ(pipeline::analyze({folder}, nullptr, reader, options), pipeline::Analysis{});
        EXPECT_EQ(reads.load(), 0u);
    }
}

// A reader that throws fails the analysis on the calling thread as reading one file after
// another would, after every worker has ended.
TEST(AnalyzeInParallel, AnExceptionFromTheReaderReachesTheCaller) {
    TempDir dir;
    const auto folder = many_files(dir, 100);
    for (const std::size_t in_flight : {std::size_t{1}, std::size_t{8}}) {
        std::atomic<int> running{0};
        const auto reader = [&](const fs::path& path) -> Result<MxfFile> {
            ++running;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            --running;
            if (index_of(path) == 40) throw std::runtime_error("reader broke");
            return MxfFile{path, {}, {}, {}};
        };
        pipeline::AnalyzeOptions options;
        options.files_in_flight = in_flight;
        std::size_t last = 0;
        EXPECT_THROW(
            pipeline::analyze(
                {folder}, [&](std::size_t done, std::size_t) { last = done; }, reader, options),
            std::runtime_error);
        EXPECT_EQ(last, 40u);
        EXPECT_EQ(running.load(), 0);
    }
}

// Runs `body` in a forked child and returns what it wrote to the descriptor it was given,
// failing the calling test unless the child exits with 0.
std::string in_child(const std::function<void(int out)>& body) {
    int out[2];
    if (::pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        body(out[1]);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    return text;
}

void say(int out, const std::string& text) {
    (void)!::write(out, text.data(), text.size());
}

// Dropped folders analysed all at once while the process may hold only a few more descriptors
// than it has open: the analyses share one pool and wait for descriptors instead of failing
// files, so each gives what it gives alone, one file after another.
TEST(AnalysisPool, ManyAnalysesAtOnceUnderALowOpenFileLimitMatchOneAfterAnother) {
    TempDir dir;
    const std::string good = testing::klv::file(testing::klv::clip_sets());
    constexpr int kFolders = 8;
    for (int f = 0; f < kFolders; ++f) {
        for (int i = 0; i < 30; ++i)
            dir.write("MXF/" + std::to_string(f) + "/sub" + std::to_string(i % 3) + "/c" +
                          std::to_string(i) + "_A0" + std::to_string(1 + i % 4) + "." +
                          std::to_string(10000000 + i) + ".mxf",
                      good);
        dir.write("MXF/" + std::to_string(f) + "/junk_V01.0a1b2c3d.mxf", "hello");
    }
    std::atomic<int> shortages{0};
    // Holds its file open a while, as a read on a network volume does, so that many are open
    // at once; then reads it as the application does.
    const pipeline::FileReader reader = [&](const fs::path& path) -> Result<MxfFile> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE) ++shortages;
            return Error::from_errno(errno);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::close(fd);
        return parser::extract_metadata_native(path);
    };
    const auto folder = [&](int k) { return dir / "MXF" / std::to_string(k % kFolders); };

    const std::string report = in_child([&](int out) {
        std::vector<pipeline::Analysis> alone;
        pipeline::AnalyzeOptions one_at_a_time;
        one_at_a_time.files_in_flight = 1;
        for (int f = 0; f < kFolders; ++f)
            alone.push_back(pipeline::analyze({folder(f)}, nullptr, reader, one_at_a_time));

        // Every job at once, against each folder alone.
        const auto all_at_once = [&] {
            constexpr int kJobs = 24;
            std::vector<pipeline::Analysis> together(kJobs);
            std::vector<std::vector<std::size_t>> progress(kJobs);
            {
                std::vector<std::jthread> jobs;
                for (int k = 0; k < kJobs; ++k)
                    jobs.emplace_back([&, k] {
                        together[k] = pipeline::analyze(
                            {folder(k)},
                            [&, k](std::size_t done, std::size_t) { progress[k].push_back(done); },
                            reader);
                    });
            }
            std::string problems;
            for (int k = 0; k < kJobs; ++k) {
                const std::string job = "job " + std::to_string(k) + ": ";
                if (together[k] != alone[k % kFolders]) {
                    problems += job + std::to_string(together[k].files.size()) + " files, " +
                                std::to_string(together[k].failures.size()) + " failures\n";
                    for (const auto& [path, text] : together[k].failures)
                        if (problems.find(text) == std::string::npos) problems += text + "\n";
                }
                for (std::size_t i = 0; i < progress[k].size(); ++i)
                    if (progress[k][i] != i + 1) problems += job + "progress\n";
                if (progress[k].size() != 31) problems += job + "progress\n";
            }
            return problems;
        };
        // At the usual limit first. This also lets the sanitizers check the types they meet
        // while descriptors are plentiful: their checks need descriptors of their own.
        std::string problems = all_at_once();

        // A few descriptors more than are open now: far fewer than the pool has threads.
        int open_now = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
        const rlimit low{static_cast<rlim_t>(open_now + 12), static_cast<rlim_t>(open_now + 12)};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return say(out, "setrlimit failed");
        shortages = 0;
        problems += all_at_once();
        if (alone[0].files.size() != 30 || alone[0].failures.size() != 1)
            problems += "the folder alone is not 30 files and a failure\n";
        if (shortages == 0) problems += "no analysis ever ran short of descriptors\n";
        say(out, problems);
    });
    EXPECT_EQ(report, "");
}

// Makes `levels` nested folders of long names below `dir`, through descriptors since their
// paths grow past what the system takes, and returns the path of the innermost.
fs::path make_deep(const fs::path& dir, int levels) {
    const std::string name(250, 'd');
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fs::path path = dir;
    for (int i = 0; i < levels && fd >= 0; ++i) {
        ::mkdirat(fd, name.c_str(), 0755);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path /= name;
    }
    if (fd >= 0) ::close(fd);
    return path;
}

// Removes a tree of any depth below the folder open as `fd`.
void remove_below(int fd) {
    DIR* dir = ::fdopendir(::dup(fd));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type == DT_DIR) {
            const int sub = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub >= 0) {
                remove_below(sub);
                ::close(sub);
            }
            ::unlinkat(fd, entry->d_name, AT_REMOVEDIR);
        } else {
            ::unlinkat(fd, entry->d_name, 0);
        }
    }
    ::closedir(dir);
}

// A folder the system cannot list (here because its path is longer than the system takes) is
// not left out in silence: it is a failure in its place, with the system's text. Folders that
// are gone or out of reach are still skipped (above).
TEST(AnalysisPool, AFolderThatCannotBeListedIsAFailureWithItsText) {
    TempDir dir;
    dir.write("card/a.mxf", "x");
    dir.write("card/z.mxf", "x");
    const fs::path deepest = make_deep(dir / "card", 18);
    // The first folder on the way down whose path the system cannot take.
    fs::path unlisted = dir / "card";
    for (const auto& part : deepest.lexically_relative(unlisted)) {
        unlisted /= part;
        if (unlisted.native().size() >= PATH_MAX) break;
    }
    ASSERT_GE(unlisted.native().size(), static_cast<std::size_t>(PATH_MAX));

    for (const std::size_t in_flight : {std::size_t{1}, pipeline::kFilesInFlight}) {
        SCOPED_TRACE(in_flight);
        const auto [analysis, progress] = analyse({dir / "card"}, in_flight, fake_reader);
        std::vector<fs::path> read;
        for (const auto& f : analysis.files) read.push_back(f.path);
        EXPECT_EQ(read, (Paths{dir / "card/a.mxf", dir / "card/z.mxf"}));
        ASSERT_EQ(analysis.failures.size(), 1u);
        EXPECT_EQ(analysis.failures[0].first, unlisted);
        EXPECT_EQ(analysis.failures[0].second, "IO error: File name too long (os error 36)");
        // The failure counts like a file, in its place in scan order.
        EXPECT_EQ(progress.back(), std::make_pair(std::size_t{3}, std::size_t{3}));
    }
    EXPECT_EQ(pipeline::collect_mxf_files(dir / "card"),
              (Paths{dir / "card/a.mxf", dir / "card/z.mxf"}));

    const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    remove_below(fd);
    ::close(fd);
}

// A share's folder that cannot be opened, and one whose listing ends in an error, are failures in
// their places with the system's text, not folders left out in silence.
TEST(AnalysisPool, FoldersWhoseListingFailsAreFailuresWithTheSystemsText) {
#ifndef VESK_FAILING_FS
    GTEST_SKIP() << "built without libfuse3";
#else
    TempDir dir;
    const fs::path mount = dir / "share";
    const testing::FuseMount volume({VESK_FAILING_FS, mount.string()}, mount);
    if (!volume.mounted()) GTEST_SKIP() << "a FUSE volume cannot be mounted here";
    const std::string eio = "IO error: Input/output error (os error 5)";
    for (const std::size_t in_flight : {std::size_t{1}, pipeline::kFilesInFlight}) {
        SCOPED_TRACE(in_flight);
        const auto [analysis, progress] = analyse({mount}, in_flight, fake_reader);
        std::vector<fs::path> read;
        for (const auto& f : analysis.files) read.push_back(f.path);
        EXPECT_EQ(read, (Paths{mount / "a.mxf", mount / "listed/b.mxf"}));
        EXPECT_EQ(analysis.failures, (std::vector<std::pair<fs::path, std::string>>{
                                         {mount / "cut", eio}, {mount / "unopened", eio}}));
        EXPECT_EQ(progress.size(), 4u);
        EXPECT_EQ(progress.back(), std::make_pair(std::size_t{4}, std::size_t{4}));
    }
#endif
}

// A small job dropped while a large one is being read takes turns with it on the pool, rather
// than waiting for the large one's files to be handed out first.
TEST(AnalysisPool, ASmallAnalysisStartedDuringALargeOneIsNotKeptBehindIt) {
    TempDir dir;
    const auto large = many_files(dir, 5000);
    for (int i = 0; i < 20; ++i) dir.write("small/s" + std::to_string(i) + ".mxf", "");
    std::stop_source stop_large;
    pipeline::AnalyzeOptions options;
    options.stop = stop_large.get_token();
    std::atomic<std::size_t> large_done{0};
    std::thread large_job([&] {
        pipeline::analyze(
            {large}, [&](std::size_t done, std::size_t) { large_done = done; },
            [](const fs::path& path) -> Result<MxfFile> {
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
                return MxfFile{path, {}, {}, {}};
            },
            options);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (large_done < 100 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const auto small = pipeline::analyze({dir / "small"}, nullptr, fake_reader);
    const std::size_t large_done_then = large_done;
    stop_large.request_stop();
    large_job.join();
    EXPECT_EQ(small.files.size(), 20u);
    // Served only after the large one, it would end after nearly all of its 5,000.
    EXPECT_GE(large_done_then, 100u);
    EXPECT_LT(large_done_then, 2500u);
}

// Holds the reads of files from a given index on until it opens, as a share whose server stopped
// answering holds every call. Its readers share it, so that one coming back after its analysis
// has returned still finds it.
class Gate {
  public:
    explicit Gate(int from) : from_(from) {}

    // Every tenth file fails, the others are read, once the gate lets them through.
    static pipeline::FileReader reader(std::shared_ptr<Gate> gate) {
        return [gate](const fs::path& path) -> Result<MxfFile> {
            const int i = index_of(path);
            if (i >= gate->from_) gate->pass();
            if (i % 10 == 3) return Error::Metadata("bad " + std::to_string(i));
            return MxfFile{path, {}, {}, {}};
        };
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits until `n` readers are held at once, or none is (n = 0); false after a minute.
    bool holds(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::minutes(1),
                                 [&] { return n == 0 ? held_ == 0 : held_ >= n; });
    }
    // Waits until no reader has come or gone for half a second; returns those held then.
    std::size_t settled() {
        std::unique_lock lock(mutex_);
        while (changed_.wait_for(lock, std::chrono::milliseconds(500)) != std::cv_status::timeout) {
        }
        return held_;
    }
    std::size_t most() {
        std::lock_guard lock(mutex_);
        return most_;
    }

  private:
    void pass() {
        std::unique_lock lock(mutex_);
        most_ = std::max(most_, ++held_);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        --held_;
        changed_.notify_all();
    }

    const int from_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::size_t held_ = 0;
    std::size_t most_ = 0;
};

// The analysis of `folder` as Gate's readers give it, one file after another.
Analysed gated_alone(const fs::path& folder) {
    auto gate = std::make_shared<Gate>(0);
    gate->open();
    return analyse({folder}, 1, Gate::reader(gate));
}

// Runs `body` on a thread of its own.
template <typename Body>
auto started(Body body) {
    return std::async(std::launch::async, std::move(body));
}

// Whether `job` ends within a minute: a fault that would keep it waiting fails the test instead
// of hanging it.
template <typename T>
bool ends(std::future<T>& job) {
    return job.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

// Starts an analysis of `folder` once the last has its reads held at `gate`, as shares that
// stop answering one after another, and waits until its own reads are held too and no more
// are taken.
void stall_one_more(std::vector<std::future<Analysed>>& jobs, const fs::path& folder,
                    const std::shared_ptr<Gate>& gate) {
    const std::size_t held = gate->settled();
    jobs.push_back(started([folder, read = Gate::reader(gate)] {
        return analyse({folder}, pipeline::kFilesInFlight, read);
    }));
    EXPECT_TRUE(gate->holds(held + 1));
}

// Analyses whose reads stop coming back keep only themselves waiting: another analysis started
// then reads every file, in order and with exact progress, and once the reads come back the
// stalled ones give every file, as they would had nothing stalled.
TEST(AnalysisPool, AnalysesWhoseReadsStallHoldUpOnlyThemselves) {
    TempDir dir;
    const auto stalling = many_files(dir, 300, "share");
    const auto local = many_files(dir, 200, "local");
    const Analysed stalling_alone = gated_alone(stalling);
    const Analysed local_alone = gated_alone(local);
    // Three stalled analyses, each with all its files in flight, still leave the others a pool.
    for (const std::size_t stalled : {1, 3}) {
        SCOPED_TRACE(stalled);
        auto gate = std::make_shared<Gate>(50);
        std::vector<std::future<Analysed>> jobs;
        while (jobs.size() < stalled) stall_one_more(jobs, stalling, gate);
        gate->settled();

        auto other = started([&] {
            return analyse({local}, pipeline::kFilesInFlight,
                           Gate::reader(std::make_shared<Gate>(1000)));
        });
        const bool other_ended = ends(other);
        gate->open();
        ASSERT_TRUE(other_ended) << "the other analysis waited for the stalled ones";
        const Analysed read = other.get();
        EXPECT_EQ(read.analysis, local_alone.analysis);
        EXPECT_EQ(read.progress, local_alone.progress);
        for (auto& job : jobs) {
            ASSERT_TRUE(ends(job));
            const Analysed came_back = job.get();
            EXPECT_EQ(came_back.analysis, stalling_alone.analysis);
            EXPECT_EQ(came_back.progress, stalling_alone.progress);
        }
    }
}

// What an analysis said of waiting for a thread, in order, and whether it was said on the
// analysis's own thread.
struct WaitsTold {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> said;
    bool elsewhere = false;

    // Until the last thing said is `waiting`; false after a minute.
    bool says(bool waiting) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1),
                                [&] { return !said.empty() && said.back() == waiting; });
    }
};

// However many analyses stall, the pool's threads, and so the reads held at once, stay within
// its hard cap; analyses beyond it wait and say why, and every one still ends complete once reads
// come back.
TEST(AnalysisPool, StalledAnalysesStayWithinTheHardCap) {
    TempDir dir;
    const auto folder = many_files(dir, 200);
    const Analysed alone = gated_alone(folder);
    auto gate = std::make_shared<Gate>(10);
    std::vector<std::future<Analysed>> jobs;
    while (jobs.size() < 12 && gate->settled() < pipeline::kPoolThreadsHardCap)
        stall_one_more(jobs, folder, gate);
    ASSERT_EQ(gate->settled(), pipeline::kPoolThreadsHardCap);
    // Two more find no thread, wait, and say so.
    std::vector<std::shared_ptr<WaitsTold>> told;
    for (int k = 0; k < 2; ++k) {
        auto waits = told.emplace_back(std::make_shared<WaitsTold>());
        jobs.push_back(started([&, waits, read = Gate::reader(gate)] {
            Analysed run;
            pipeline::AnalyzeOptions options;
            const auto caller = std::this_thread::get_id();
            options.waiting_for_reader = [waits, caller](bool waiting) {
                std::lock_guard lock(waits->mutex);
                waits->said.push_back(waiting);
                waits->elsewhere |= std::this_thread::get_id() != caller;
                waits->changed.notify_all();
            };
            run.analysis = pipeline::analyze(
                {folder},
                [&](std::size_t done, std::size_t total) {
                    run.progress.emplace_back(done, total);
                },
                read, options);
            return run;
        }));
    }
    for (const auto& waits : told) EXPECT_TRUE(waits->says(true));
    EXPECT_EQ(gate->settled(), pipeline::kPoolThreadsHardCap);
    // This thread, the jobs' own and the pool's.
    const long most = static_cast<long>(1 + jobs.size() + pipeline::kPoolThreadsHardCap);
    EXPECT_LE(testing::proc_status_at_most("Threads", most), most)
        << "threads the kernel still lists 10 s on";
    gate->open();
    for (auto& job : jobs) {
        ASSERT_TRUE(ends(job));
        const Analysed came_back = job.get();
        EXPECT_EQ(came_back.analysis, alone.analysis);
        EXPECT_EQ(came_back.progress, alone.progress);
    }
    for (const auto& waits : told) {
        EXPECT_EQ(waits->said, (std::vector<bool>{true, false}));
        EXPECT_FALSE(waits->elsewhere);
    }
    EXPECT_EQ(gate->most(), pipeline::kPoolThreadsHardCap);
}

// A stop returns with what was read before it, without waiting for reads that stalled; they come
// back later to a run that still exists, with the reader it was given, and are dropped.
TEST(AnalysisPool, AStopDoesNotWaitForReadsThatStalled) {
    TempDir dir;
    const auto folder = many_files(dir, 300);
    const Analysed alone = gated_alone(folder);
    auto gate = std::make_shared<Gate>(50);
    std::stop_source stop;
    auto job = started([&, read = Gate::reader(gate)]() mutable {
        pipeline::AnalyzeOptions options;
        options.stop = stop.get_token();
        Analysed run;
        run.analysis = pipeline::analyze(
            {folder},
            [&](std::size_t done, std::size_t total) {
                run.progress.emplace_back(done, total);
                if (done == 50) stop.request_stop();
            },
            read, options);
        // The analysis has its own copy of the reader.
        read = nullptr;
        return run;
    });
    const bool stopped = ends(job);
    // Reads were still held when it returned.
    const bool held = gate->holds(1);
    gate->open();
    ASSERT_TRUE(stopped) << "the stop waited for the stalled reads";
    EXPECT_TRUE(held);
    const Analysed run = job.get();
    Analysed first_50;
    for (const auto& file : alone.analysis.files)
        if (index_of(file.path) < 50) first_50.analysis.files.push_back(file);
    for (const auto& failure : alone.analysis.failures)
        if (index_of(failure.first) < 50) first_50.analysis.failures.push_back(failure);
    first_50.progress.assign(alone.progress.begin(), alone.progress.begin() + 50);
    EXPECT_EQ(run.analysis, first_50.analysis);
    EXPECT_EQ(run.progress, first_50.progress);
    EXPECT_TRUE(gate->holds(0));
}

// The same with a share that stops answering: a FUSE volume whose server is told to hold every
// call, and then to answer again.
TEST(AnalysisPool, AShareThatStopsAnsweringHoldsUpOnlyItsOwnAnalysis) {
#ifndef VESK_SLOW_FS
    GTEST_SKIP() << "built without libfuse3";
#else
    TempDir dir;
    const std::string good = testing::klv::file(testing::klv::clip_sets());
    for (int i = 0; i < 150; ++i)
        dir.write("media/c" + std::to_string(i) + "_A0" + std::to_string(1 + i % 4) + "." +
                      std::to_string(10000000 + i) + ".mxf",
                  i % 10 == 3 ? std::string("hello") : good);
    const fs::path mount = dir / "share";
    const testing::FuseMount share({VESK_SLOW_FS, (dir / "media").string(), mount.string(), "200"},
                                   mount);
    if (!share.mounted()) GTEST_SKIP() << "a FUSE volume cannot be mounted here";
    const Analysed share_alone = analyse({mount}, 1);
    const Analysed local_alone = analyse({dir / "media"}, 1);
    ASSERT_EQ(share_alone.progress.size(), 150u);

    std::atomic<std::size_t> share_done{0};
    auto stalled = started([&] {
        Analysed run;
        run.analysis = pipeline::analyze(
            {mount},
            [&](std::size_t done, std::size_t total) {
                run.progress.emplace_back(done, total);
                if (done == 30) share.signal(SIGUSR1);
                share_done = done;
            },
            real_reader);
        return run;
    });
    // Until the share has not answered for half a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (std::size_t seen = 0, quiet = 0; quiet < 5 && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        const std::size_t now = share_done;
        quiet = now >= 30 && now == seen ? quiet + 1 : 0;
        seen = now;
    }
    auto local = started([&] { return analyse({dir / "media"}, pipeline::kFilesInFlight); });
    const bool local_ended = ends(local);
    share.signal(SIGUSR2);
    ASSERT_TRUE(local_ended) << "the local analysis waited for the share";
    const Analysed local_read = local.get();
    EXPECT_EQ(local_read.analysis, local_alone.analysis);
    EXPECT_EQ(local_read.progress, local_alone.progress);
    ASSERT_TRUE(ends(stalled));
    const Analysed came_back = stalled.get();
    EXPECT_EQ(came_back.analysis, share_alone.analysis);
    EXPECT_EQ(came_back.progress, share_alone.progress);

    // Stopped while the share does not answer, an analysis of it returns all the same. The
    // share takes its signal in its own time: a call that does not come back shows it has, and
    // on a loaded machine only one out for a second tells that from a share merely not yet run.
    share.signal(SIGUSR1);
    std::vector<std::future<int>> probes;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < until;) {
        probes.push_back(started([&] {
            struct stat st {};
            return ::stat(mount.c_str(), &st);
        }));
        if (probes.back().wait_for(std::chrono::seconds(1)) == std::future_status::timeout) {
            break;
        }
    }
    std::stop_source stop;
    auto stopping = started([&] {
        pipeline::AnalyzeOptions options;
        options.stop = stop.get_token();
        return pipeline::analyze({mount}, nullptr, real_reader, options);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
    const bool stopped = ends(stopping);
    share.signal(SIGUSR2);
    ASSERT_TRUE(stopped) << "the stop waited for the share";
    // What it read before the share stopped answering, if anything, in the order of a whole run.
    const pipeline::Analysis partial = stopping.get();
    EXPECT_TRUE(partial.failures.empty());
    EXPECT_LT(partial.files.size(), share_alone.analysis.files.size());
    auto next = share_alone.analysis.files.begin();
    for (const auto& file : partial.files) {
        next = std::find(next, share_alone.analysis.files.end(), file);
        ASSERT_NE(next, share_alone.analysis.files.end()) << file.path;
        ++next;
    }
    // Answering again, it is read as before, beside the stopped run's task coming back.
    EXPECT_EQ(analyse({mount}, pipeline::kFilesInFlight).analysis, share_alone.analysis);
#endif
}

// Where no thread can be started at all, the analysis runs on the calling thread.
TEST(AnalysisPool, WithoutThreadsTheCallerReadsEveryFile) {
    // Root is not held to a limit on processes, so the analysis runs as an unprivileged user.
    auto skipped = testing::run_unprivileged([] {
        TempDir dir;
        const auto folder = many_files(dir, 300);
        const rlimit none{0, 0};
        ASSERT_EQ(::setrlimit(RLIMIT_NPROC, &none), 0);
        std::size_t last = 0;
        const auto analysis = pipeline::analyze(
            {folder}, [&](std::size_t done, std::size_t) { last = done; },
            [](const fs::path& path) -> Result<MxfFile> {
                return MxfFile{path, {}, {}, {}};
            });
        EXPECT_EQ(analysis.files.size(), 300u);
        EXPECT_EQ(last, 300u);
        EXPECT_THROW(std::thread([] {}).join(), std::system_error);
    });
    if (skipped) GTEST_SKIP() << *skipped;
}

}  // namespace
}  // namespace vesk
