#include "support/core/bundle_recover.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_desktop.hpp"
#include "support/core/bundle_exchange.hpp"
#include "support/core/bundle_folders.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_lock.hpp"
#include "support/core/bundle_owner.hpp"
#include "support/core/bundle_place.hpp"
#include "support/core/bundle_rename.hpp"
#include "support/core/bundle_stage.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;

// The steps of an update (by the program or the helper) and of an install, named as their crash
// hooks name them, what each leaves in the staging folder and at the bundle's place, and what
// recovery does when a command was cut off right after it:
//
//   step             staging folder holds                 place   recovery
//   (before)         archive, unpacked/                   old     clears the staging folder
//   unpacked/staged  bundle = new                         old     deletes the new bundle when it
//   synced           bundle = new, fresh-id = bundle      old     holds only its own files: undone
//   aside            bundle = new, previous = old         none    puts the old one back: undone
//   swapped          previous = old, fresh-id             new     renames it to bundle: finished
//   exchanged        bundle = old, fresh-id = place       new     settles the old one: finished
//   settling         bundle = old, part settled           new     the same
//   settled          bundle = what is left of the old     new     the same; what is the user's is
//                                                                 kept beside as <name>.previous
//
// `aside` and `swapped` happen only where the file system refuses the exchange's flag. A new
// bundle at the place that is not whole is exchanged back for a whole old one (`put-back`). A
// staged folder holding nothing but folders and a share's hidden names is cleared at any step.
// Whatever holds a file that is not the bundle's own is never deleted.
namespace {

std::string undone_note(std::string_view what, bool installed) {
    return installed
               ? fmt::format("{} that was cut off was undone; the app from before it is in place.",
                             what)
               : fmt::format("{} that was cut off was undone.", what);
}

std::string kept_in_doubt(std::string_view what, const fs::path& staged) {
    return fmt::format(
        "{} that was cut off left {}, which holds files that are not the app's own; it was left "
        "as it is.",
        what, staged.string());
}

// Finishes or undoes what one staging folder of the bundle holds. Returns true when the staging
// folder is to stay as it is: it holds something in doubt (which is said), or only what a share
// keeps of a file still open (which a later command clears).
bool recover_stage(int parent, const fs::path& parent_path, const std::string& name, int stage,
                   const fs::path& stage_path, std::string_view what,
                   std::vector<std::string>& notes) {
    const std::string staged(kStagedName);
    const std::string aside(kAsideName);
    if (folder_id(stage, aside.c_str())) {
        // An exchange made in steps was cut off: the place is empty, or holds the new bundle.
        const bool put_back = !folder_id(parent, name.c_str());
        if (put_back ? move_noreplace_at(stage, aside.c_str(), parent, name.c_str()) != 0
                     : move_noreplace_at(stage, aside.c_str(), stage, staged.c_str()) != 0) {
            notes.push_back(kept_in_doubt(what, stage_path / aside));
            return true;
        }
        sync_folder(parent);
        sync_folder(stage);
    }
    const auto id = folder_id(stage, staged.c_str());
    if (!id) return false;  // only what the update made: its archive, what was being unpacked
    // Left by a settle whose share still held a file open: nobody's.
    if (clear_nothing_at(stage, staged.c_str())) return false;
    {
        const UniqueFd fd = open_folder_at(stage, staged.c_str());
        if (fd.get() >= 0 && holds_at(fd.get(), nullptr) == Holds::Nothing) return false;
    }
    const auto installed = folder_id(parent, name.c_str());
    FolderId fresh;
    const FreshId read = read_fresh_id(stage, fresh);
    if (read != FreshId::Read) {
        // Without the note it is not known which bundle waits here. Either way it may go when
        // nothing in it is the user's; otherwise it stays.
        if (!remove_listed_at(stage, staged)) {
            notes.push_back(kept_in_doubt(what, stage_path / staged));
            return true;
        }
        notes.push_back(read == FreshId::Missing
                            ? undone_note(what, installed.has_value())
                            : fmt::format("{} that was cut off was cleared up.", what));
        return false;
    }
    if (fresh == *id) {
        // Either the new bundle never took the place, or it did and an earlier recovery put the
        // bundle from before back and was cut off in turn, with the user's files still in it: it
        // goes only when it holds nothing but its own files.
        if (!remove_listed_at(stage, staged)) {
            notes.push_back(kept_in_doubt(what, stage_path / staged));
            return true;
        }
        notes.push_back(undone_note(what, installed.has_value()));
        return false;
    }
    // What waits here is the bundle that was replaced.
    const fs::path bundle_path = parent_path / name;
    if (!installed) {
        if (is_whole(stage, staged.c_str()) &&
            move_noreplace_at(stage, staged.c_str(), parent, name.c_str()) == 0) {
            sync_folder(parent);
            notes.push_back(fmt::format(
                "{} that was cut off left no app at {}; the app from before it was put back.", what,
                bundle_path.string()));
        }
        return false;
    }
    if (!is_whole(parent, name.c_str()) && is_whole(stage, staged.c_str()) &&
        exchange_at(stage, staged.c_str(), parent, name.c_str()) == 0) {
        sync_folder(parent);
        sync_folder(stage);
        crash_point("put-back");
        notes.push_back(fmt::format(
            "{} that was cut off left an incomplete app at {}; the app from before it was put "
            "back.",
            what, bundle_path.string()));
    } else if (fresh == *installed) {
        notes.push_back(fmt::format("{} that was cut off was finished.", what));
    } else {
        notes.push_back(fmt::format("{} that was cut off was cleared up.", what));
    }
    auto settled = settle_previous(parent, name, stage, staged, stage_path);
    if (!settled) {
        notes.push_back(settled.error().display() + ".");
    } else if (settled->kept) {
        notes.push_back(kept_note(parent_path / *settled->kept));
    }
    return false;
}

// A staging folder another user's command left, which only that user can finish.
std::string others_stage_note(std::string_view what, const fs::path& stage, const fs::path& bundle,
                              uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    const std::string who = pw ? pw->pw_name : fmt::format("user {}", uid);
    const std::string finish =
        uid == 0 ? fmt::format("sudo make install or sudo make uninstall (PREFIX={}) finishes it",
                               shell_word(bundle.parent_path().parent_path().string()))
                 : fmt::format("the next update or make install run by {} finishes it", who);
    return fmt::format("{} run by {} was cut off and left {}; {}.", what, who, stage.string(),
                       finish);
}

// An uninstall moves the bundle aside with what the user added to it before it deletes the note
// of the folders holding it and the marker it took along: one cut off in between left the marker
// there, which goes now, with the note.
void finish_kept(int parent, const fs::path& parent_path, const std::string& name,
                 const std::vector<std::string>& entries, std::vector<std::string>& notes) {
    const std::string marker(kMarkerName);
    for (const auto& entry : entries) {
        if (entry != name + ".kept" && !entry.starts_with(name + ".kept-")) continue;
        const UniqueFd kept = open_folder_at(parent, entry.c_str());
        struct stat st {};
        if (kept.get() < 0 || ::fstat(kept.get(), &st) != 0 || st.st_uid != ::geteuid() ||
            ::fstatat(kept.get(), marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode)) {
            continue;
        }
        if (!folder_id(parent, name.c_str())) remove_made_note(parent);
        if (::unlinkat(kept.get(), marker.c_str(), 0) != 0) continue;
        notes.push_back(fmt::format(
            "An uninstall that was cut off was finished; the files you added to the app are in "
            "{}.",
            (parent_path / entry).string()));
    }
}

}  // namespace

std::vector<std::string> recover_at(int parent_fd, const fs::path& parent_path,
                                    const std::string& name) {
    std::vector<std::string> notes;
    auto entries = names_in(parent_fd);
    if (!entries) {
        notes.push_back(fmt::format("{} could not be searched for updates that were cut off: {}.",
                                    parent_path.string(), entries.error().display()));
        return notes;
    }
    // A note of made folders whose write was cut off: the note itself is still what it was.
    clear_dead_writes(parent_fd, kMadeNote);
    finish_kept(parent_fd, parent_path, name, *entries, notes);
    for (const auto& entry : *entries) {
        const auto stage_name = parse_stage_name(entry);
        if (!stage_name) continue;
        const char* what = stage_name->update ? "An update" : "An install";
        const fs::path stage_path = parent_path / entry;
        if (!stage_name->owner) {
            notes.push_back(fmt::format(
                "{} of an earlier version that was cut off left {}, which does not say which "
                "app it belongs to; it was left as it is.",
                what, stage_path.string()));
            continue;
        }
        if (*stage_name->owner != name) continue;  // another bundle's
        {
            const UniqueFd stage = open_folder_at(parent_fd, entry.c_str());
            struct stat st {};
            if (stage.get() < 0 || ::fstat(stage.get(), &st) != 0) continue;
            if (st.st_uid != ::geteuid()) {
                notes.push_back(others_stage_note(what, stage_path, parent_path / name, st.st_uid));
                continue;
            }
            const bool stays =
                recover_stage(parent_fd, parent_path, name, stage.get(), stage_path, what, notes);
            crash_point("recovering");
            if (stays) continue;
            clear_stage(parent_fd, entry);
        }
        const UniqueFd left = open_folder_at(parent_fd, entry.c_str());
        if (left.get() >= 0 && holds_at(left.get(), nullptr) != Holds::Nothing) {
            notes.push_back(fmt::format("{} that was cut off left {}, which could not be cleared.",
                                        what, stage_path.string()));
        }
    }
    return notes;
}

std::vector<std::string> recover_under(int parent_fd, const fs::path& parent_path,
                                       const std::string& name, const PlaceLock& lock) {
    if (lock.held()) return recover_at(parent_fd, parent_path, name);
    // Another command is at work there, and finishes what it finds itself.
    if (lock.state() == PlaceLock::State::Busy) return {};
    std::vector<std::string> notes;
    const bool unlockable = lock.error() == ENOLCK || lock.error() == EBADF;
    for (const auto& stage : stages_left(parent_path / name)) {
        const auto stage_name = parse_stage_name(stage.filename().string());
        const char* what = stage_name->update ? "An update" : "An install";
        struct stat st {};
        if (::fstatat(parent_fd, stage.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (st.st_uid != ::geteuid()) {
            notes.push_back(others_stage_note(what, stage, parent_path / name, st.st_uid));
        } else if (unlockable) {
            notes.push_back(fmt::format(
                "{} left {}, which was left as it is: the file system there refuses file locks "
                "({}), so whether it is still running cannot be told.",
                what, stage.string(), std::strerror(lock.error())));
        }
    }
    return notes;
}

std::vector<std::string> recover(const fs::path& bundle) {
    if (!is_allowed_place(bundle)) return {};
    const fs::path dir = bundle.filename().empty() ? bundle.parent_path() : bundle;
    const UniqueFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0) return {};
    const auto lock = PlaceLock::take(parent.get(), dir.filename().string());
    return recover_under(parent.get(), dir.parent_path(), dir.filename(), lock);
}

std::vector<fs::path> stages_left(const fs::path& bundle) {
    const fs::path dir = bundle.filename().empty() ? bundle.parent_path() : bundle;
    const UniqueFd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<fs::path> left;
    if (parent.get() < 0) return left;
    auto entries = names_in(parent.get());
    if (!entries) return left;
    for (const auto& entry : *entries) {
        const auto stage_name = parse_stage_name(entry);
        if (stage_name && stage_name->owner == dir.filename().string()) {
            left.push_back(dir.parent_path() / entry);
        }
    }
    std::sort(left.begin(), left.end());
    return left;
}

}  // namespace vesk::updater::bundle
