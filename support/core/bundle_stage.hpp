#pragma once

// Staging folders: where an update or install prepares a bundle beside the one it replaces, so
// that one cut off is found again and finished or undone by the next start, update or install.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/unique_fd.hpp"
#include "support/core/bundle_fs.hpp"

namespace vesk::updater::bundle {

// A staging folder is named `<prefix><random letters>.<bundle's name>`, so that it says which
// bundle beside it is its own from the moment it exists; those of earlier releases end with the
// random letters and say nothing. The unpacked bundle waits in it as `kStagedName`.
inline constexpr std::string_view kUpdateStagePrefix = ".vesk-update-";
inline constexpr std::string_view kInstallStagePrefix = ".vesk-install-";
inline constexpr std::string_view kStagedName = "bundle";

// What a name beside a bundle says as a staging folder's.
struct StageName {
    bool update = false;               // else an install's
    std::optional<std::string> owner;  // absent: made by an earlier release
};
std::optional<StageName> parse_stage_name(std::string_view entry);

// Makes a new staging folder of `prefix` for the bundle `name` in `parent_fd`; returns its name,
// or nothing with errno set.
std::optional<std::string> make_stage(int parent_fd, std::string_view prefix, std::string_view name,
                                      mode_t mode);

// Tests stand in for file systems whose locks are refused: as NFS refuses them to a descriptor
// not open for writing (EBADF), or all of them (ENOLCK).
enum class LockRefusal { None, ReadOnly, All };
void set_lock_refusal_for_tests(LockRefusal refusal);

// The lock that keeps a running update's or install's staging folder from recovery: a file in
// the folder, opened for writing, since NFS locks need that.
class StageLock {
  public:
    enum class State { Held, Busy, Refused };
    static StageLock take(int stage_fd);
    State state() const { return state_; }
    // Why the lock was refused, as the system says it.
    int error() const { return error_; }
    // Lets go of the lock and closes its file, which may then be deleted: an NFS client keeps a
    // file deleted while open under a hidden name, and its folder cannot be removed.
    void release() { fd_ = UniqueFd(); }

  private:
    UniqueFd fd_;
    State state_ = State::Refused;
    int error_ = 0;
};

// What the user is told when the file system of `folder` refuses the lock.
std::string lock_refused_note(const std::filesystem::path& folder, int err);

// Written into the staging folder before the exchange: which folder is the new bundle, so that a
// later run can tell whether the exchange happened.
bool write_fresh_id(int stage, const FolderId& id);
enum class FreshId { Missing, Unreadable, Read };
FreshId read_fresh_id(int stage, FolderId& id);

// The archive an update downloads into its staging folder, and the folder it is unpacked in.
inline constexpr const char* kArchiveName = "update.tar.gz";
inline constexpr const char* kUnpackedName = "unpacked";

// Empties and removes the staging folder `stage` in `parent_fd` of what the update or install
// made there; a previous bundle still in it keeps it. `lock`, the folder's lock when the caller
// holds it, is released before its file is deleted.
void clear_stage(int parent_fd, const std::string& stage, StageLock* lock = nullptr);

// Tests name a step in VESK_TEST_CRASH_AT; the process kills itself when it reaches that step,
// or, with VESK_TEST_CRASH_SIGNAL set to INT, TERM or HUP, sends that signal to its process
// group, as a terminal does.
void crash_point(std::string_view step);

}  // namespace vesk::updater::bundle
