#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/state.hpp"
#include "engine/grouping.hpp"
#include "engine/naming.hpp"
#include "engine/pipeline/analysis.hpp"
#include "engine/pipeline/plan.hpp"
#include "engine/storage_calls.hpp"
#include "ui/channel.hpp"
#include "ui/signal.hpp"

// Actions on the application state, the event reducer and the worker threads.
namespace vesk::worker {

using state::JobId;
using SlashChoices = std::unordered_map<std::string, state::SlashChoice>;

// ---- Events from worker threads -------------------------------------------------------------

struct AnalyzeProgress {
    JobId job_id = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

// What the interface needs from an analysis that depends on its files alone: the grouping,
// the missing essences, the package names with a slash and every package name once, in the
// order the files give them. Made on the analysis thread, so that the interface thread does not
// group thousands of files again when the analysis arrives.
struct AnalysisGroups {
    std::vector<FileGroup> groups;
    std::vector<EssenceGap> gaps;
    std::vector<std::string> slash_names;
    std::vector<std::string> package_names;
};

AnalysisGroups group_analysis(const std::vector<MxfFile>& files);

struct Analyzed {
    JobId job_id = 0;
    std::variant<pipeline::Analysis, std::string> result;  // the analysis or an error text
    // `group_analysis` of the analysis; worked out when the event is applied if none.
    std::shared_ptr<const AnalysisGroups> groups = nullptr;
};

// After the first item, at most once a display frame, and after the last. Progress only: whether
// the run's storage answers is the storage watch's to say.
struct ProcessProgress {
    JobId job_id = 0;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};

struct Processed {
    JobId job_id = 0;
    std::variant<pipeline::ExecutionReport, std::string> result;  // the report or an error text
};

struct RollbackDone {
    JobId job_id = 0;
    bool is_error = false;
    std::string message;
    // Entries that could not be undone: while any remain the job keeps its Rollback button.
    std::size_t failed = 0;
};

// The runs journalled in one recorded folder, read as `owner`: they belong to whichever project's
// history is reading the folder as that owner when they come.
struct History {
    std::vector<state::ProcessedHistoryEntry> entries;
    std::vector<std::string> problems;  // "Could not read the history in {folder}: {error}"
    storage::Owner owner = 0;
};

// The rename history found in a dropped job's folders: one view per folder with a run.
struct HistoryLooked {
    JobId job_id = 0;
    std::vector<state::RollbackFolderView> views;
};

// The answer of a plan's check against the disk.
struct PlanChecked {
    JobId job_id = 0;
    state::PlanCheck check;
};

// A run turned down before it touched anything: the disk no longer fits the plan (its conflicts
// show once the plan is checked again), or the job's folder is gone (`reason`).
struct RunRefused {
    JobId job_id = 0;
    std::optional<std::string> reason;
};

// A job's analysis waits for a reader that stalled reads hold (`waiting`), or has one again.
struct AnalysisWaiting {
    JobId job_id = 0;
    bool waiting = false;
};

// A job's run or undo waits for another run into `folder` to end; none once it no longer does.
struct FolderWaiting {
    JobId job_id = 0;
    std::optional<std::filesystem::path> folder;
};

using JobEvent =
    std::variant<AnalyzeProgress, Analyzed, ProcessProgress, Processed, RollbackDone, History,
                 HistoryLooked, PlanChecked, RunRefused, AnalysisWaiting, FolderWaiting>;
using JobSender = ui::Sender<JobEvent>;
using JobReceiver = ui::Receiver<JobEvent>;
using StateSignal = ui::Signal<AppState>;

// ---- Threads ----------------------------------------------------------------------------------

// Each starts one detached thread and returns at once.
void start_analysis(JobSender sender, JobId job_id, std::vector<std::filesystem::path> paths);
// A removed job's analysis and history lookup stop reading soon after and send no further event,
// and its plan checks not yet started are dropped.
void stop_analysis(JobId job_id);
// `folder` receives the run's journal.
void start_processing(JobSender sender, JobId job_id, std::vector<pipeline::PlanItem> items,
                      std::string operation, std::filesystem::path folder);
// Reads the rename history of each job's folders on a thread of its own, sending a
// `HistoryLooked` for each as it comes; a job without history is then analysed on that thread,
// as `start_analysis` does. No lookup waits for another's storage.
void start_history_lookups(JobSender sender,
                           std::vector<std::pair<JobId, std::vector<std::filesystem::path>>> jobs);

// A check of a job's plan against the disk. The plan's targets are made on the checking thread.
struct PlanCheckRequest {
    state::PlanCheckKey key;
    std::shared_ptr<const AnalysisGroups> groups;
};
// Checks on a worker thread, one at a time per job: a request made while one runs waits for it,
// and replaces any other request still waiting, so only the newest plan is checked next.
void request_plan_check(JobSender sender, JobId job_id, PlanCheckRequest request);
// The answer `request_plan_check` sends, worked out on the calling thread.
state::PlanCheck check_plan_now(const PlanCheckRequest& request);
void start_rollback(JobSender sender, JobId job_id, std::filesystem::path rollback_file);
// The history's folders are read by one reader per mount, each reading its mount's folders in
// turn: a share that stops answering holds one thread, however many folders it has.
// kHistoryReaders readers of shares run at once; one whose call has been out a while is stuck on
// a share that does not answer and no longer counts: another takes its place, up to
// kHistoryShareReaders threads. Local mounts have kHistoryReaders readers of their own, so that
// no local folder waits behind a share or its cap: kHistoryReadersHardCap threads in all.
inline constexpr std::size_t kHistoryReaders = 8;
inline constexpr std::size_t kHistoryReadersHardCap = 4 * kHistoryReaders;
inline constexpr std::size_t kHistoryShareReaders = kHistoryReadersHardCap - kHistoryReaders;
// Has the journals of `folders`, the history to be shown, read, and gives their loads in that
// order: each read sends one `History` as its load's owner. A folder already being read (for an
// earlier history) keeps its read and owner, so that its runs come to this history; folders
// waiting to be read that this history does not have are dropped. Mounts are told by the kernel's
// mount table.
std::vector<state::HistoryFolderLoad> load_history_folders(
    JobSender sender, const std::vector<std::filesystem::path>& folders);
// Whether the folders read by `reader` (a load's) wait for it to start because folders that do
// not answer hold every reader.
bool history_waiting_for_reader(storage::Owner reader);
// Starts loading the current project's history when it is neither loaded nor loading: the
// record of the project shows the runs of each folder as it comes. Nothing without a named
// project.
void load_current_history(const StateSignal& state, const JobSender& sender);

// Worker threads still running.
std::size_t live_threads();
// Call when the window has closed, with the exit code. With no worker thread running it returns
// the code; otherwise it ends the process at once, as a kill would, so that no running thread
// meets the process-wide engine data being torn down. Journals and file operations are safe
// against being stopped at any moment.
int end_of_program(int code);

// ---- Event pump and reducer ---------------------------------------------------------------

// Applies every received event to the state, one render each, on the current runtime.
void start_event_pump(JobReceiver receiver, StateSignal state);
// Under one write of the signal.
void apply_event(const StateSignal& state, JobEvent event);
void apply_event(AppState& state, JobEvent event);

// "{names}|{letters}" of the analysis's groups.
std::string media_signature(const pipeline::Analysis& analysis);

// ---- Actions of the columns -----------------------------------------------------------------

// Process on the selected job: only a Ready job whose plan is whole and not known to conflict is
// accepted (a second click finds it Processing and does nothing). The run's thread checks the
// folder and the plan against the disk before it touches anything: a plan that the disk has
// outdated is turned down and checked again so that what stops the run shows; a job whose folder
// to rename in is gone fails with the reason. Returns whether a run was accepted.
bool process_selected(const StateSignal& state, const JobSender& sender);
// What the selected Ready job's plan is checked for now.
state::PlanCheckKey plan_check_key(const AppState& state, const Job& job);
// The check of the selected job's plan as it stands, when it is Ready and neither answered nor
// asked for already.
void check_selected_plan(const StateSignal& state, const JobSender& sender);
// The answer of the check of the job's plan as it stands; none while it is not in.
const state::PlanCheck* current_check(const AppState& state, const Job& job);
// A tick of the storage watch: a job, or a folder of the history being loaded, is not answering
// while a call to storage made for it has been out for `storage::kNotAnswering` at `now`.
// Writes only when that changes.
void watch_storage(const StateSignal& state,
                   storage::Clock::time_point now = storage::Clock::now());
// The files on disk may have changed behind the window's back (it came to the front again): the
// plan shown is checked against them again.
void recheck_disk(const StateSignal& state);
// Undo of a processed job's rollback file; nothing while one is already running for that job.
// Returns whether an undo started.
bool rollback_job(const StateSignal& state, const JobSender& sender, JobId job_id);

// ---- Settings persistence and project switching ------------------------------------------

AppState initial_state();
void persist_settings(const AppState& state);
void persist_settings_as(const AppState& state, std::string_view project);
void set_current_project(AppState& state, const std::optional<std::string>& project);
void apply_project_memory(AppState& state, std::string_view project);

// ---- Projects and profiles ----------------------------------------------------------------

void open_project_dialog(const StateSignal& state);
void close_project_dialog(const StateSignal& state);
// Works inside the caller's write access.
void refresh_project_list(AppState& state);
void set_profile_notice(const StateSignal& state, std::string text);
void project_dialog_new_name(const StateSignal& state, std::string text);
void create_project(const StateSignal& state);
void switch_project(const StateSignal& state, const std::string& name);
void project_dialog_start_rename(const StateSignal& state, const std::string& name);
void project_dialog_rename_value(const StateSignal& state, std::string text);
void project_dialog_confirm_rename(const StateSignal& state);
void project_dialog_cancel_rename(const StateSignal& state);
void project_dialog_start_delete(const StateSignal& state, const std::string& name);
void project_dialog_confirm_delete(const StateSignal& state, const std::string& name);
void project_dialog_cancel_delete(const StateSignal& state);
void project_dialog_start_reset(const StateSignal& state, const std::string& name);
void project_dialog_confirm_reset(const StateSignal& state, const std::string& name);
void project_dialog_cancel_reset(const StateSignal& state);
void project_dialog_export_profile(const StateSignal& state, const std::string& name);
void project_dialog_import_profile(const StateSignal& state);
void project_dialog_import_overwrite(const StateSignal& state);
void project_dialog_import_copy(const StateSignal& state);
void project_dialog_import_cancel(const StateSignal& state);
void finish_profile_import(const StateSignal& state, ProjectProfile profile);
// The project chooser's record with the stored project list (empty when unreadable).
state::ProjectDialog fresh_project_dialog();

// ---- Plan view and engine configuration ---------------------------------------------------

struct PlanItemView {
    std::string track;
    std::string current_name;
    std::string new_name;
    bool conflict = false;

    bool operator==(const PlanItemView&) const = default;
};

struct GroupView {
    std::string package;
    std::string resolution;
    std::string resolution_class;  // "hires", "lores", "unknown"
    std::optional<std::string> codec;
    std::optional<std::string> gap_warning;
    std::vector<PlanItemView> items;

    bool operator==(const GroupView&) const = default;
};

struct PlanView {
    std::vector<GroupView> groups;
    std::vector<std::string> problems;
    std::vector<std::string> failures;

    bool operator==(const PlanView&) const = default;
};

struct JobPlan {
    std::vector<pipeline::PlanItem> items;
    std::vector<std::string> conflicts;
};

Result<NamingEngine> make_naming_engine(const Settings& settings);
std::string resolved_name(const Settings& settings, std::string_view package_name);
std::vector<std::string> slash_package_names(const std::vector<MxfFile>& files);
Result<std::vector<pipeline::PlanItem>> plan_for_groups(const std::vector<FileGroup>& groups,
                                                        const Settings& settings,
                                                        const SlashChoices& choices);
Result<JobPlan> build_job_plan(const std::vector<MxfFile>& files, const Settings& settings,
                               const SlashChoices& choices);
// With `check_conflicts`, checked against the disk on the calling thread.
PlanView compute_plan_view(const pipeline::Analysis& analysis, const Settings& settings,
                           const SlashChoices& choices, bool check_conflicts);

// The plan view of the selected job, computed again only when something it depends on changed
// (the job, its analysis, its state's readiness, the settings, its slash choices, or for a Ready
// job the answer of its plan's check). The names come from the settings at once; a Ready job's
// conflicts come from the answer of the check for this very plan (`current_check`), so nothing
// here touches the disk. None when no job is selected or the selected job has no analysis.
class PlanViewCache {
  public:
    const std::optional<PlanView>& get(const AppState& state);
    // The view `get` gave last, and a number that moves exactly when that view changed.
    const std::optional<PlanView>& view() const { return view_; }
    std::uint64_t version() const { return version_; }
    std::uint64_t computations() const { return computations_; }

  private:
    struct Key {
        JobId job = 0;
        std::uint64_t analysis_serial = 0;
        bool ready = false;
        Settings settings;
        SlashChoices choices;
        // The marks applied: the check's answer while the job is Ready and it is in.
        std::optional<state::PlanCheck> check;
        bool operator==(const Key&) const = default;
    };
    std::optional<Key> key_;
    // The view of `key_`'s names before any marks.
    std::optional<PlanView> unmarked_;
    std::optional<PlanView> view_;
    std::uint64_t version_ = 0;
    std::uint64_t computations_ = 0;
    // The grouping depends on the analysis alone: kept while the job and its analysis stay.
    std::optional<std::pair<JobId, std::uint64_t>> grouped_for_;
    std::shared_ptr<const AnalysisGroups> groups_;
};

// ---- Slash handling ------------------------------------------------------------------------

// The question for the first of `names` (never empty); the rest wait in `remaining`. Without a
// previous choice the settings' slash handling is preselected.
state::SlashDialog make_slash_dialog(JobId job_id, const std::vector<MxfFile>& files,
                                     const Settings& settings, std::vector<std::string> names,
                                     std::optional<state::SlashChoice> previous);
// The file name the package's first file would get with `mode`: the package name itself when no
// name can be built, empty when no group has that name.
std::string slash_preview(const std::vector<MxfFile>& files, const Settings& settings,
                          std::string_view package, std::string_view mode);
// OK: the choice for the shown name, then the next name's question.
void slash_dialog_ok(const StateSignal& state);
// Apply to All: the choice for the shown name and every remaining one.
void slash_dialog_apply_all(const StateSignal& state);
// Remember: as Apply to All, and the choice becomes the project's saved slash handling.
void slash_dialog_remember(const StateSignal& state);

// ---- Naming-convention wizard ----------------------------------------------------------------

// The wizard for the selected job (or the first analysed one): the angle choice when its names
// come from two or more camera angles, else the naming step. Closes an open wizard when no name
// has a delimiter.
void open_wizard(const StateSignal& state);
void wizard_toggle_angle(const StateSignal& state, std::size_t position);
// Continue of the angle choice: the naming step for the ticked angles' names.
void wizard_confirm_selection(const StateSignal& state);
void wizard_cycle_role(const StateSignal& state, std::size_t position);
void wizard_set_remember(const StateSignal& state, bool remember);
// OK: the shown roles become the settings' convention (saved when remembered), then the next name.
void wizard_dialog_ok(const StateSignal& state);
// Skip (and Cancel of the angle choice): the next name, the settings unchanged.
void wizard_dialog_skip(const StateSignal& state);

// The naming step for the first of `names` (never empty); the rest wait in `remaining`.
state::WizardDialog make_wizard_dialog(JobId job_id, const std::vector<MxfFile>& files,
                                       const Settings& settings, std::vector<std::string> names);
// The file name the package's first file would get under the segments' roles: the package name
// when no name can be built, empty when no group has that name.
std::string wizard_preview(const std::vector<MxfFile>& files, const Settings& settings,
                           std::string_view package,
                           const std::vector<state::WizardSegment>& segments);
// Opens the naming step for the wizard's next name, under the caller's write access; true when no
// wizard is open afterwards.
bool advance_wizard(AppState& state, state::WizardDialog wizard);

// ---- Essence warning ------------------------------------------------------------------------

// Shows the first queued job that still has gaps, or closes the warning.
void essence_dialog_ok(const StateSignal& state);

// ---- Variables help ---------------------------------------------------------------------------

// Opens the help on a copy of the settings' pattern.
void open_variables_help(const StateSignal& state);
void variables_help_pattern(const StateSignal& state, std::string text);
// Appends at the end of the edited pattern.
void variables_help_insert(const StateSignal& state, std::string_view placeholder);
// OK: the edited pattern becomes the settings' pattern and is saved.
void variables_help_apply(const StateSignal& state);
void variables_help_cancel(const StateSignal& state);

// ---- Audio-label learning -------------------------------------------------------------------

// The learn dialog for the selected job's audio cameras; closed when there is none to learn.
void open_learn_dialog(const StateSignal& state);
// The key of the camera shown, exactly as typed.
void learn_camera_key(const StateSignal& state, std::string text);
// The label of the shown camera's channel at `position`, as typed; trimmed on Apply.
void learn_channel_label(const StateSignal& state, std::size_t position, std::string text);
void learn_next_camera(const StateSignal& state);
void learn_prev_camera(const StateSignal& state);
void learn_set_use_labels(const StateSignal& state, bool use);
// Cancel: nothing is saved.
void close_learn_dialog(const StateSignal& state);
// The dialog's labels and camera keys replace the settings' whole and are saved.
void learn_apply(const StateSignal& state);
// The number after a channel id's letter; 0 when it is not one.
std::uint32_t channel_number(std::string_view id);

// ---- Project set-up offer -------------------------------------------------------------------

void setup_set_wizard(const StateSignal& state, bool value);
void setup_set_learn(const StateSignal& state, bool value);
// Closes the offer and opens what was ticked: the wizard (then the learning), or the learning.
void setup_continue(const StateSignal& state);
void setup_skip(const StateSignal& state);

// ---- Rollback dialog ------------------------------------------------------------------------

// One view per path whose history holds at least one run, point 0 chosen.
std::vector<state::RollbackFolderView> rollback_folder_views(
    const std::vector<std::filesystem::path>& paths);
// Every run journalled in `folders`, newest first (equal times keep folder and run order). A
// folder whose journal cannot be read adds one text to `problems` when given.
std::vector<state::ProcessedHistoryEntry> build_history_entries(
    const std::vector<std::filesystem::path>& folders,
    std::vector<std::string>* problems = nullptr);
// A job to analyse once the state is released: its id and its paths.
using JobToAnalyse = std::pair<JobId, std::vector<std::filesystem::path>>;
// Removes the open dialog and gives it. The jobs queued behind it are looked at again, as their
// history may have changed meanwhile: each is set LookingForHistory and added to `look_up`, in
// queue order, and the caller starts the lookups after releasing the state (a job whose history
// is still there asks again, in order; one without is analysed).
std::optional<state::RollbackDialog> take_rollback_dialog(AppState& state,
                                                          std::vector<JobToAnalyse>& look_up);
// "Continue": analyse the job with its current names.
void rollback_dialog_continue(const StateSignal& state, const JobSender& sender);
// "Roll Back": undo to the chosen points, then analyse.
void rollback_dialog_rollback(const StateSignal& state, const JobSender& sender);

}  // namespace vesk::worker
