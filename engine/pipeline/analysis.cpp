#include "engine/pipeline/analysis.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "engine/mxf/parser.hpp"
#include "engine/pipeline/analysis_pool.hpp"
#include "engine/storage_calls.hpp"

namespace vesk::pipeline {

namespace {

namespace fs = std::filesystem;

using pool::Client;
using pool::kShortagePause;
using pool::kShortageTries;
using pool::kStallChecks;
using pool::Pool;
using pool::Task;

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
// only a stat can tell (the starting path, a link, an entry of unknown type); `node` is its place
// in the walk's tree.
struct Pending {
    fs::path path;
    std::shared_ptr<const Entered> parent;
    bool known_folder = false;
    std::size_t node = 0;
};

// What the scan found: an MXF file to read, or a path it could not list with the display text
// of the error.
struct Found {
    fs::path path;
    std::optional<std::string> failure;
};

// What one look at a pending path gives, in scan order: `found` starts with what stands for the
// path itself (its failure, or the file it is), then its MXF files by name; `more` holds its
// entries still to look at, by name, and `found_before` how many of `found` come before each.
struct Listing {
    std::vector<Found> found;
    std::vector<Pending> more;
    std::vector<std::size_t> found_before;
};

// Gone, out of reach or a link loop: the walk leaves these out without a word.
bool skipped(int err) {
    return err == ENOENT || err == ENOTDIR || err == EACCES || err == EPERM || err == ELOOP;
}

bool short_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE;
}

// Sorting names, once per folder and on the task that listed it, gives the order of the whole
// tree by component: entries of one folder differ in their last component only.
void order_by_name(const fs::path& folder, Listing& out) {
    const std::size_t at = (folder / "").native().size();
    const auto name = [at](const fs::path& path) {
        const std::string_view text = path.native();
        return text.substr(std::min(at, text.size()));
    };
    std::sort(out.found.begin(), out.found.end(),
              [&](const Found& a, const Found& b) { return name(a.path) < name(b.path); });
    std::sort(out.more.begin(), out.more.end(),
              [&](const Pending& a, const Pending& b) { return name(a.path) < name(b.path); });
    out.found_before.reserve(out.more.size());
    std::size_t i = 0;
    for (const auto& next : out.more) {
        while (i < out.found.size() && name(out.found[i].path) < name(next.path)) ++i;
        out.found_before.push_back(i);
    }
}

bool short_of_descriptors(const Result<MxfFile>& file) {
    return !file &&
           (file.error() == Error::from_errno(EMFILE) || file.error() == Error::from_errno(ENFILE));
}

// Looks at one pending path: the MXF files it finds and the folders it cannot list go to
// `out.found`, what is left to look at to `out.more`. Regular files are known from their folder
// entries, so a file costs no call of its own. At a shortage of descriptors it adds nothing and
// returns true, so that it can be tried again, unless this is the last try.
bool visit(const Pending& item, Listing& out, bool last_try) {
    const auto fail = [&](int err) {
        if (!skipped(err)) out.found.push_back({item.path, Error::from_errno(err).display()});
    };
    if (!item.known_folder) {
        struct stat st {};
        if (::stat(item.path.c_str(), &st) != 0) {
            fail(errno);
            return false;
        }
        if (S_ISREG(st.st_mode)) {
            if (has_mxf_extension(item.path.filename().native()))
                out.found.push_back({item.path, std::nullopt});
            return false;
        }
        if (!S_ISDIR(st.st_mode)) return false;
    }
    std::unique_ptr<DIR, DirCloser> dir(::opendir(item.path.c_str()));
    if (!dir) {
        const int err = errno;
        if (short_of_descriptors(err) && !last_try) return true;
        fail(err);
        return false;
    }
    struct stat st {};
    if (::fstat(::dirfd(dir.get()), &st) != 0) {
        fail(errno);
        return false;
    }
    if (entered_on_branch(item.parent.get(), st)) return false;
    // Entries of a folder that cannot be searched are listed but cannot be stat'ed or opened:
    // they are left out like every other entry the walk cannot reach.
    const bool searchable = ::faccessat(::dirfd(dir.get()), ".", X_OK, AT_EACCESS) == 0;
    auto entered = std::make_shared<const Entered>(Entered{st.st_dev, st.st_ino, item.parent});
    const std::size_t prefix = item.path.native().size() + 1;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            // A listing cut short by an error is not a complete one.
            if (errno != 0) fail(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        switch (entry->d_type) {
            case DT_REG:
                // A path the system cannot take (PATH_MAX counts the closing NUL) is skipped.
                if (searchable && has_mxf_extension(name) && prefix + name.size() < PATH_MAX)
                    out.found.push_back({item.path / name, std::nullopt});
                break;
            case DT_DIR:
                out.more.push_back({item.path / name, entered, true});
                break;
            case DT_LNK:
            case DT_UNKNOWN:
                out.more.push_back({item.path / name, entered, false});
                break;
            default:  // FIFOs, sockets and devices are never media
                break;
        }
    }
    order_by_name(item.path, out);
    return false;
}

// What the walk found, kept as the tree it walked: each starting path's entries in scan order
// come from the listings' own orders, without sorting the whole list again.
class Tree {
  public:
    explicit Tree(std::size_t roots = 0) : nodes_(roots) {}

    // Keeps what the look at `item` found, and places what is left to look at below it.
    void add(const Pending& item, Listing& out) {
        const std::size_t first = nodes_.size();
        for (std::size_t k = 0; k < out.more.size(); ++k) out.more[k].node = first + k;
        nodes_.resize(first + out.more.size());
        Node& node = nodes_[item.node];
        node.found = std::move(out.found);
        node.first_child = first;
        node.found_before = std::move(out.found_before);
    }

    // Everything found at and below starting path `root`, in scan order, moved to `out`.
    void take(std::size_t root, std::vector<Found>& out) {
        struct At {
            std::size_t node;
            std::size_t child = 0;
            std::size_t next = 0;
        };
        std::vector<At> stack{{root}};
        while (!stack.empty()) {
            At& at = stack.back();
            Node& node = nodes_[at.node];
            const std::size_t children = node.found_before.size();
            const std::size_t until =
                at.child < children ? node.found_before[at.child] : node.found.size();
            for (; at.next < until; ++at.next) out.push_back(std::move(node.found[at.next]));
            if (at.child == children) {
                stack.pop_back();
                continue;
            }
            stack.push_back({node.first_child + at.child++});
        }
    }

  private:
    struct Node {
        std::vector<Found> found;
        std::size_t first_child = 0;  // the node of its first entry still to look at
        std::vector<std::size_t> found_before;
    };
    std::vector<Node> nodes_;
};

// Reads one entry of the scan into `out`: the reader's result, or the failure the scan found.
// At a shortage of descriptors it returns true, leaving `out` empty, unless this is the last
// try.
bool read_entry(const Found& entry, const FileReader& read, bool last_try,
                std::optional<Result<MxfFile>>& out) {
    if (entry.failure) {
        out.emplace(Error::Other(*entry.failure));
        return false;
    }
    auto file = read(entry.path);
    if (!last_try && short_of_descriptors(file)) return true;
    out.emplace(std::move(file));
    return false;
}

// Hands the reading of each file to the analysis: a file, or the display text of its error.
void record(Analysis& analysis, const fs::path& path, Result<MxfFile> file) {
    if (file)
        analysis.files.push_back(std::move(file).value());
    else
        analysis.failures.emplace_back(path, file.error().display());
}

// Tries `attempt(last_try)` until it meets no shortage of descriptors, pausing between tries:
// for the calling thread, which holds no other descriptor of its analysis.
template <typename Attempt>
void try_alone(Attempt&& attempt) {
    for (int tries = 0; attempt(tries >= kShortageTries); ++tries)
        std::this_thread::sleep_for(kShortagePause);
}

// One analysis on the calling thread, one folder or file after another.
std::vector<Found> walk_here(const std::vector<fs::path>& paths, const std::stop_token& stop) {
    std::vector<Found> found;
    for (std::size_t root = 0; root < paths.size() && !stop.stop_requested(); ++root) {
        Tree tree(1);
        std::vector<Pending> pending{{paths[root], nullptr, false, 0}};
        while (!pending.empty() && !stop.stop_requested()) {
            const Pending item = std::move(pending.back());
            pending.pop_back();
            Listing out;
            try_alone([&](bool last_try) { return visit(item, out, last_try); });
            tree.add(item, out);
            std::move(out.more.begin(), out.more.end(), std::back_inserter(pending));
        }
        tree.take(0, found);
    }
    return found;
}

void read_here(Analysis& analysis, const std::vector<Found>& found, AnalyzeProgress& progress,
               const FileReader& read, const std::stop_token& stop) {
    const std::size_t total = found.size();
    for (std::size_t i = 0; i < total && !stop.stop_requested(); ++i) {
        std::optional<Result<MxfFile>> file;
        try_alone([&](bool last_try) { return read_entry(found[i], read, last_try, file); });
        record(analysis, found[i].path, std::move(*file));
        if (progress) progress(i + 1, total);
    }
}

// One analysis on the pool: first the walk below its paths, then the reading of the files found,
// the caller taking the results in scan order. Workers run at most a window ahead of the oldest
// result not yet taken, so a slow file holds back at most that many finished ones: memory is
// bounded by the window, not by the folder. The caller only waits, unless the pool has no
// thread at all. Everything its tasks use is its own (the reader and the list of files too), so
// that a stalled task may come back after the caller has gone.
class Run final : public Client {
  public:
    // `waiting` is the caller's, and called only while the caller waits here.
    Run(FileReader read, std::size_t in_flight, std::stop_token stop,
        const std::function<void(bool)>* waiting)
        : pool_(Pool::get()),
          read_(std::move(read)),
          in_flight_(in_flight),
          stop_(std::move(stop)),
          waiting_(waiting),
          owner_(storage::current_owner()) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void halt() {
        std::lock_guard lock(pool_.mutex);
        halted_ = true;
        if (awaiting_ != Await::Nothing) changed_.notify_one();
    }

    // Its waiting work leaves the pool at once. The tasks under way end first; once it is
    // stopped, only those whose storage still answers: the stalled ones keep the run alive
    // until they come back, and what they bring is dropped.
    void leave() {
        std::unique_lock lock(pool_.mutex);
        halted_ = true;
        waiting_ = nullptr;
        leaving = stop_.stop_requested();
        await(lock, leaving ? Await::Answered : Await::Idle);
        pool_.remove(*this);
    }

    // What the walk finds below each path, sorted, one path after another; nothing once halted.
    std::vector<Found> walk(const std::vector<fs::path>& paths) {
        std::unique_lock lock(pool_.mutex);
        tree_ = Tree(paths.size());
        for (std::size_t root = paths.size(); root-- > 0;)
            pending_.push_back({paths[root], nullptr, false, root});
        phase_ = Phase::Walk;
        pool_.wake(pending_.size());
        await(lock, Await::Walked);
        phase_ = Phase::Between;
        if (failure_) std::rethrow_exception(failure_);
        if (halted_) return {};
        Tree tree = std::move(tree_);
        lock.unlock();
        std::vector<Found> found;
        for (std::size_t root = 0; root < paths.size(); ++root) tree.take(root, found);
        return found;
    }

    void read(Analysis& analysis, std::vector<Found> found, AnalyzeProgress& progress) {
        const std::size_t total = found.size();
        std::unique_lock lock(pool_.mutex);
        // Not changed again while tasks read it.
        list_ = std::move(found);
        ring_.resize(kResultsAheadPerFileInFlight * in_flight_);
        phase_ = Phase::Read;
        pool_.wake(std::min(in_flight_, total));
        std::vector<Result<MxfFile>> batch;
        for (std::size_t done = 0; done < total;) {
            await(lock, Await::Result);
            if (halted_) return;
            const bool window_full = next_ < total && next_ >= taken_ + ring_.size();
            // Each lock does the most it can: every result that is in is taken.
            for (; taken_ < total && at(taken_).result; ++taken_) {
                Slot& slot = at(taken_);
                if (slot.thrown) {
                    // Everything before it is handed on first, as reading in order would.
                    if (!batch.empty()) break;
                    std::rethrow_exception(std::exchange(slot.thrown, nullptr));
                }
                batch.push_back(std::move(*slot.result));
                slot.result.reset();
            }
            if (window_full) pool_.wake(std::min(batch.size(), in_flight_));
            lock.unlock();
            for (auto& file : batch) {
                record(analysis, list_[done].path, std::move(file));
                ++done;
                if (progress) progress(done, total);
                if (stop_.stop_requested()) return;
            }
            batch.clear();
            lock.lock();
        }
    }

  private:
    enum class Phase { Between, Walk, Read };
    enum class Await { Nothing, Walked, Result, Idle, Answered };

    struct Slot {
        std::optional<Result<MxfFile>> result;
        std::exception_ptr thrown;
    };

    Slot& at(std::size_t i) { return ring_[i % ring_.size()]; }
    const Slot& at(std::size_t i) const { return ring_[i % ring_.size()]; }

    bool ready() const override {
        // The token is looked at too: a stop is seen before its callback halts the run.
        if (halted_ || failure_ || running >= in_flight_ || stop_.stop_requested()) return false;
        switch (phase_) {
            case Phase::Walk:
                return !pending_.empty();
            case Phase::Read:
                return next_ < list_.size() && next_ < taken_ + ring_.size();
            case Phase::Between:
                break;
        }
        return false;
    }

    void run_one(Pool& pool, Task& task, std::unique_lock<std::mutex>& lock) override {
        if (phase_ == Phase::Walk)
            walk_one(pool, task, lock);
        else
            read_one(pool, task, lock);
    }

    void walk_one(Pool& pool, Task& task, std::unique_lock<std::mutex>& lock) {
        const Pending item = std::move(pending_.back());
        pending_.pop_back();
        Listing out;
        std::exception_ptr thrown;
        pool.unlocked(task, lock, [&](bool last_try) {
            // A folder's listing is one call to storage, made for the analysis's owner.
            storage::Work work(owner_);
            storage::Call call;
            try {
                return visit(item, out, last_try);
            } catch (...) {
                thrown = std::current_exception();
                return false;
            }
        });
        if (thrown) {
            if (!failure_) failure_ = thrown;
            return;
        }
        tree_.add(item, out);
        std::move(out.more.begin(), out.more.end(), std::back_inserter(pending_));
        // This thread comes back for one of them.
        if (out.more.size() > 1) pool.wake(out.more.size() - 1);
    }

    void read_one(Pool& pool, Task& task, std::unique_lock<std::mutex>& lock) {
        const std::size_t i = next_++;
        Slot slot;
        pool.unlocked(task, lock, [&](bool last_try) {
            // A file's header is one call to storage, made for the analysis's owner.
            storage::Work work(owner_);
            storage::Call call;
            try {
                return read_entry(list_[i], read_, last_try, slot.result);
            } catch (...) {
                // Stands in the window like a result; the caller throws it in its turn.
                slot.result.emplace(Error::Other("the reader failed"));
                slot.thrown = std::current_exception();
                return false;
            }
        });
        at(i) = std::move(slot);
    }

    bool may_go(Await what) const {
        switch (what) {
            case Await::Walked:
                return halted_ || failure_ || (pending_.empty() && running == 0);
            case Await::Result:
                return halted_ || at(taken_).result.has_value();
            case Await::Idle:
                return running == 0;
            case Await::Answered:
                return running == stalled;
            case Await::Nothing:
                break;
        }
        return true;
    }

    void changed() override {
        if (awaiting_ != Await::Nothing && may_go(awaiting_)) changed_.notify_one();
    }

    void await(std::unique_lock<std::mutex>& lock, Await what) {
        while (!may_go(what)) {
            if (pool_.threadless()) {
                if (pool_.run_here(*this, lock)) continue;
                // Another caller's task may hold the place this one needs.
                awaiting_ = what;
                changed_.wait_for(lock, kShortagePause);
            } else {
                awaiting_ = what;
                changed_.wait_for(lock, kStallChecks);
            }
            awaiting_ = Await::Nothing;
            // Tasks that stall may hold the threads this one needs, or be all it waits for.
            pool_.look_for_stalls();
            tell_waiting(lock, pool_.held_by_stalls(*this));
        }
        tell_waiting(lock, false);
    }

    // Tells the caller when its work starts or stops waiting for a thread that stalled tasks hold.
    void tell_waiting(std::unique_lock<std::mutex>& lock, bool waiting) {
        if (waiting == told_waiting_ || !waiting_ || !*waiting_) return;
        told_waiting_ = waiting;
        lock.unlock();
        (*waiting_)(waiting);
        lock.lock();
    }

    Pool& pool_;
    const FileReader read_;
    const std::size_t in_flight_;
    const std::stop_token stop_;
    const std::function<void(bool)>* waiting_;
    // Whose storage calls the tasks make: the caller's.
    const storage::Owner owner_;
    bool told_waiting_ = false;
    std::condition_variable changed_;  // what the caller awaits may have come
    Await awaiting_ = Await::Nothing;
    Phase phase_ = Phase::Between;
    bool halted_ = false;
    std::exception_ptr failure_;
    // The walk.
    std::vector<Pending> pending_;
    Tree tree_;
    // The reading.
    std::vector<Found> list_;
    std::vector<Slot> ring_;
    std::size_t next_ = 0;   // the next entry to hand to a task
    std::size_t taken_ = 0;  // entries whose results the caller has taken
};

// A run on the pool while this lives.
class OnPool {
  public:
    OnPool(FileReader read, std::size_t in_flight, std::stop_token stop,
           const std::function<void(bool)>* waiting = nullptr)
        : run_(std::make_shared<Run>(std::move(read), in_flight, std::move(stop), waiting)) {
        Pool& pool = Pool::get();
        std::lock_guard lock(pool.mutex);
        pool.add(run_);
    }
    ~OnPool() { run_->leave(); }
    OnPool(const OnPool&) = delete;
    OnPool& operator=(const OnPool&) = delete;

    Run* operator->() const { return run_.get(); }

  private:
    std::shared_ptr<Run> run_;
};

}  // namespace

std::vector<fs::path> collect_mxf_files(const fs::path& path) {
    std::vector<fs::path> files;
    OnPool run(nullptr, kFilesInFlight, {});
    for (auto& entry : run->walk({path}))
        if (!entry.failure) files.push_back(std::move(entry.path));
    return files;
}

Analysis analyze(const std::vector<fs::path>& paths, AnalyzeProgress progress,
                 const FileReader& read, const AnalyzeOptions& options) {
    const std::size_t in_flight = std::clamp<std::size_t>(options.files_in_flight, 1, kPoolThreads);
    Analysis analysis;
    if (in_flight == 1) {
        const auto found = walk_here(paths, options.stop);
        if (!options.stop.stop_requested())
            read_here(analysis, found, progress, read, options.stop);
    } else {
        OnPool run(read, in_flight, options.stop, &options.waiting_for_reader);
        std::stop_callback on_stop(options.stop, [&run] { run->halt(); });
        auto found = run->walk(paths);
        if (!options.stop.stop_requested()) run->read(analysis, std::move(found), progress);
    }
    // The caller's callback may hold a channel sender; let it go before the result is handed on.
    progress = nullptr;
    return analysis;
}

Analysis analyze(const std::vector<fs::path>& paths, AnalyzeProgress progress,
                 const AnalyzeOptions& options) {
    return analyze(
        paths, std::move(progress),
        [](const fs::path& path) { return parser::extract_metadata_native(path); }, options);
}

Analysis analyze(const std::vector<fs::path>& paths, AnalyzeProgress progress,
                 std::stop_token stop) {
    AnalyzeOptions options;
    options.stop = std::move(stop);
    return analyze(paths, std::move(progress), options);
}

}  // namespace vesk::pipeline
