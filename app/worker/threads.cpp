#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/worker.hpp"
#include "app/worker/internal.hpp"
#include "engine/error.hpp"
#include "engine/memory.hpp"
#include "engine/paths.hpp"
#include "engine/rollback.hpp"
#include "engine/storage_calls.hpp"

namespace vesk::worker {

namespace {

std::atomic<std::size_t> g_live{0};

// One detached thread, counted until everything its body holds has ended: a body may hold an
// analysis ticket, whose registry must outlive it. When no thread can be started the body is
// dropped and `failed` is called with the reason.
template <typename F, typename G>
void spawn(F body, G failed) {
    g_live.fetch_add(1);
    try {
        std::thread([body = std::move(body)]() mutable {
            {
                F run = std::move(body);
                run();
            }
            g_live.fetch_sub(1);
        }).detach();
    } catch (const std::system_error& e) {
        g_live.fetch_sub(1);
        failed(fmt::format("failed to spawn thread: {}", os_error_text(e.code().value())));
    }
}

// Progress a person can follow: the first file, then at most one update per display frame, and
// always the last, so the final count is exact. Every update costs the interface a render and
// the page a patch; thousands of small files would otherwise queue thousands of them.
class ProgressGate {
  public:
    bool due(std::size_t done, std::size_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (done > 1 && done < total && now - last_ < kFrame) return false;
        last_ = now;
        return true;
    }

  private:
    static constexpr std::chrono::milliseconds kFrame{16};
    std::chrono::steady_clock::time_point last_{};
};

// Work under way by job (analyses, runs, undos), so that removing a job stops its reading and
// its waits for a turn. Registered on the interface thread before the thread starts, so a removal
// can never come before it.
class JobTicket {
  public:
    explicit JobTicket(JobId job_id) : job_id_(job_id) {
        std::lock_guard lock(mutex());
        it_ = running().emplace(job_id, std::stop_source());
        stop_ = it_->second.get_token();
    }
    JobTicket(JobTicket&& other) noexcept
        : job_id_(other.job_id_),
          it_(other.it_),
          stop_(std::move(other.stop_)),
          owned_(std::exchange(other.owned_, false)) {}
    JobTicket(const JobTicket&) = delete;
    JobTicket& operator=(const JobTicket&) = delete;
    JobTicket& operator=(JobTicket&&) = delete;
    ~JobTicket() {
        if (!owned_) return;
        std::lock_guard lock(mutex());
        running().erase(it_);
    }

    JobId job_id() const { return job_id_; }
    const std::stop_token& stop() const { return stop_; }

    static void stop_job(JobId job_id) {
        std::lock_guard lock(mutex());
        auto [first, last] = running().equal_range(job_id);
        for (; first != last; ++first) first->second.request_stop();
    }

  private:
    using Running = std::multimap<JobId, std::stop_source>;
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static Running& running() {
        static Running r;
        return r;
    }

    JobId job_id_;
    Running::iterator it_;
    std::stop_token stop_;
    bool owned_ = true;
};

// The waits of a job's work that may wait for another run into a folder: said as such, and
// given up once the job is removed (`stop`, when given).
storage::Waits folder_waits(const JobSender& sender, JobId job_id, std::stop_token stop = {}) {
    return {std::move(stop), [sender, job_id](const std::filesystem::path& folder, bool waiting) {
                sender.send(FolderWaiting{job_id, waiting ? std::optional(folder) : std::nullopt});
            }};
}

// A removed job's analysis stops reading and sends nothing more: its events would find no job.
void analyse(const JobSender& sender, const JobTicket& ticket,
             const std::vector<std::filesystem::path>& paths) {
    ProgressGate gate;
    const JobId job_id = ticket.job_id();
    storage::Work work(state::storage_owner(job_id));
    pipeline::AnalyzeOptions options;
    options.stop = ticket.stop();
    options.waiting_for_reader = [&](bool waiting) {
        sender.send(AnalysisWaiting{job_id, waiting});
    };
    pipeline::Analysis analysis = pipeline::analyze(
        paths,
        [&](std::size_t done, std::size_t total) {
            if (gate.due(done, total)) sender.send(AnalyzeProgress{job_id, done, total});
        },
        options);
    if (ticket.stop().stop_requested()) return;
    auto groups = std::make_shared<const AnalysisGroups>(group_analysis(analysis.files));
    sender.send(Analyzed{job_id, std::move(analysis), std::move(groups)});
}

// A job whose thread cannot start fails with the reason.
auto fail_analysis(JobSender sender, JobId job_id) {
    return [sender = std::move(sender), job_id](std::string text) {
        sender.send(Analyzed{job_id, std::move(text)});
    };
}

// Runs on the thread's work for the job: its calls to storage are watched by the job's number.
void run_plan(const JobSender& sender, JobId job_id, const std::vector<pipeline::PlanItem>& items,
              const std::string& operation, const std::filesystem::path& folder) {
    ProgressGate gate;
    auto report =
        pipeline::execute_plan(items, operation, folder, [&](const pipeline::FileProgress& p) {
            if (gate.due(p.done, p.total)) sender.send(ProcessProgress{job_id, p.done, p.total});
        });
    if (report)
        sender.send(Processed{job_id, std::move(*report)});
    else
        sender.send(Processed{job_id, report.error().display()});
}

auto fail_run(JobSender sender, JobId job_id) {
    return [sender = std::move(sender), job_id](std::string text) {
        sender.send(Processed{job_id, std::move(text)});
    };
}

// The checks waiting for each job's checking thread. A job has an entry exactly while its thread
// runs; the entry holds the request it takes next, if any.
struct PlanChecks {
    std::mutex mutex;
    std::map<JobId, std::optional<PlanCheckRequest>> waiting;
};

PlanChecks& plan_checks() {
    static PlanChecks checks;
    return checks;
}

void forget_plan_checks(JobId job_id) {
    PlanChecks& checks = plan_checks();
    std::lock_guard lock(checks.mutex);
    checks.waiting.erase(job_id);
}

// How long a job whose history raises its question again waits for the jobs queued before it to
// answer: their storage may not.
constexpr std::chrono::milliseconds kQuestionTurn{250};

// The lookups of jobs queued behind a question, which read their folders at the same time. Their
// questions keep the queue's order: a job's goes out once each job before it has answered, been
// removed, or (after kQuestionTurn) is still out reading its folders. A job without history
// needs no turn.
class QuestionTurns {
  public:
    explicit QuestionTurns(std::vector<std::stop_token> stops)
        : stops_(std::move(stops)), state_(stops_.size(), Out), since_(Clock::now()) {}

    // Waits for lookup `i`'s turn; false when its own job was removed meanwhile.
    bool wait_turn(std::size_t i) {
        std::unique_lock lock(mutex_);
        state_[i] = Waiting;
        while (!stops_[i].stop_requested()) {
            const bool late = Clock::now() - since_ >= kQuestionTurn;
            bool turn = true;
            for (std::size_t j = 0; j < i && turn; ++j)
                turn = state_[j] == Answered || stops_[j].stop_requested() ||
                       (late && state_[j] == Out);
            if (turn) return true;
            // A removal is looked at often enough to let the others go at once to the eye.
            changed_.wait_for(lock, kRemovalLook);
        }
        return false;
    }

    void answered(std::size_t i) {
        std::lock_guard lock(mutex_);
        state_[i] = Answered;
        changed_.notify_all();
    }

  private:
    using Clock = std::chrono::steady_clock;
    enum Place { Out, Waiting, Answered };
    static constexpr std::chrono::milliseconds kRemovalLook{10};

    const std::vector<std::stop_token> stops_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Place> state_;
    const Clock::time_point since_;
};

// Far longer than a call of a journal's read takes on a share that answers, even over a VPN;
// short enough that a share queued behind stuck readers is read, and said not answering if it
// does not answer either, a few seconds after the history opens.
constexpr std::chrono::milliseconds kReaderStuck{500};
// How often stuck readers are looked for while mounts wait for a reader.
constexpr std::chrono::milliseconds kStuckLooks{100};

// The journal reads of the history shown, one per folder whatever the number of resets: a
// project switch, a finished run or an undo that finds a folder's read under way keeps it, and
// its runs go to the history shown when it answers. A read asked for again once under way reads
// the journal once more before it answers, since a run or an undo there may have changed it.
//
// Folders are read by mount (told by the kernel's mount table, which never waits for a share):
// one reader per mount reads its folders in the order of their paths, as the mount's owner, so a
// share that stops answering holds one thread and every folder waiting on it is said at once.
// Local mounts have readers of their own, taken first: a local folder never waits behind a share
// nor behind the shares' cap. A reader ends once its mount has nothing waiting.
class HistoryReaders {
  public:
    // Never destroyed: a reader stuck on a share may outlast every static.
    static HistoryReaders& get() {
        static HistoryReaders* const readers = new HistoryReaders;
        return *readers;
    }

    std::vector<state::HistoryFolderLoad> load(const JobSender& sender,
                                               const std::vector<std::filesystem::path>& folders,
                                               const std::vector<detail::Mount>& table) {
        std::vector<state::HistoryFolderLoad> loads;
        Failures failed;
        {
            std::lock_guard lock(mutex_);
            // Folders still waiting that this history does not have: no history shown lists them.
            for (auto it = mounts_.begin(); it != mounts_.end();) {
                std::erase_if(it->second->waiting, [&](const auto& w) {
                    if (std::find(folders.begin(), folders.end(), w.first) != folders.end())
                        return false;
                    reads_.erase(w.first);
                    return true;
                });
                it = idle(*it->second) ? mounts_.erase(it) : std::next(it);
            }
            for (const auto& group : detail::group_by_mount(folders, table)) {
                MountPtr& mount = mounts_[group.mount.point];
                if (!mount) {
                    mount = std::make_shared<MountReads>();
                    mount->point = group.mount.point;
                    mount->share = group.mount.may_not_answer;
                    mount->owner = storage::new_owner();
                }
                for (const auto& folder : group.folders) {
                    ReadPtr& read = reads_[folder];
                    if (!read) {
                        read = std::make_shared<Read>(
                            Read{folder, storage::new_owner(), mount, sender, false, false});
                        mount->waiting.emplace(folder, read);
                    } else {
                        read->sender = sender;
                        // Its journal may have changed since it was read: a run or undo there.
                        if (read->taken) read->again = true;
                    }
                }
            }
            std::vector<MountPtr> on;
            for (const auto& folder : folders) {
                if (std::any_of(loads.begin(), loads.end(),
                                [&](const auto& l) { return l.folder == folder; }))
                    continue;
                const ReadPtr& read = reads_.at(folder);
                loads.push_back({folder, read->owner, false, read->mount->owner, false});
                on.push_back(read->mount);
            }
            failed = staff();
            // A mount already stuck is named at once in the new record.
            const auto now = storage::Clock::now();
            for (std::size_t i = 0; i < loads.size(); ++i) {
                loads[i].not_answering = storage::not_answering(on[i]->owner, now);
                loads[i].waiting_for_reader = held(*on[i]);
            }
        }
        send(std::move(failed));
        return loads;
    }

    bool waiting_for_reader(storage::Owner reader) {
        std::lock_guard lock(mutex_);
        for (const auto& [point, mount] : mounts_)
            if (mount->owner == reader) return held(*mount);
        return false;
    }

  private:
    struct Read;
    using ReadPtr = std::shared_ptr<Read>;
    // The folders of one mount, read by one reader as `owner`.
    struct MountReads {
        std::filesystem::path point;
        bool share = false;
        storage::Owner owner = 0;
        bool reader = false;                               // has a reader
        std::map<std::filesystem::path, ReadPtr> waiting;  // by folder
    };
    using MountPtr = std::shared_ptr<MountReads>;
    struct Read {
        std::filesystem::path folder;
        storage::Owner owner = 0;
        MountPtr mount;
        JobSender sender;    // of the history that asked for it last
        bool taken = false;  // by its mount's reader
        bool again = false;  // asked for once more after it was taken
    };
    using Failures = std::vector<std::pair<JobSender, History>>;

    HistoryReaders() = default;

    // Under the lock, as is everything below but send.

    static bool idle(const MountReads& mount) { return !mount.reader && mount.waiting.empty(); }

    std::size_t& readers(bool share) { return share ? share_readers_ : local_readers_; }

    // Readers of shares (or of local mounts) stuck on a call, but the reader of `but`.
    std::size_t stuck(bool share, const MountReads* but = nullptr) const {
        const auto now = storage::Clock::now();
        std::size_t n = 0;
        for (const auto& [point, mount] : mounts_) {
            if (mount->share != share || !mount->reader || mount.get() == but) continue;
            const auto out = storage::out_for(mount->owner, now);
            if (out && *out >= kReaderStuck) ++n;
        }
        return n;
    }

    // Readers of shares not stuck on a call; `but` leaves out the reader of that mount, asking
    // between reads.
    std::size_t running_shares(const MountReads* but = nullptr) const {
        return share_readers_ - stuck(true, but) - (but ? 1 : 0);
    }

    bool room(bool share) const {
        if (!share) return local_readers_ < kHistoryReaders;
        return share_readers_ < kHistoryShareReaders && running_shares() < kHistoryReaders;
    }

    // Waiting because folders that do not answer hold every reader it may have: the shares'
    // cap, or all local readers stuck. A turn behind readers that run is not said.
    bool held(const MountReads& mount) const {
        if (mount.reader || mount.waiting.empty()) return false;
        return mount.share ? share_readers_ >= kHistoryShareReaders
                           : stuck(false) >= kHistoryReaders;
    }

    // Starts readers for the mounts waiting, local ones first, each kind in the order of their
    // mounts and as many as the bounds allow; the folders of a mount whose reader cannot start
    // fail with the reason, returned to be sent. The first mount without room ends the kind's
    // turn: a reader becoming stuck meanwhile never lets a later mount go first.
    Failures staff() {
        Failures failed;
        for (const bool share : {false, true}) {
            for (auto it = mounts_.begin(); it != mounts_.end();) {
                MountReads& mount = *it->second;
                if (mount.share != share || mount.reader || mount.waiting.empty()) {
                    ++it;
                    continue;
                }
                if (!room(share)) break;
                mount.reader = true;
                ++readers(share);
                std::optional<std::string> failure;
                spawn([this, mount = it->second] { read_mount(mount); },
                      [&](std::string text) { failure = std::move(text); });
                if (!failure) {
                    ++it;
                    continue;
                }
                mount.reader = false;
                --readers(share);
                for (auto& [folder, read] : mount.waiting) {
                    failed.emplace_back(read->sender, History{{}, {*failure}, read->owner});
                    reads_.erase(folder);
                }
                mount.waiting.clear();
                it = mounts_.erase(it);
            }
        }
        // Mounts wait behind readers that may get stuck: someone must look.
        if (!keeper_ && waiting()) {
            keeper_ = true;
            spawn([this] { keep(); }, [this](const std::string&) { keeper_ = false; });
        }
        return failed;
    }

    bool waiting() const {
        return std::any_of(mounts_.begin(), mounts_.end(), [](const auto& m) {
            return !m.second->reader && !m.second->waiting.empty();
        });
    }

    static void send(Failures failed) {
        for (auto& [sender, history] : failed) sender.send(std::move(history));
    }

    // While mounts wait, starts readers in the place of those that got stuck.
    void keep() {
        for (bool more = true; more;) {
            std::this_thread::sleep_for(kStuckLooks);
            Failures failed;
            {
                std::lock_guard lock(mutex_);
                failed = staff();
                more = waiting();
                if (!more) keeper_ = false;
            }
            send(std::move(failed));
        }
    }

    // Reads the folders of `mount` in turn. A reader of a share back from a stuck call ends once
    // the others running are enough, leaving its folders to wait for a turn. Its first turn was
    // given when it started: readers started after it, while calls of a slow share came back
    // from being stuck, never take it, so shares are read in the order of their mounts.
    void read_mount(const MountPtr& mount) {
        storage::Work work(mount->owner);
        for (bool first = true;; first = false) {
            ReadPtr read;
            Failures failed;
            {
                std::lock_guard lock(mutex_);
                if (!mount->waiting.empty() &&
                    (first || !mount->share || running_shares(mount.get()) < kHistoryReaders)) {
                    read = mount->waiting.begin()->second;
                    mount->waiting.erase(mount->waiting.begin());
                    read->taken = true;
                } else {
                    mount->reader = false;
                    --readers(mount->share);
                    const auto at = mounts_.find(mount->point);
                    if (idle(*mount) && at != mounts_.end() && at->second == mount)
                        mounts_.erase(at);
                    failed = staff();
                }
            }
            if (!read) {
                send(std::move(failed));
                return;
            }
            read_folder(*read);
        }
    }

    void read_folder(Read& read) {
        for (;;) {
            std::vector<std::string> problems;
            std::vector<state::ProcessedHistoryEntry> entries =
                build_history_entries({read.folder}, &problems);
            std::optional<JobSender> sender;
            {
                std::lock_guard lock(mutex_);
                if (std::exchange(read.again, false)) continue;
                // Out of the reads before its runs are sent: a history loaded after they were
                // applied reads the folder anew.
                reads_.erase(read.folder);
                sender = read.sender;
            }
            sender->send(History{std::move(entries), std::move(problems), read.owner});
            return;
        }
    }

    std::mutex mutex_;
    // The reads waiting for a reader or under way, by folder.
    std::map<std::filesystem::path, ReadPtr> reads_;
    // The mounts with a reader or folders waiting, by point ("" holds folders no mount holds).
    std::map<std::filesystem::path, MountPtr> mounts_;
    std::size_t local_readers_ = 0;
    std::size_t share_readers_ = 0;
    bool keeper_ = false;
};

}  // namespace

void start_analysis(JobSender sender, JobId job_id, std::vector<std::filesystem::path> paths) {
    auto cannot_start = fail_analysis(sender, job_id);
    spawn([sender = std::move(sender), ticket = JobTicket(job_id),
           paths = std::move(paths)] { analyse(sender, ticket, paths); },
          std::move(cannot_start));
}

void stop_analysis(JobId job_id) {
    JobTicket::stop_job(job_id);
    forget_plan_checks(job_id);
}

void start_history_lookups(JobSender sender, std::vector<JobToAnalyse> jobs) {
    if (jobs.empty()) return;
    // The tickets are registered here, on the interface thread, so that a removal can never come
    // before them.
    std::vector<JobTicket> tickets;
    std::vector<std::stop_token> stops;
    for (const auto& job : jobs) {
        tickets.emplace_back(job.first);
        stops.push_back(tickets.back().stop());
    }
    auto turns = std::make_shared<QuestionTurns>(std::move(stops));
    // Each on a thread of its own: one whose storage does not answer holds up no other.
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto cannot_start = [sender, turns, i, job_id = jobs[i].first](std::string text) {
            turns->answered(i);
            sender.send(Analyzed{job_id, std::move(text)});
        };
        spawn(
            [sender, turns, i, ticket = std::move(tickets[i]), paths = std::move(jobs[i].second)] {
                const std::stop_token& stop = ticket.stop();
                struct Answered {
                    QuestionTurns& turns;
                    std::size_t i;
                    ~Answered() { turns.answered(i); }
                } answered{*turns, i};
                if (stop.stop_requested()) return;
                storage::Work work(state::storage_owner(ticket.job_id()));
                auto views = rollback_folder_views(paths);
                if (stop.stop_requested()) return;
                const bool found = !views.empty();
                if (found && !turns->wait_turn(i)) return;
                sender.send(HistoryLooked{ticket.job_id(), std::move(views)});
                if (found) return;
                // Its place is not needed for an analysis.
                turns->answered(i);
                analyse(sender, ticket, paths);
            },
            std::move(cannot_start));
    }
}

void start_processing(JobSender sender, JobId job_id, std::vector<pipeline::PlanItem> items,
                      std::string operation, std::filesystem::path folder) {
    auto cannot_start = fail_run(sender, job_id);
    spawn(
        [sender = std::move(sender), job_id, ticket = JobTicket(job_id), items = std::move(items),
         operation = std::move(operation), folder = std::move(folder)] {
            storage::Work work(state::storage_owner(job_id),
                               folder_waits(sender, job_id, ticket.stop()));
            run_plan(sender, job_id, items, operation, folder);
        },
        std::move(cannot_start));
}

void request_plan_check(JobSender sender, JobId job_id, PlanCheckRequest request) {
    PlanChecks& checks = plan_checks();
    {
        std::lock_guard lock(checks.mutex);
        auto [it, fresh] = checks.waiting.try_emplace(job_id);
        it->second = std::move(request);
        // A running check of the job takes this one next: one thread per job, however stuck.
        if (!fresh) return;
    }
    spawn(
        [sender = std::move(sender), job_id] {
            PlanChecks& checks = plan_checks();
            for (;;) {
                PlanCheckRequest next;
                {
                    std::lock_guard lock(checks.mutex);
                    auto it = checks.waiting.find(job_id);
                    // Gone: the job was removed.
                    if (it == checks.waiting.end()) return;
                    if (!it->second) {
                        checks.waiting.erase(it);
                        return;
                    }
                    next = std::move(*it->second);
                    it->second.reset();
                }
                storage::Work work(state::storage_owner(job_id));
                sender.send(PlanChecked{job_id, check_plan_now(next)});
            }
        },
        [job_id](const std::string&) { forget_plan_checks(job_id); });
}

void start_rollback(JobSender sender, JobId job_id, std::filesystem::path rollback_file) {
    auto cannot_start = [sender, job_id](std::string text) {
        sender.send(RollbackDone{job_id, true, std::move(text), 0});
    };
    spawn(
        [sender = std::move(sender), job_id, ticket = JobTicket(job_id),
         rollback_file = std::move(rollback_file)] {
            storage::Work work(state::storage_owner(job_id),
                               folder_waits(sender, job_id, ticket.stop()));
            auto results = rollback::execute(rollback_file);
            // A removed job's undo that gave up its wait sends nothing.
            if (ticket.stop().stop_requested() && !results) return;
            if (!results) {
                sender.send(RollbackDone{job_id, true, results.error().display(), 0});
                return;
            }
            std::size_t restored = 0, failed = 0;
            for (const auto& r : *results) (r.ok() ? restored : failed) += 1;
            sender.send(RollbackDone{
                job_id, false,
                fmt::format("Rollback complete: {} restored, {} failed", restored, failed),
                failed});
        },
        std::move(cannot_start));
}

std::vector<state::HistoryFolderLoad> load_history_folders(
    JobSender sender, const std::vector<std::filesystem::path>& folders) {
    return HistoryReaders::get().load(sender, folders, detail::mounts());
}

bool history_waiting_for_reader(storage::Owner reader) {
    return HistoryReaders::get().waiting_for_reader(reader);
}

namespace detail {

std::vector<state::HistoryFolderLoad> load_history_folders(
    JobSender sender, const std::vector<std::filesystem::path>& folders,
    const std::vector<Mount>& mounts) {
    return HistoryReaders::get().load(sender, folders, mounts);
}

void start_checked_run(JobSender sender, JobId job_id, std::vector<pipeline::PlanItem> items,
                       std::string operation, std::filesystem::path folder, bool in_place) {
    auto cannot_start = fail_run(sender, job_id);
    spawn(
        [sender = std::move(sender), job_id, ticket = JobTicket(job_id), items = std::move(items),
         operation = std::move(operation), folder = std::move(folder), in_place]() mutable {
            storage::Work work(state::storage_owner(job_id),
                               folder_waits(sender, job_id, ticket.stop()));
            if (in_place) {
                std::error_code ec;
                const auto status =
                    storage::call([&] { return std::filesystem::status(folder, ec); });
                if (std::filesystem::is_regular_file(status)) {
                    // A dropped file keeps its journal in the folder that holds it.
                    folder = folder.parent_path();
                    if (folder.empty()) folder = ".";
                } else if (!std::filesystem::is_directory(status)) {
                    // Renamed or removed since the analysis: its parent is not the job's folder,
                    // and nothing may be journalled there.
                    sender.send(RunRefused{job_id, fmt::format("Source folder not found: {}",
                                                               paths::display(folder))});
                    return;
                }
            }
            // The disk may have changed since the plan shown was checked.
            if (!pipeline::check_conflicts(items).empty()) {
                sender.send(RunRefused{job_id, std::nullopt});
                return;
            }
            run_plan(sender, job_id, items, operation, folder);
        },
        std::move(cannot_start));
}

void start_rollback_then_analysis(JobSender sender, JobId job_id,
                                  std::vector<state::RollbackFolderView> folders,
                                  std::vector<std::filesystem::path> paths) {
    auto cannot_start = fail_analysis(sender, job_id);
    spawn(
        [sender = std::move(sender), job_id, folders = std::move(folders),
         ticket = JobTicket(job_id), paths = std::move(paths)] {
            // The undo the user chose is made even if the job is removed meanwhile.
            storage::Work work(state::storage_owner(job_id), folder_waits(sender, job_id));
            std::size_t restored = 0, failed = 0;
            std::optional<std::string> failure;
            for (const auto& view : folders) {
                if (!view.selected) continue;
                auto results = rollback::execute_from(view.folder, *view.selected);
                if (!results) {
                    ++failed;
                    if (!failure)
                        failure = fmt::format("{}: {}", paths::display(view.folder),
                                              results.error().display());
                    continue;
                }
                for (const auto& r : *results) (r.ok() ? restored : failed) += 1;
            }
            std::string message;
            if (failure)
                message = fmt::format("Rollback failed: {}", *failure);
            else if (restored + failed > 0)
                message =
                    fmt::format("Rollback complete: {} restored, {} failed", restored, failed);
            else
                message = "No rollback — keeping current names";
            sender.send(RollbackDone{job_id, false, std::move(message), failed});
            if (!paths.empty()) analyse(sender, ticket, paths);
        },
        std::move(cannot_start));
}

}  // namespace detail

std::size_t live_threads() {
    return g_live.load();
}

int end_of_program(int code) {
    if (g_live.load() == 0) return code;
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

}  // namespace vesk::worker
