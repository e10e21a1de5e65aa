#include "engine/pipeline/analysis.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/mxf/parser.hpp"
#include "engine/paths.hpp"

namespace vesk::pipeline {

namespace {

namespace fs = std::filesystem;

// Whether the text after the last '.' is "mxf" in any case. A name whose only '.' leads it
// (".mxf") has no extension. Only ASCII letters can fold onto "mxf", so comparing bytes is
// enough even for names that are not valid UTF-8.
bool has_mxf_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto ext = name.substr(dot + 1);
    if (ext.size() != 3) return false;
    constexpr std::string_view want = "mxf";
    for (std::size_t i = 0; i < 3; ++i) {
        char c = ext[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != want[i]) return false;
    }
    return true;
}

// A folder entered on the way down, linked to the folder that led to it.
struct Entered {
    dev_t device;
    ino_t inode;
    std::shared_ptr<const Entered> parent;
};

bool entered_on_branch(const Entered* node, const struct stat& st) {
    for (; node; node = node->parent.get())
        if (node->device == st.st_dev && node->inode == st.st_ino) return true;
    return false;
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Something the walk still has to look at: a folder its entry says it is, or a path whose type
// only a stat can tell (the starting path, a link, an entry of unknown type).
struct Pending {
    fs::path path;
    std::shared_ptr<const Entered> parent;
    bool known_folder = false;
};

// Looks at one pending path: the MXF files it finds go to `found`, what is left to look at to
// `more`. Regular files are known from their folder entries, so a file costs no call of its own.
void visit(Pending item, std::vector<fs::path>& found, std::vector<Pending>& more) {
    if (!item.known_folder) {
        struct stat st {};
        if (::stat(item.path.c_str(), &st) != 0) return;  // missing, broken link, no access
        if (S_ISREG(st.st_mode)) {
            if (has_mxf_extension(item.path.filename().native()))
                found.push_back(std::move(item.path));
            return;
        }
        if (!S_ISDIR(st.st_mode)) return;
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir(item.path.c_str()));
    if (!dir) return;
    struct stat st {};
    if (::fstat(::dirfd(dir.get()), &st) != 0 || entered_on_branch(item.parent.get(), st)) return;
    // Entries of a folder that cannot be searched are listed but cannot be stat'ed or opened:
    // they are left out like every other entry the walk cannot reach.
    const bool searchable = ::faccessat(::dirfd(dir.get()), ".", X_OK, AT_EACCESS) == 0;
    auto entered = std::make_shared<const Entered>(Entered{st.st_dev, st.st_ino, item.parent});
    const std::size_t prefix = item.path.native().size() + 1;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        switch (entry->d_type) {
            case DT_REG:
                // A path the system cannot take (PATH_MAX counts the closing NUL) is skipped.
                if (searchable && has_mxf_extension(name) && prefix + name.size() < PATH_MAX)
                    found.push_back(item.path / name);
                break;
            case DT_DIR:
                more.push_back({item.path / name, entered, true});
                break;
            case DT_LNK:
            case DT_UNKNOWN:
                more.push_back({item.path / name, entered, false});
                break;
            default:  // FIFOs, sockets and devices are never media
                break;
        }
    }
}

// Walks the tree below one path on up to `threads` threads, the caller's among them: helpers
// join only while folders wait, so a single folder or file costs no thread.
class Walk {
  public:
    Walk(std::size_t threads, std::stop_token stop) : threads_(threads), stop_(std::move(stop)) {}

    std::vector<fs::path> run(const fs::path& start) {
        pending_.push_back({start, nullptr, false});
        work();
        std::vector<std::thread> helpers;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            helpers.swap(helpers_);
        }
        for (auto& helper : helpers) helper.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(found_);
    }

  private:
    void work() {
        std::vector<fs::path> mine;
        std::vector<Pending> more;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return !pending_.empty() || busy_ == 0 || over(); });
            // Nothing pending and nobody busy: the walk is done.
            if (over() || pending_.empty()) break;
            Pending item = std::move(pending_.back());
            pending_.pop_back();
            ++busy_;
            lock.unlock();
            try {
                visit(std::move(item), mine, more);
            } catch (...) {
                lock.lock();
                if (!failure_) failure_ = std::current_exception();
                --busy_;
                wake_.notify_all();
                break;
            }
            lock.lock();
            --busy_;
            for (auto& next : more) pending_.push_back(std::move(next));
            more.clear();
            if (pending_.size() > 1) add_helper();
            if (!pending_.empty() || busy_ == 0) wake_.notify_all();
        }
        found_.insert(found_.end(), std::make_move_iterator(mine.begin()),
                      std::make_move_iterator(mine.end()));
    }

    bool over() const { return failure_ || stop_.stop_requested(); }

    // Under the lock. Without a thread to be had the walk goes on with those it has.
    void add_helper() {
        if (closed_ || helpers_.size() + 1 >= threads_) return;
        try {
            helpers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            threads_ = helpers_.size() + 1;
        }
    }

    std::size_t threads_;
    std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Pending> pending_;
    std::size_t busy_ = 0;
    bool closed_ = false;
    std::vector<std::thread> helpers_;
    std::vector<fs::path> found_;
    std::exception_ptr failure_;
};

std::vector<fs::path> collect(const fs::path& path, std::size_t threads,
                              const std::stop_token& stop) {
    auto found = Walk(std::max<std::size_t>(threads, 1), stop).run(path);
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return paths::compare_components(a, b) < 0; });
    return found;
}

// Hands the reading of each file to the analysis: a file, or the display text of its error.
void record(Analysis& analysis, fs::path& path, Result<MxfFile> file) {
    if (file)
        analysis.files.push_back(std::move(file).value());
    else
        analysis.failures.emplace_back(std::move(path), file.error().display());
}

void read_serially(Analysis& analysis, std::vector<fs::path>& found, AnalyzeProgress& progress,
                   const FileReader& read, const std::stop_token& stop) {
    const std::size_t total = found.size();
    for (std::size_t i = 0; i < total && !stop.stop_requested(); ++i) {
        record(analysis, found[i], read(found[i]));
        if (progress) progress(i + 1, total);
    }
}

// Reads files on worker threads while the calling thread takes their results in scan order.
// Workers run at most a window ahead of the oldest result not yet taken, so a slow file holds
// back at most that many finished ones: memory is bounded by the window, not by the folder.
// The window is wide enough that workers seldom wait for the taker, and each lock does the
// most it can (a worker hands in one result and takes its next file; the taker takes every
// result that is in), because on a busy machine every wait is a context switch.
class ParallelRead {
  public:
    ParallelRead(const std::vector<fs::path>& found, const FileReader& read, std::size_t workers,
                 std::stop_token stop)
        : found_(found),
          read_(read),
          stop_(std::move(stop)),
          ring_(kResultsAheadPerFileInFlight * workers) {
        for (std::size_t i = 0; i < workers; ++i) {
            try {
                workers_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    ~ParallelRead() {
        halt();
        for (auto& worker : workers_) worker.join();
    }
    ParallelRead(const ParallelRead&) = delete;
    ParallelRead& operator=(const ParallelRead&) = delete;

    bool started() const { return !workers_.empty(); }

    void halt() {
        {
            std::lock_guard lock(mutex_);
            halted_ = true;
        }
        ready_.notify_all();
        space_.notify_all();
    }

    // Moves the results that follow the ones already taken, in order, into `out`: at least one,
    // waiting for it, or none once halted.
    void take(std::vector<Result<MxfFile>>& out) {
        bool freed = false;
        {
            std::unique_lock lock(mutex_);
            taker_waiting_ = true;
            ready_.wait(lock, [&] { return halted_ || at(taken_).result; });
            taker_waiting_ = false;
            if (halted_) return;
            for (; taken_ < found_.size() && at(taken_).result; ++taken_) {
                Slot& slot = at(taken_);
                if (slot.thrown) {
                    // Everything before it is handed on first, as reading in order would.
                    if (!out.empty()) break;
                    std::rethrow_exception(std::exchange(slot.thrown, nullptr));
                }
                out.push_back(std::move(*slot.result));
                slot.result.reset();
                freed = true;
            }
            freed = freed && workers_waiting_ > 0;
        }
        if (freed) space_.notify_all();
    }

  private:
    struct Slot {
        std::optional<Result<MxfFile>> result;
        std::exception_ptr thrown;
    };

    Slot& at(std::size_t i) { return ring_[i % ring_.size()]; }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (next_ < found_.size() && next_ >= taken_ + ring_.size()) {
                ++workers_waiting_;
                space_.wait(lock, [&] { return halted_ || next_ < taken_ + ring_.size(); });
                --workers_waiting_;
            }
            // The token is looked at too: a stop is seen before its callback halts the read.
            if (halted_ || stop_.stop_requested() || next_ >= found_.size()) return;
            const std::size_t i = next_++;
            lock.unlock();
            Slot slot;
            try {
                slot.result.emplace(read_(found_[i]));
            } catch (...) {
                // Stands in the window like a result; the taker throws it in its turn.
                slot.result.emplace(Error::Other("the reader failed"));
                slot.thrown = std::current_exception();
            }
            lock.lock();
            at(i) = std::move(slot);
            if (i == taken_ && taker_waiting_) ready_.notify_one();
        }
    }

    const std::vector<fs::path>& found_;
    const FileReader& read_;
    std::stop_token stop_;
    std::mutex mutex_;
    std::condition_variable ready_;  // the oldest result not yet taken has come in
    std::condition_variable space_;  // the window has moved on
    std::vector<Slot> ring_;
    std::size_t next_ = 0;   // the next file to hand to a worker
    std::size_t taken_ = 0;  // files whose results have been taken
    bool taker_waiting_ = false;
    std::size_t workers_waiting_ = 0;
    bool halted_ = false;
    std::vector<std::thread> workers_;
};

void read_in_parallel(Analysis& analysis, std::vector<fs::path>& found, AnalyzeProgress& progress,
                      const FileReader& read, std::size_t workers, const std::stop_token& stop) {
    ParallelRead reading(found, read, workers, stop);
    if (!reading.started()) return read_serially(analysis, found, progress, read, stop);
    std::stop_callback on_stop(stop, [&reading] { reading.halt(); });
    const std::size_t total = found.size();
    std::vector<Result<MxfFile>> batch;
    for (std::size_t done = 0; done < total;) {
        batch.clear();
        reading.take(batch);
        if (batch.empty()) break;  // stopped
        for (auto& file : batch) {
            record(analysis, found[done], std::move(file));
            ++done;
            if (progress) progress(done, total);
            if (stop.stop_requested()) return;
        }
    }
}

}  // namespace

std::vector<fs::path> collect_mxf_files(const fs::path& path) {
    return collect(path, kFilesInFlight, {});
}

Analysis analyze(const std::vector<fs::path>& paths, AnalyzeProgress progress,
                 const FileReader& read, const AnalyzeOptions& options) {
    const std::size_t threads = std::max<std::size_t>(options.files_in_flight, 1);
    std::vector<fs::path> found;
    for (const auto& path : paths) {
        if (options.stop.stop_requested()) break;
        auto files = collect(path, threads, options.stop);
        found.insert(found.end(), std::make_move_iterator(files.begin()),
                     std::make_move_iterator(files.end()));
    }

    Analysis analysis;
    if (!options.stop.stop_requested()) {
        const std::size_t workers = std::min(threads, found.size());
        if (workers > 1)
            read_in_parallel(analysis, found, progress, read, workers, options.stop);
        else
            read_serially(analysis, found, progress, read, options.stop);
    }
    // The caller's callback may hold a channel sender; let it go before the result is handed on.
    progress = nullptr;
    return analysis;
}

Analysis analyze(const std::vector<fs::path>& paths, AnalyzeProgress progress,
                 std::stop_token stop) {
    AnalyzeOptions options;
    options.stop = std::move(stop);
    return analyze(
        paths, std::move(progress),
        [](const fs::path& path) { return parser::extract_metadata_native(path); }, options);
}

}  // namespace vesk::pipeline
