#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/worker.hpp"

namespace vesk::worker::detail {

// Undoes each folder to its chosen point (folders without one are skipped), reports the undo,
// then analyses `paths` like the analysis thread (nothing when there are none).
void start_rollback_then_analysis(JobSender sender, JobId job_id,
                                  std::vector<state::RollbackFolderView> folders,
                                  std::vector<std::filesystem::path> paths);

// A run of `start_processing` that first checks, on its thread, what the window's thread may not
// look at: in place, `folder` is the job's first source, and the run goes to the folder that
// holds it when it is a file (a folder that is gone fails the job); then the plan against the
// disk (conflicts turn the run down). Either sends a `RunRefused` and touches nothing.
void start_checked_run(JobSender sender, JobId job_id, std::vector<pipeline::PlanItem> items,
                       std::string operation, std::filesystem::path folder, bool in_place);

// The plan view with the analysis's groups and essence gaps already made, without conflicts.
PlanView plan_view_of(const pipeline::Analysis& analysis, const std::vector<FileGroup>& groups,
                      const std::vector<EssenceGap>& gaps, const Settings& settings,
                      const SlashChoices& choices);
// Marks the view's rows and lists its conflicts by `check`, the answer of the check of its plan.
void mark_plan_view(PlanView& view, const state::PlanCheck& check);

// Offers set-up of the new `project` on the selected job when it is analysed, else on the first
// analysed job; no offer without one. Works inside the caller's write access.
void offer_setup(AppState& state, const std::string& project);

// The job's `groups` while they belong to its analysis, else grouped now; none without an
// analysis.
std::shared_ptr<const AnalysisGroups> groups_of(const Job& job);

// `media_signature` of an analysis grouped already.
std::string media_signature(const std::vector<FileGroup>& groups);
// Whether the media look unlike what the default project last processed.
bool default_media_mismatch(const AnalysisGroups& groups);

// A mount of the kernel's table: where it is, and whether its file system may stop answering (one
// served over a network, or by a program through FUSE).
struct Mount {
    std::filesystem::path point;
    bool may_not_answer = false;

    bool operator==(const Mount&) const = default;
};
// The mounts of a table written as /proc/self/mountinfo is, in its order.
std::vector<Mount> parse_mounts(std::string_view mountinfo);
// This process's mounts, from the kernel's table, which never asks a file system anything: a
// statfs of a folder on a share that stopped answering would wait with it. None when unreadable.
std::vector<Mount> mounts();
// The deepest mount holding `folder`'s path as written (links are not followed: that would ask
// the file system); the later of two on one point, which hides the earlier. None when no mount
// holds it.
const Mount* mount_of(const std::filesystem::path& folder, const std::vector<Mount>& mounts);
// Whether `folder` lies on a file system that may stop answering, by `mount_of`.
bool may_not_answer(const std::filesystem::path& folder, const std::vector<Mount>& mounts);

// Folders that lie on one mount, which stops answering for all of them at once.
struct MountFolders {
    // A folder no mount holds (a relative path, an unreadable table) is taken as local, on a
    // mount without a point.
    Mount mount;
    std::vector<std::filesystem::path> folders;  // in their order given, each once

    bool operator==(const MountFolders&) const = default;
};
// `folders` grouped by `mount_of`, the groups in the order of their first folders.
std::vector<MountFolders> group_by_mount(const std::vector<std::filesystem::path>& folders,
                                         const std::vector<Mount>& mounts);

// `load_history_folders` with the mount table given.
std::vector<state::HistoryFolderLoad> load_history_folders(
    JobSender sender, const std::vector<std::filesystem::path>& folders,
    const std::vector<Mount>& mounts);

// The group threshold in megabits per second used wherever the application groups files.
inline constexpr std::uint64_t kThresholdMbps = 100;

}  // namespace vesk::worker::detail
