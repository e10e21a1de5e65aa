#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/convention.hpp"
#include "engine/pipeline/analysis.hpp"
#include "engine/pipeline/plan.hpp"
#include "engine/profile.hpp"
#include "engine/project_settings.hpp"
#include "engine/storage_calls.hpp"

// The one application state and its records. Plain values: copies never share anything.
namespace vesk::worker {
struct AnalysisGroups;
}  // namespace vesk::worker

namespace vesk::state {

using JobId = std::uint64_t;

// The owner of the calls to storage made for a job (0 is nobody's).
inline storage::Owner storage_owner(JobId id) {
    return id + 1;
}

// One slash decision of the slash dialog.
struct SlashChoice {
    std::string mode;  // "combine", "left" or "right"
    std::string separator;

    bool operator==(const SlashChoice&) const = default;
};

// The open question how to treat one package name that holds '/', with the file name each way
// would give.
struct SlashDialog {
    std::string package;
    std::vector<std::string> remaining;  // the job's further names with '/', in order
    SlashChoice choice;
    std::string preview_left;
    std::string preview_right;
    std::string preview_combine;
    JobId job_id = 0;

    bool operator==(const SlashDialog&) const = default;
};

// The open incomplete-packages warning: the job shown and the jobs whose warning waits.
struct EssenceDialog {
    JobId job_id = 0;
    std::vector<JobId> pending;  // in arrival order

    bool operator==(const EssenceDialog&) const = default;
};

// A package of a job whose referenced essence files are missing from its folders.
struct EssenceGapView {
    std::string package;
    std::string resolution;  // "HiRes", "LoRes", "UnknownRes"
    std::uint64_t missing = 0;
    std::uint64_t total = 0;

    bool operator==(const EssenceGapView&) const = default;
};

// One run of a folder's history offered as a rename point.
struct RenamePointView {
    std::string when;
    std::string operation;
    std::string example_original;
    std::string example_current;
    std::size_t files = 0;
    std::size_t undoable = 0;

    bool operator==(const RenamePointView&) const = default;
};

struct RollbackFolderView {
    // Index into `points`; none keeps the current names.
    std::optional<std::size_t> selected;
    std::filesystem::path folder;
    std::vector<RenamePointView> points;  // oldest first, never empty

    bool operator==(const RollbackFolderView&) const = default;
};

// The open rename-history question of a dropped job.
struct RollbackDialog {
    std::vector<RollbackFolderView> folders;
    std::vector<JobId> pending;  // further jobs waiting for the same question
    JobId job_id = 0;

    bool operator==(const RollbackDialog&) const = default;
};

// A loaded profile whose project name is already taken, waiting for the user's choice.
struct ImportCollision {
    ProjectProfile profile;
    std::string copy_name;

    bool operator==(const ImportCollision&) const = default;
};

// The open project chooser.
struct ProjectDialog {
    std::vector<std::string> projects;  // stored names, "_default" first
    std::string new_name;               // untrimmed
    std::optional<std::string> renaming;
    std::string rename_value;
    std::optional<std::string> deleting;
    std::optional<std::string> resetting;
    std::optional<ImportCollision> import_collision;
    std::optional<std::string> notice;
    bool media_mismatch = false;

    bool operator==(const ProjectDialog&) const = default;
};

// The set-up offer made when a project is created with an analysed job loaded.
struct SetupDialog {
    std::string project;
    JobId job_id = 0;
    bool wizard = true;
    bool learn = false;

    bool operator==(const SetupDialog&) const = default;
};

// One audio channel of a camera in the learn dialog.
struct LearnChannel {
    std::string id;  // "A01"
    // As typed while the dialog is open; trimmed when applied.
    std::string label;

    bool operator==(const LearnChannel&) const = default;
};

struct LearnCamera {
    std::string camera;                  // as detected, before any camera key replaces it
    std::string key;                     // as typed
    std::vector<LearnChannel> channels;  // by channel number

    bool operator==(const LearnCamera&) const = default;
};

// The open audio-label learning dialog.
struct LearnDialog {
    std::vector<LearnCamera> cameras;  // never empty
    std::size_t index = 0;
    bool use_labels = false;

    bool operator==(const LearnDialog&) const = default;
};

// One run found in one recorded folder of a project.
struct ProcessedHistoryEntry {
    std::filesystem::path folder;
    std::string when;
    std::string operation;
    std::string status;  // "Done", "Failed" or "RolledBack"
    std::size_t files = 0;
    std::size_t succeeded = 0;
    std::size_t failed = 0;

    bool operator==(const ProcessedHistoryEntry&) const = default;
};

// A recorded folder whose history is being read, as `owner`.
struct HistoryFolderLoad {
    std::filesystem::path folder;
    storage::Owner owner = 0;
    // A call to storage made by the reader of its mount has been out a while: every folder on
    // that mount waits on it.
    bool not_answering = false;
    // Whose calls tell whether it answers: the reader of its mount.
    storage::Owner reader = 0;
    // Its mount waits for a reader, every one being held by folders that do not answer.
    bool waiting_for_reader = false;

    bool operator==(const HistoryFolderLoad&) const = default;
};

struct ProjectHistory {
    std::string project;
    std::vector<ProcessedHistoryEntry> entries;  // newest first
    // One text per recorded folder whose journal could not be read, so that a damaged journal
    // is never shown as a project without runs.
    std::vector<std::string> problems;
    // The folders still being read; each one's runs join `entries` as it comes.
    std::vector<HistoryFolderLoad> loading;
    // The recorded folders in their order, which orders runs of equal times.
    std::vector<std::filesystem::path> folders;

    bool operator==(const ProjectHistory&) const = default;
};

// One piece of the package name the wizard defines, with its role.
struct WizardSegment {
    std::string text;  // exactly as cut, possibly empty
    SegmentRole role;

    bool operator==(const WizardSegment&) const = default;
};

// A camera angle of the wizard's job: the names of its groups.
struct WizardAngle {
    std::string camera;  // the letter of the video track number: 1 "A", 2 "B", ...
    std::vector<std::string> names;
    bool selected = false;

    bool operator==(const WizardAngle&) const = default;
};

// The open naming-convention wizard: the angle choice while `angles` is present, else the naming
// step for `package`.
struct WizardDialog {
    std::string package;  // empty during the angle choice
    std::vector<std::string> remaining;
    std::vector<WizardSegment> segments;
    std::string preview;
    std::optional<std::vector<WizardAngle>> angles;
    JobId job_id = 0;
    bool remember = true;
    // Open the audio-label learning when the wizard closes after OK or Skip.
    bool then_learn = false;

    bool operator==(const WizardDialog&) const = default;
};

// The interface's editable copy of the current project's settings.
struct Settings {
    std::string mode = "package_name";
    bool res_marker = true;
    bool in_place = true;
    std::string operation = "copy";
    std::optional<std::filesystem::path> output_folder;  // never saved
    std::string pattern = "{prefix}_{date}_{camera}_{resolution}_{track}";
    std::string prefix;
    std::string slash_mode = "combine";
    std::string slash_separator = " - ";
    bool slash_remembered = false;
    std::optional<NameConvention> convention;
    AudioChannelLabels audio_labels;
    AudioCameraKeys audio_camera_keys;
    bool use_audio_labels = false;

    static Settings defaults() { return Settings{}; }

    // Replaces the thirteen remembered fields; `output_folder` stays.
    void apply_memory(const ProjectSettings& remembered);

    bool operator==(const Settings&) const = default;
};

// The thirteen remembered fields of `settings`.
ProjectSettings project_settings_from(const Settings& settings);

// The class and label of a job's status chip.
struct Chip {
    std::string_view cls;
    std::string label;

    bool operator==(const Chip&) const = default;
};

struct JobState {
    enum class Kind {
        Analyzing,
        Ready,
        Processing,
        Done,
        RolledBack,
        RollbackFound,
        Failed,
        // Its folders' rename history is being read, on a worker: then RollbackFound or Analyzing.
        LookingForHistory
    };

    Kind kind = Kind::Analyzing;
    std::uint64_t done = 0;  // Analyzing and Processing
    std::uint64_t total = 0;
    std::string error;  // Failed

    static JobState Analyzing(std::uint64_t done, std::uint64_t total) {
        return {Kind::Analyzing, done, total, {}};
    }
    static JobState Ready() { return {Kind::Ready, 0, 0, {}}; }
    static JobState Processing(std::uint64_t done, std::uint64_t total) {
        return {Kind::Processing, done, total, {}};
    }
    static JobState Done() { return {Kind::Done, 0, 0, {}}; }
    static JobState RolledBack() { return {Kind::RolledBack, 0, 0, {}}; }
    static JobState RollbackFound() { return {Kind::RollbackFound, 0, 0, {}}; }
    static JobState Failed(std::string text) { return {Kind::Failed, 0, 0, std::move(text)}; }
    static JobState LookingForHistory() { return {Kind::LookingForHistory, 0, 0, {}}; }

    bool is(Kind k) const { return kind == k; }
    Chip chip() const;

    bool operator==(const JobState&) const = default;
};

// What a Ready job's plan is checked against the disk for: its targets follow from these.
struct PlanCheckKey {
    std::uint64_t analysis_serial = 0;
    Settings settings;
    std::unordered_map<std::string, SlashChoice> choices;
    std::uint64_t disk_generation = 0;

    bool operator==(const PlanCheckKey&) const = default;
};

// The answer of a plan's check against the disk, for the plan of `key`: the conflict texts and,
// per item in plan order, whether it is marked.
struct PlanCheck {
    PlanCheckKey key;
    std::vector<std::string> messages;
    std::vector<bool> marked;

    bool operator==(const PlanCheck&) const = default;
};

// One dropped set of folders (or files).
struct Job {
    std::vector<std::filesystem::path> sources;
    JobState state;
    std::optional<pipeline::Analysis> analysis;
    std::optional<pipeline::ExecutionReport> report;
    // The text of this job's last rollback.
    std::optional<std::string> message;
    std::unordered_map<std::string, SlashChoice> slash_choices;
    std::vector<EssenceGapView> essence_gaps;
    // What depends on `analysis` alone, worked out once with it (see `worker::group_analysis`),
    // and the `analysis_serial` it belongs to: once the analysis is replaced it is not used.
    // Left out of the comparison, as equal analyses give equal groups.
    std::shared_ptr<const worker::AnalysisGroups> groups;
    std::uint64_t groups_serial = 0;
    JobId id = 0;
    // An undo of this job's rollback file is running: its Rollback button stays disabled.
    bool rolling_back = false;
    // Changes whenever `analysis` is replaced, so a plan can be kept while it holds.
    std::uint64_t analysis_serial = 0;
    // Entries the last undo could not restore: they keep their new names, and the message says so
    // on the job's card.
    std::size_t undo_failed = 0;
    // The project a running run is recorded under: set when the run is accepted, renamed with the
    // project, none once the project is deleted (the run is then recorded nowhere).
    std::optional<std::string> run_project;
    // The newest check of the plan asked for while it has not come back, and the answer for the
    // plan shown. The marks and Process wait for that answer.
    std::optional<PlanCheckKey> check_asked;
    std::optional<PlanCheck> check;
    // A call to storage made for this job has been out for `storage::kNotAnswering`: set by
    // the storage watch, whatever the job is doing.
    bool not_answering = false;
    // Its run or undo waits for another run into this folder.
    std::optional<std::filesystem::path> waiting_for_folder;
    // Its analysis has work but no reader: reads stalled on folders that do not answer hold every
    // thread of the analysis pool.
    bool waiting_for_reader = false;

    // Whether a call to its storage has been out a while.
    bool storage_late() const { return not_answering; }
    // The last component of the first source, or "Job".
    std::string title() const;

    bool operator==(const Job& o) const;
};

struct AppState {
    std::optional<JobId> selected_job;
    std::vector<Job> jobs;
    Settings settings;
    // None is the default project ("_default" in the database, "Default" on screen).
    std::optional<std::string> current_project;
    std::optional<SlashDialog> slash_dialog;
    std::optional<RollbackDialog> rollback_dialog;
    std::optional<EssenceDialog> essence_dialog;
    // The pattern being edited while the variables help is open.
    std::optional<std::string> variables_help;
    std::optional<ProjectDialog> project_dialog;
    std::optional<SetupDialog> setup_dialog;
    std::optional<WizardDialog> wizard_dialog;
    std::optional<LearnDialog> learn_dialog;
    std::optional<ProjectHistory> project_history;
    JobId next_job_id = 0;
    bool ask_project = false;
    // Moves whenever the files on disk may have changed under the plans shown (a run or undo
    // ended, the window came back to the front, a Process found the plan outdated), so the plan
    // of a Ready job is checked against the disk again.
    std::uint64_t disk_generation = 0;

    // The job with this id, or null.
    Job* job(JobId id);
    const Job* job(JobId id) const;
    const Job* selected() const;
    // The current project's database name: its name, or "_default".
    std::string project_key() const;

    bool operator==(const AppState&) const = default;
};

// "Default" for none and "_default"; any other name unchanged.
std::string project_label(const std::optional<std::string>& project);

}  // namespace vesk::state

namespace vesk {
using state::AppState;
using state::Job;
using state::JobState;
using state::Settings;
}  // namespace vesk
