#include "support/core/bundle_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_command.hpp"
#include "support/core/bundle_desktop.hpp"
#include "support/core/bundle_exchange.hpp"
#include "support/core/bundle_folders.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_lock.hpp"
#include "support/core/bundle_owner.hpp"
#include "support/core/bundle_place.hpp"
#include "support/core/bundle_rename.hpp"
#include "support/core/bundle_stage.hpp"

extern char** environ;

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

Result<void> run_cmake_install(const fs::path& build, const fs::path& dest) {
    const std::string cmake = "cmake", install = "--install", prefix = "--prefix",
                      b = build.string(), d = dest.string();
    char* argv[] = {const_cast<char*>(cmake.c_str()), const_cast<char*>(install.c_str()),
                    const_cast<char*>(b.c_str()),     const_cast<char*>(prefix.c_str()),
                    const_cast<char*>(d.c_str()),     nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, cmake.c_str(), &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return Error::Other(fmt::format("cmake: {}", std::strerror(spawned)));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return Error::from_errno(errno);
    }
    check_cut_off();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return Error::Other(fmt::format("cmake --install {} failed ({})", build.string(),
                                    WIFEXITED(status) ? fmt::format("exit {}", WEXITSTATUS(status))
                                                      : signal_name(WTERMSIG(status))));
}

// What root installs is for every user to read and run whatever root's umask: folders and
// programs 0755, other files 0644, as install(1) gives them. Reached by descriptors; links are
// left as they are.
Result<void> open_to_everyone_at(int dir) {
    if (::fchmod(dir, 0755) != 0) return Error::from_errno(errno);
    auto names = names_in(dir);
    if (!names) return std::move(names).error();
    for (const auto& name : *names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return Error::from_errno(errno);
        }
        if (S_ISDIR(st.st_mode)) {
            const UniqueFd sub = open_folder_at(dir, name.c_str());
            if (sub.get() < 0) return Error::from_errno(errno);
            if (auto ok = open_to_everyone_at(sub.get()); !ok) return ok;
        } else if (S_ISREG(st.st_mode)) {
            const UniqueFd file(
                ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (file.get() < 0 || ::fchmod(file.get(), (st.st_mode & 0111) ? 0755 : 0644) != 0) {
                return Error::from_errno(errno);
            }
        }
    }
    return {};
}

// The folders of the bundle at `bundle` that replacing it empties; looked at before the lock, to
// name every folder in the way at once.
std::vector<fs::path> bundle_folders_at(const fs::path& bundle) {
    std::vector<std::string> files;
    if (const UniqueFd fd = open_path(bundle); fd.get() >= 0) {
        if (auto owned = owned_files_at(fd.get())) files = *owned;
    }
    return bundle_folders(bundle, files);
}

// A step that refuses the install says why; before the exchange nothing was changed.
using Step = Result<void>;

// What the steps of one install share, in the order they learn it.
class Install {
  public:
    Install(const fs::path& build, const Say& say, Progress& progress)
        : build_(fs::absolute(build).lexically_normal()), say_(say), progress_(progress) {}

    // The steps up to the exchange change nothing but the staging folder, which a refusal or a
    // signal clears; from the exchange on, each step finishes what the install is.
    int run(std::string_view prefix, std::string_view destdir) {
        try {
            if (auto ok = check_place(prefix, destdir); !ok) {
                say_.err(ok.error().display());
                return 1;
            }
            for (const auto step : {&Install::lock_and_recover, &Install::look_at_place,
                                    &Install::stage_bundle, &Install::check_desktop_files}) {
                if (auto ok = (this->*step)(); !ok) {
                    clear_staging();
                    unmake();
                    say_.err(ok.error().display());
                    return 1;
                }
            }
        } catch (const CutOff&) {
            clear_staging();
            unmake();
            throw;
        }
        if (auto ok = exchange(); !ok) {
            unmake();
            say_.err(ok.error().display());
            return 1;
        }
        for (const auto step :
             {&Install::write_record, &Install::link_program, &Install::write_desktop_files,
              &Install::seal_record, &Install::open_made_folders}) {
            if (auto ok = (this->*step)(); !ok) {
                say_.err(fmt::format(
                    "{}; the bundle is in place, and once that is mended make install run "
                    "again finishes its link and desktop entry",
                    ok.error().display()));
                return 1;
            }
        }
        refresh_caches();
        // Installed, but the previous bundle is not settled: what is left where was said.
        return replaced_.unsettled ? 1 : 0;
    }

  private:
    static constexpr const char* kNothing = "nothing was installed";
    static Error refuse(const std::string& why) {
        return Error::Other(fmt::format("{}; {}", why, kNothing));
    }

    Step check_place(std::string_view prefix, std::string_view destdir);
    Step lock_and_recover();
    Step look_at_place();
    Step stage_bundle();
    Step check_desktop_files();
    Step exchange();
    Step write_record();
    Step link_program();
    Step write_desktop_files();
    Step put_record(const Record& record);
    Step seal_record();
    Step open_made_folders();
    void refresh_caches();
    void clear_staging();
    void unmake();

    fs::path build_;
    const Say& say_;
    Progress& progress_;
    Place place_;
    fs::path data_, data_reached_;
    std::vector<fs::path> made_;  // folders made on the way to the bundle
    UniqueFd lib_;
    PlaceLock lock_;
    std::optional<Record> record_;
    std::optional<Record> sealed_;  // the record once the desktop's files are written
    std::optional<std::string> stage_;
    UniqueFd stage_fd_;
    fs::path fresh_;
    std::vector<DesktopFile> files_;       // to write
    std::vector<fs::path> written_;        // every folder the install writes in, as far as known
    std::optional<std::string> link_was_;  // the text of the program's link in place, Vesk's
    std::vector<fs::path> folders_;        // every folder the record says an install made
    Replaced replaced_;
};

Step Install::check_place(std::string_view prefix, std::string_view destdir) {
    auto given = place_given(prefix, destdir);
    if (!given) return refuse(given.error().display());
    place_ = *given;
    if (!exists_at(build_ / "cmake_install.cmake")) {
        return refuse(fmt::format("{} holds no build: run make build first", build_.string()));
    }
    if (!is_allowed_place(place_.bundle)) {
        return refuse(fmt::format(
            "{} is in /usr (links resolved), which belongs to the system's packages; choose "
            "another PREFIX (such as /usr/local)",
            place_.bundle.string()));
    }
    data_ = desktop_data_dir(place_.prefix);
    data_reached_ = desktop_data_reached(place_.prefix);
    if (auto bad = uncarried(data_.string())) {
        return refuse(
            fmt::format("the desktop's folder {} holds {}, which a desktop entry cannot "
                        "carry",
                        data_.string(), *bad));
    }
    // The folders of the desktop's files below the data folder are checked again once the
    // icons the bundle ships are known, and whether each may be written once the place is this
    // command's alone.
    const std::vector<fs::path> folders = {place_.prefix,
                                           place_.lib,
                                           place_.bundle,
                                           place_.bin,
                                           data_,
                                           resolve_existing(data_ / "applications"),
                                           resolve_existing(data_ / "icons")};
    if (auto ok = check_trust(folders, Command::Install, place_.prefix); !ok) {
        return refuse(ok.error().display());
    }
    // What a user may not write is named now, all of it, before the lock's file is made: the
    // previous bundle's folders, which replacing it empties, and those its record names.
    written_ = folders;
    for (const auto& folder : bundle_folders_at(place_.bundle)) written_.push_back(folder);
    if (const UniqueFd bundle = open_path(place_.bundle); bundle.get() >= 0) {
        if (const auto record = read_record(bundle.get(), place_)) {
            for (const auto& file : record->files) {
                if (exists_at(file)) written_.push_back(resolve_existing(file.parent_path()));
            }
        }
    }
    if (auto ok = check_writable(written_, Command::Install, place_.prefix); !ok) {
        return refuse(ok.error().display());
    }
    check_cut_off();
    return {};
}

Step Install::lock_and_recover() {
    for (const auto& note : clear_unmade(place_.lib)) say_.out(note);
    auto [lib, lock] = make_place(place_.lib, made_);
    if (lib.get() < 0) {
        const int err = errno;
        remove_empty_folders(made_);
        return refuse(fmt::format("{}: {}", place_.lib.string(), std::strerror(err)));
    }
    lib_ = std::move(lib);
    lock_ = std::move(lock);
    // Recovery first: an uninstall it finishes takes its note of folders along.
    if (auto ok = recover_locked(place_, lib_.get(), lock_, kNothing, say_); !ok) return ok;
    // What an install killed before its record made on the way is this one's to remove too.
    const auto noted = read_made_note(lib_.get(), place_.lib);
    for (const auto& folder : noted) {
        if (std::find(made_.begin(), made_.end(), folder) == made_.end()) made_.push_back(folder);
    }
    if (made_.size() > noted.size()) {
        if (auto ok = write_made_note(lib_.get(), made_); !ok) {
            return refuse(
                fmt::format("{}: {}", (place_.lib / kMadeNote).string(), ok.error().display()));
        }
    }
    return {};
}

// A refused install leaves no folder it made on the way.
void Install::unmake() {
    if (made_.empty() || lib_.get() < 0 || lock_.state() == PlaceLock::State::Busy) return;
    lock_.remove();
    lib_ = UniqueFd();
    unmake_place(place_.lib, made_);
}

// What is at the place: a bundle, nothing (what an uninstall or a share left), or the user's.
Step Install::look_at_place() {
    const UniqueFd bundle = open_folder_at(lib_.get(), kBundleName);
    if (bundle.get() >= 0) {
        if (owned_files_at(bundle.get())) {
            record_ = read_record(bundle.get(), place_);
        } else if (holds_at(bundle.get(), nullptr) != Holds::Nothing) {
            return refuse(fmt::format(
                "{} holds files that are not an install of Vesk; move what you need out of it "
                "and remove it, or choose another PREFIX",
                place_.bundle.string()));
        }
    } else if (errno != ENOENT) {
        return refuse(
            fmt::format("{} is not a Vesk bundle ({}); move it aside or choose another "
                        "PREFIX",
                        place_.bundle.string(), std::strerror(errno)));
    }
    return {};
}

// The new bundle, whole in the staging folder before anything else changes.
Step Install::stage_bundle() {
    stage_ = make_stage(lib_.get(), kInstallStagePrefix, kBundleName, 0755);
    if (!stage_) return refuse(fmt::format("{}: {}", place_.lib.string(), std::strerror(errno)));
    progress_.stage = (place_.lib / *stage_).string();
    stage_fd_ = open_folder_at(lib_.get(), stage_->c_str());
    if (stage_fd_.get() < 0) return refuse(Error::from_errno(errno).display());
    const fs::path stage_path = place_.lib / *stage_;
    if (auto done = run_cmake_install(build_, stage_path / kUnpackedName); !done) {
        return refuse(done.error().display());
    }
    {
        const UniqueFd unpacked = open_folder_at(stage_fd_.get(), kUnpackedName);
        if (unpacked.get() < 0 || !owned_files_at(unpacked.get())) {
            return refuse(fmt::format("the build in {} did not make a bundle", build_.string()));
        }
    }
    if (move_noreplace_at(stage_fd_.get(), kUnpackedName, stage_fd_.get(),
                          std::string(kStagedName).c_str()) != 0) {
        return refuse(Error::from_errno(errno).display());
    }
    fresh_ = stage_path / std::string(kStagedName);
    if (::geteuid() == 0) {
        const UniqueFd fresh = open_folder_at(stage_fd_.get(), std::string(kStagedName).c_str());
        if (auto ok = fresh.get() < 0 ? Result<void>(Error::from_errno(errno))
                                      : open_to_everyone_at(fresh.get());
            !ok) {
            return refuse(fmt::format("{}: {}", fresh_.string(), ok.error().display()));
        }
    }
    return {};
}

// Every folder the desktop's files go in is found, checked and writable, and nothing of anyone
// else's is overwritten: a file in the way that no install of Vesk here made is named, all at
// once, and the install refused; one this install made that was changed since, or an entry of
// another install, is left as it is and said.
Step Install::check_desktop_files() {
    const UniqueFd fresh = open_folder_at(stage_fd_.get(), std::string(kStagedName).c_str());
    auto files = desktop_files(fresh.get(), fresh_, place_, data_, data_reached_);
    if (!files) return refuse(files.error().display());
    std::vector<fs::path> folders = {place_.prefix, place_.bin, data_};
    for (const auto& file : *files) {
        folders.push_back(file.path.parent_path());
        if (!file.theme.empty()) folders.push_back(file.theme);
    }
    if (auto ok = check_trust(folders, Command::Install, place_.prefix); !ok) {
        return refuse(ok.error().display());
    }
    folders.insert(folders.end(), written_.begin(), written_.end());
    if (auto ok = check_writable(folders, Command::Install, place_.prefix); !ok) {
        return refuse(ok.error().display());
    }

    std::vector<std::string> conflicts;
    const Record* record = record_ ? &*record_ : nullptr;
    if (const UniqueFd bin = open_path(place_.bin); exists_at(place_.link)) {
        // Replaced when it is what an install wrote, wherever it leads now.
        link_was_ = bin.get() < 0 ? std::nullopt : link_text_at(bin.get(), kBundleName);
        if (!link_was_ || !is_our_link(*link_was_, place_.link, record, place_)) {
            link_was_.reset();
            conflicts.push_back(place_.reached_link.string());
        }
    }
    std::vector<std::string> left;
    for (auto& file : *files) {
        const UniqueFd folder = open_path(file.path.parent_path());
        if (folder.get() < 0) {
            files_.push_back(std::move(file));  // made when written
            continue;
        }
        const Judged judged = judge_at(folder.get(), file.path.filename(), file.path, record,
                                       place_, file.entry, file.content);
        if (judged.whose == Whose::Missing || judged.whose == Whose::Ours) {
            files_.push_back(std::move(file));
        } else if (judged.whose == Whose::Bundle || judged.marked ||
                   (record && std::find(record->files.begin(), record->files.end(), file.path) !=
                                  record->files.end())) {
            // An entry bearing this bundle's mark was written by an install here, and then
            // changed: the user's now, with or without a record.
            left.push_back(left_note(file.reached, judged, true));
        } else {
            conflicts.push_back(file.reached.string());
        }
    }
    if (!conflicts.empty()) {
        std::string list;
        for (const auto& c : conflicts) list += (list.empty() ? "" : ", ") + c;
        const bool one = conflicts.size() == 1;
        return refuse(
            fmt::format("{} exist{} and {} not made by an install of Vesk here; move {} "
                        "aside first",
                        list, one ? "s" : "", one ? "was" : "were", one ? "it" : "them"));
    }
    for (const auto& note : left) say_.out(note);
    step_done("staged");
    return {};
}

void Install::clear_staging() {
    if (!stage_) return;
    remove_tree_at(stage_fd_.get(), kUnpackedName);
    remove_tree_at(stage_fd_.get(), std::string(kStagedName).c_str());
    clear_stage(lib_.get(), *stage_);
    stage_.reset();
    progress_.stage.reset();
}

// A signal from here on waits until the new bundle is in place or the exchange was given up:
// before the exchange it gives it up.
Step Install::exchange() {
    auto replaced = replace_at(lib_.get(), kBundleName, stage_fd_.get(), place_.lib / *stage_,
                               [] { return !signal_pending(); });
    clear_stage(lib_.get(), *stage_);
    stage_.reset();
    progress_.stage.reset();
    if (!replaced) {
        check_cut_off();
        say_.err(replaced.error().display() + ".");
        return Error::Other(fmt::format("the new bundle could not be put in place; {}", kNothing));
    }
    replaced_ = *replaced;
    progress_.placed = true;
    if (replaced_.unsettled) say_.out(*replaced_.unsettled + ".");
    if (replaced_.kept) say_.out(kept_note(place_.lib / *replaced_.kept));
    step_done("placed");
    return {};
}

// The record first: an install cut off from here on is still removed by an uninstall. It keeps
// every data folder an install wrote into, and the files there until they are gone; one the user
// changed keeps the digest of what was written, so that it stays theirs.
Step Install::write_record() {
    Record next;
    next.digested = true;
    if (record_) next.datas = record_->datas;
    std::erase(next.datas, data_);
    next.datas.push_back(data_);
    next.reached[data_] = data_reached_;
    next.files = {place_.link};
    next.reached[place_.link] = place_.reached_link;
    // The text in place stays Vesk's until the link is written anew.
    next.links[place_.link] = {place_.link_target.string()};
    if (link_was_ && *link_was_ != place_.link_target.string()) {
        next.links[place_.link].push_back(*link_was_);
    }
    for (const auto& file : files_) {
        next.files.push_back(file.path);
        next.digests[file.path] = digest_of(file.content);
        next.reached[file.path] = file.reached;
    }
    if (record_) {
        for (const auto& data : record_->datas) {
            if (!next.reached.contains(data)) next.reached[data] = reached_of(*record_, data);
        }
        // Kept while still there, at either end of the user's way to it, or while it cannot be
        // looked at; one that is now where a file is written (its folder moved and linked back)
        // is that file, recorded once.
        const auto written_now = [&](const fs::path& p) {
            return std::find(next.files.begin(), next.files.end(), p) != next.files.end();
        };
        for (const auto& old : record_->files) {
            const auto places = places_of(*record_, old);
            if (written_now(old) || std::any_of(places.begin(), places.end(), written_now)) {
                continue;
            }
            if (std::none_of(places.begin(), places.end(), exists_at) &&
                !out_of_reach(*record_, old)) {
                continue;
            }
            next.files.push_back(old);
            next.reached[old] = reached_of(*record_, old);
            if (const auto it = record_->digests.find(old); it != record_->digests.end()) {
                next.digests[old] = it->second;
            }
            if (const auto it = record_->links.find(old); it != record_->links.end()) {
                next.links[old] = it->second;
            }
        }
        next.folders = record_->folders;
    }
    for (const auto& m : made_) {
        if (std::find(next.folders.begin(), next.folders.end(), m) == next.folders.end()) {
            next.folders.push_back(m);
        }
    }
    // The folders still to be made on the way to each file written now, so that an uninstall
    // after a cut removes them too.
    std::vector<fs::path> writing = {place_.link};
    for (const auto& file : files_) writing.push_back(file.path);
    for (const auto& file : writing) {
        std::vector<fs::path> missing;
        for (fs::path folder = file.parent_path();
             folder.has_relative_path() && !exists_at(folder) &&
             std::find(next.folders.begin(), next.folders.end(), folder) == next.folders.end();
             folder = folder.parent_path()) {
            missing.push_back(folder);
        }
        next.folders.insert(next.folders.end(), missing.rbegin(), missing.rend());
    }
    // Until the desktop's files are written, one still as the install before wrote it keeps that
    // digest, so that a run cut off meanwhile still knows it as ours.
    Record first = next;
    if (record_) {
        for (const auto& file : files_) {
            const auto it = record_->digests.find(file.path);
            if (it != record_->digests.end() && exists_at(file.path)) {
                first.digests[file.path] = it->second;
            }
        }
    }
    if (auto ok = put_record(first); !ok) return ok;
    folders_ = next.folders;
    if (first.digests != next.digests) sealed_ = std::move(next);
    if (!made_.empty()) remove_made_note(lib_.get());
    step_done("recorded");
    return {};
}

Step Install::put_record(const Record& record) {
    const UniqueFd bundle = open_folder_at(lib_.get(), kBundleName);
    if (bundle.get() < 0)
        return Error::Other(fmt::format("{}: {}", place_.bundle.string(), std::strerror(errno)));
    if (auto ok = write_at(bundle.get(), kRecord, record_text(place_, record)); !ok) {
        return Error::Other(
            fmt::format("{}: {}", (place_.bundle / kRecord).string(), ok.error().display()));
    }
    return {};
}

// Once every file is written, the record holds what each is now.
Step Install::seal_record() {
    if (!sealed_) return {};
    return put_record(*sealed_);
}

Step Install::link_program() {
    std::vector<fs::path> unused;
    const UniqueFd bin = open_path(place_.bin, &unused);
    if (bin.get() < 0) {
        return Error::Other(fmt::format("{}: {}", place_.bin.string(), std::strerror(errno)));
    }
    // Written anew only where nothing is, or where the text found Vesk's is still there.
    const auto text = link_text_at(bin.get(), kBundleName);
    if (text == place_.link_target.string()) return {};
    if (text ? text != link_was_ : exists_at(place_.link)) {
        return Error::Other(fmt::format("{} was changed meanwhile, and was left as it is",
                                        place_.reached_link.string()));
    }
    if (auto ok = link_at(bin.get(), kBundleName, place_.link_target.string()); !ok) {
        return Error::Other(fmt::format("{}: {}", place_.link.string(), ok.error().display()));
    }
    return {};
}

Step Install::write_desktop_files() {
    std::vector<fs::path> unused;
    for (const auto& file : files_) {
        const UniqueFd folder = open_path(file.path.parent_path(), &unused);
        if (folder.get() < 0) {
            return Error::Other(
                fmt::format("{}: {}", file.path.parent_path().string(), std::strerror(errno)));
        }
        if (auto ok = write_at(folder.get(), file.path.filename(), file.content); !ok) {
            return Error::Other(fmt::format("{}: {}", file.path.string(), ok.error().display()));
        }
    }
    return {};
}

// What root installs is every user's to reach, also where an install of before made folders
// under a strict umask: each folder the record says an install made gets install -d's mode.
Step Install::open_made_folders() {
    if (::geteuid() != 0) return {};
    for (const auto& folder : folders_) {
        // Gone, or reached through a link now: then it is not where the install made it.
        const UniqueFd fd = open_path(folder);
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != 0 ||
            (st.st_mode & 07777) == 0755) {
            continue;
        }
        if (::fchmod(fd.get(), 0755) != 0) {
            return Error::Other(fmt::format("{}: {}", folder.string(), std::strerror(errno)));
        }
    }
    return {};
}

// The last step: once the caches are refreshed nothing is left to do, and a signal that arrived
// meanwhile changes nothing.
void Install::refresh_caches() {
    std::set<fs::path> themes;
    for (const auto& file : files_) {
        if (!file.theme.empty()) themes.insert(file.theme);
    }
    for (const auto& theme : themes) refresh_icon_cache(theme);
    say_.out(fmt::format("the bundle is {}, started by {}",
                         (place_.prefix / "lib" / kBundleName).string(),
                         place_.reached_link.string()));
    // Only what was written is named as this install's; what was left was said before.
    std::string written;
    if (std::any_of(files_.begin(), files_.end(), [](const auto& f) { return f.entry; })) {
        written =
            fmt::format("desktop entry {}", (data_reached_ / "applications" / kEntry).string());
    }
    if (std::any_of(files_.begin(), files_.end(), [](const auto& f) { return !f.entry; })) {
        written += fmt::format("{}icons in {}", written.empty() ? "" : ", ",
                               (data_reached_ / "icons/hicolor").string());
    }
    if (!written.empty()) say_.out(written);
    last_step_done("registered");
}

}  // namespace

int install_main(const fs::path& build, std::string_view prefix, std::string_view destdir) {
    return run_command("install", [&](const Say& say, Progress& progress) {
        return Install(build, say, progress).run(prefix, destdir);
    });
}

}  // namespace vesk::updater::bundle
