#include "support/core/bundle_uninstall.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_command.hpp"
#include "support/core/bundle_desktop.hpp"
#include "support/core/bundle_folders.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_lock.hpp"
#include "support/core/bundle_owner.hpp"
#include "support/core/bundle_place.hpp"
#include "support/core/bundle_recover.hpp"
#include "support/core/bundle_rename.hpp"
#include "support/core/bundle_stage.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

using Step = Result<void>;
using Failed = std::vector<std::pair<fs::path, std::string>>;

std::string first_of(const std::vector<fs::path>& paths);

class Uninstall {
  public:
    explicit Uninstall(const Say& say) : say_(say) {}

    int run(std::string_view prefix, std::string_view destdir) {
        if (auto ok = check_place(prefix, destdir); !ok) return refused(ok.error());
        for (const auto step : {&Uninstall::lock_and_recover, &Uninstall::open_bundle,
                                &Uninstall::read_what_was_made, &Uninstall::check_folders}) {
            if (auto ok = (this->*step)(); !ok) return refused(ok.error());
            if (done_) return 0;
        }
        unregister();
        if (!empty_bundle()) return not_removed(failed_);
        if (!unchecked_.empty()) return not_reached();
        return unrecord();
    }

  private:
    static constexpr const char* kNothing = "nothing was removed";
    static Error refuse(const std::string& why) {
        return Error::Other(fmt::format("{}; {}", why, kNothing));
    }
    int refused(const Error& e) const {
        say_.err(e.display());
        return 1;
    }

    Step check_place(std::string_view prefix, std::string_view destdir);
    Step lock_and_recover();
    Step open_bundle();
    Step read_what_was_made();
    Step check_folders();
    void unregister();
    bool empty_bundle();
    int unrecord();
    int not_removed(const Failed& failed) const;
    int not_reached() const;
    void remove_made_folders(bool holding);
    // `recorded` is set when it is the install's record.
    Record what_was_made(int bundle_fd, bool* recorded = nullptr) const;
    std::vector<fs::path> written(const std::vector<std::string>& owned, const Record& what) const;

    const Say& say_;
    Place place_;
    UniqueFd lib_;
    PlaceLock lock_;
    UniqueFd bundle_;
    std::vector<std::string> owned_;
    Record what_;
    bool recorded_ = false;
    std::vector<fs::path> made_;       // by an install killed before its record
    std::vector<fs::path> unchecked_;  // recorded where the data folder is not there
    Failed failed_;
    std::vector<std::string> left_;     // the user's files, left where they are
    std::vector<fs::path> links_left_;  // where the program's link was, someone else's now
    bool done_ = false;
};

Step Uninstall::check_place(std::string_view prefix, std::string_view destdir) {
    auto given = place_given(prefix, destdir);
    if (!given) return refuse(given.error().display());
    place_ = *given;
    // The data folders the record names, not this environment's: `sudo -E` brings a user's.
    const UniqueFd bundle = open_path(place_.bundle);
    const std::optional<Record> what =
        bundle.get() < 0 ? std::nullopt : std::optional(what_was_made(bundle.get()));
    std::vector<fs::path> folders = {place_.prefix, place_.lib, place_.bundle, place_.bin};
    for (const auto& data :
         what ? what->datas : std::vector<fs::path>{desktop_data_dir(place_.prefix)}) {
        folders.push_back(resolve_existing(data));
    }
    if (auto ok = check_trust(folders, Command::Uninstall, place_.prefix); !ok) {
        return refuse(ok.error().display());
    }
    // What a user may not write is named now, all of it, before the lock's file is made; it is
    // looked at again once the place is this command's alone.
    if (!what) return {};
    auto owned = owned_files_at(bundle.get());
    folders = written(owned ? *owned : std::vector<std::string>(), *what);
    if (auto ok = check_writable(folders, Command::Uninstall, place_.prefix); !ok) {
        return refuse(ok.error().display());
    }
    return {};
}

// Every folder the uninstall deletes in: the bundle's own, the place's (its lock, the bundle
// itself), and each folder where a file it recorded still is.
std::vector<fs::path> Uninstall::written(const std::vector<std::string>& owned,
                                         const Record& what) const {
    std::vector<fs::path> folders = bundle_folders(place_.bundle, owned);
    folders.push_back(place_.lib);
    for (const auto& file : what.files) {
        for (const auto& at : places_of(what, file)) {
            if (exists_at(at)) folders.push_back(at.parent_path());
        }
    }
    return folders;
}

Step Uninstall::lock_and_recover() {
    for (const auto& note : clear_unmade(place_.lib)) say_.out(note);
    auto [lib, lock] = lock_place(place_.lib, nullptr);
    if (lib.get() < 0) {
        return refuse(fmt::format("Vesk is not installed in {}", place_.prefix.string()));
    }
    lib_ = std::move(lib);
    lock_ = std::move(lock);
    if (auto ok = recover_locked(place_, lib_.get(), lock_, kNothing, say_); !ok) return ok;
    made_ = read_made_note(lib_.get(), place_.lib);
    for (const auto& stage : stages_left(place_.bundle)) {
        const UniqueFd fd = open_folder_at(lib_.get(), stage.filename().c_str());
        if (fd.get() >= 0 && holds_at(fd.get(), nullptr) == Holds::Nothing) continue;
        return refuse(fmt::format(
            "{} holds an install or update of Vesk that is still running or could not be "
            "finished; once it has ended, or once you have moved out of it what you need and "
            "removed it, run make uninstall again",
            stage.string()));
    }
    check_cut_off();
    return {};
}

Step Uninstall::open_bundle() {
    bundle_ = open_folder_at(lib_.get(), kBundleName);
    if (bundle_.get() < 0) {
        if (errno != ENOENT) return Error::Other(not_a_bundle(place_.bundle).display());
        if (!made_.empty()) {
            lock_.remove();
            lib_ = UniqueFd();
            unmake_place(place_.lib, made_);
            return Error::Other(fmt::format(
                "Vesk is not installed in {}; the folders an install cut off before it was done "
                "made on the way were removed where empty",
                place_.prefix.string()));
        }
        return refuse(fmt::format("Vesk is not installed in {}", place_.prefix.string()));
    }
    auto files = owned_files_at(bundle_.get());
    if (files) {
        owned_ = *files;
        return {};
    }
    // What an uninstall cut off at its very end left: nothing of anyone's.
    if (holds_at(bundle_.get(), nullptr) == Holds::Nothing) {
        bundle_ = UniqueFd();
        clear_nothing_at(lib_.get(), kBundleName);
        lock_.remove();
        unmake_place(place_.lib, made_);
        say_.out(fmt::format("removed Vesk from {}", place_.prefix.string()));
        done_ = true;
        return {};
    }
    return refuse(
        fmt::format("{} holds files that are not an install of Vesk", place_.bundle.string()));
}

// Without a record, what an install here would have made, where it is still Vesk's.
Record Uninstall::what_was_made(int bundle_fd, bool* recorded) const {
    auto record = read_record(bundle_fd, place_);
    if (recorded) *recorded = record.has_value();
    if (record) return *record;
    Record what;
    const fs::path data = desktop_data_dir(place_.prefix);
    const fs::path reached = desktop_data_reached(place_.prefix);
    const fs::path entry = resolve_existing(data / "applications") / kEntry;
    what.datas = {data};
    what.files = {place_.link, entry};
    what.reached = {{data, reached},
                    {place_.link, place_.reached_link},
                    {entry, reached / "applications" / kEntry}};
    return what;
}

Step Uninstall::read_what_was_made() {
    what_ = what_was_made(bundle_.get(), &recorded_);
    for (const auto& folder : made_) {
        if (std::find(what_.folders.begin(), what_.folders.end(), folder) == what_.folders.end()) {
            what_.folders.push_back(folder);
        }
    }
    return {};
}

// Every folder the record names is found as PREFIX is and checked, before anything is deleted.
Step Uninstall::check_folders() {
    std::vector<fs::path> folders = {place_.prefix};
    for (const auto& data : what_.datas) folders.push_back(resolve_existing(data));
    for (const auto& file : what_.files) {
        for (const auto& at : places_of(what_, file)) folders.push_back(at.parent_path());
    }
    folders.push_back(place_.bin);
    if (auto ok = check_trust(folders, Command::Uninstall, place_.prefix); !ok) {
        return refuse(ok.error().display());
    }
    if (auto ok = check_writable(written(owned_, what_), Command::Uninstall, place_.prefix); !ok) {
        return refuse(ok.error().display());
    }
    return {};
}

// The link and the desktop's files, where they are still what the install wrote, at either end
// of the user's way to each; the user's stay, and are said, as do the icons that another
// install's entry in the same data folder names.
void Uninstall::unregister() {
    std::set<fs::path> themes;
    std::map<std::string, std::string> shipped;  // icons by their path below share/icons
    for (const auto& rel : owned_) {
        if (!rel.starts_with("share/icons/")) continue;
        if (auto text = read_at(bundle_.get(), rel, kMaxOwnFile * 16)) {
            shipped[rel.substr(std::string("share/icons/").size())] = *text;
        }
    }
    const auto entry_text = entry_written(bundle_.get(), place_);
    const Record* record = recorded_ ? &what_ : nullptr;
    // The icons folders of data folders whose entry is another install's that names our icon.
    std::map<fs::path, std::pair<fs::path, std::string>> shared;
    for (const auto& data : what_.datas) {
        const fs::path reached = reached_of(what_, data);
        const fs::path apps = resolve_existing(reached / "applications");
        const UniqueFd folder = open_path(apps);
        if (folder.get() < 0) continue;
        const Judged judged =
            judge_at(folder.get(), kEntry, apps / kEntry, nullptr, place_, true, std::nullopt);
        if (judged.whose == Whose::Bundle && judged.icon == kBundleName) {
            shared[resolve_existing(reached / "icons")] = {reached / "icons", judged.bundle};
        }
    }
    std::set<fs::path> shared_said;
    const auto remove_at = [&](int folder, const std::string& name, const fs::path& shown) {
        if (::unlinkat(folder, name.c_str(), 0) != 0) {
            if (errno != ENOENT) failed_.emplace_back(shown, std::strerror(errno));
            return false;
        }
        return true;
    };
    for (const auto& path : what_.files) {
        const fs::path reached = reached_of(what_, path);
        if (path.filename() == "vesk") {
            std::vector<fs::path> links = {place_.link};
            for (const auto& at : places_of(what_, path)) {
                if (std::find(links.begin(), links.end(), at) == links.end()) links.push_back(at);
            }
            // Vesk's by its text, wherever it leads now; anything else there is named.
            for (const auto& at : links) {
                const UniqueFd bin = open_path(at.parent_path());
                if (bin.get() < 0) continue;
                clear_dead_writes(bin.get(), at.filename());
                const fs::path shown = at == place_.link ? place_.reached_link : at;
                const auto text = link_text_at(bin.get(), at.filename());
                if (text && is_our_link(*text, at, record, place_)) {
                    remove_at(bin.get(), at.filename(), shown);
                } else if (exists_at(at) && std::find(links_left_.begin(), links_left_.end(),
                                                      shown) == links_left_.end()) {
                    links_left_.push_back(shown);
                }
            }
            continue;
        }
        // Only the names an install writes; each reached where its folder now leads.
        if (path.stem() != kBundleName) continue;
        const bool entry = path.filename() == kEntry;
        std::optional<std::string> written = entry ? entry_text : std::nullopt;
        std::string icon;  // below share/icons
        for (const auto& [rel, text] : shipped) {
            if (path.string().ends_with("/" + rel)) {
                written = text;
                icon = rel;
            }
        }
        if (out_of_reach(what_, path)) {
            unchecked_.push_back(reached);
            continue;
        }
        const auto places = places_of(what_, path);
        for (const auto& at : places) {
            const UniqueFd folder = open_path(at.parent_path());
            if (folder.get() < 0) continue;
            // What a write cut off left beside it goes whoever the file is.
            clear_dead_writes(folder.get(), path.filename());
            const fs::path shown = at == places.back() ? reached : at;
            const Judged judged =
                judge_at(folder.get(), path.filename(), path, record, place_, entry, written);
            if (judged.whose == Whose::Missing) continue;
            if (judged.whose != Whose::Ours) {
                left_.push_back(left_note(shown, judged, false));
                continue;
            }
            if (const auto it =
                    std::find_if(shared.begin(), shared.end(),
                                 [&](const auto& s) { return inside(at, s.first).has_value(); });
                !entry && it != shared.end()) {
                if (shared_said.insert(it->first).second) {
                    left_.push_back(fmt::format(
                        "Vesk's icons in {} were left: the desktop entry there of the install of "
                        "Vesk at {} names them",
                        it->second.first.string(), it->second.second));
                }
                continue;
            }
            // The theme folder whose cache lists it, where it was.
            if (const std::string s = at.string();
                remove_at(folder.get(), path.filename(), shown) && !icon.empty() &&
                s.ends_with("/" + icon)) {
                themes.insert(resolve_existing(s.substr(0, s.size() - icon.size()) +
                                               icon.substr(0, icon.find('/'))));
            }
        }
    }
    for (const auto& theme : themes) refresh_icon_cache(theme);
    step_done("unregistered");
}

// The bundle's own files, then the folders they leave empty; anything else stays. The record
// and the marker stay until everything else is gone, so that an uninstall that stopped (no
// rights, a signal) is finished by running it again.
bool Uninstall::empty_bundle() {
    std::set<std::string> folders;
    for (const auto& rel : owned_) {
        if (rel == kRecord || rel == kMarkerName) continue;
        remove_file_at(bundle_.get(), place_.bundle / rel, rel, failed_);
        // Every folder on the way, since a run cut off may have emptied and removed some of them.
        for (auto slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            folders.insert(rel.substr(0, slash));
        }
    }
    std::vector<std::string> deepest(folders.begin(), folders.end());
    std::sort(deepest.begin(), deepest.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const auto& folder : deepest) remove_empty_at(bundle_.get(), folder);
    remove_made_folders(false);
    if (!failed_.empty()) return false;
    step_done("emptied");
    return true;
}

// Only the folders an install made on the way to what it put there, and while empty; with
// `holding`, those holding the bundle once it is gone. Like files, each is looked for at both
// ends: where it was made, and where the user's way to it leads now (a data folder moved and
// linked back).
void Uninstall::remove_made_folders(bool holding) {
    std::vector<fs::path> folders;
    const auto add = [&](const fs::path& folder) {
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
            folders.push_back(folder);
        }
    };
    for (const auto& folder : what_.folders) {
        if (inside(place_.bundle, folder).has_value() != holding) continue;
        const auto below = [&](const fs::path& p) { return inside(p, folder).has_value(); };
        const bool on_the_way =
            holding || std::any_of(what_.files.begin(), what_.files.end(), below) ||
            std::any_of(what_.datas.begin(), what_.datas.end(), [&](const auto& d) {
                return d == folder || below(d) || inside(folder, d);
            });
        if (!on_the_way) continue;
        add(folder);
        add(resolve_existing(folder.parent_path()) / folder.filename());
        for (const auto& data : what_.datas) {
            if (const auto rel = inside(folder, data)) {
                const fs::path reached = reached_of(what_, data) / *rel;
                add(resolve_existing(reached.parent_path()) / reached.filename());
            }
        }
    }
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().size() > b.string().size();
    });
    for (const auto& folder : folders) remove_empty(folder);
}

// The last of the install: the record, then the bundle moves aside with what the user added to
// it, and only then goes its marker, so that a run cut off anywhere in this still finds a bundle
// of Vesk's (or its marker in what was moved aside, which every command finishes). The folders an
// install made on the way to the bundle go with it when nothing is left there; their note is
// written first, since the record that names them goes before them, and an install that comes
// after a cut keeps them in its record as the one before did. A signal now waits until all of
// that is done.
int Uninstall::unrecord() {
    Owned record;
    record.files.insert(kRecord);
    clear_dead_writes(bundle_.get(), kRecord);
    const bool users = holds_at(bundle_.get(), &record) == Holds::Users;
    std::vector<fs::path> holding = made_;
    for (const auto& folder : what_.folders) {
        if (inside(place_.bundle, folder) &&
            std::find(holding.begin(), holding.end(), folder) == holding.end()) {
            holding.push_back(folder);
        }
    }
    if (holding.size() > made_.size()) (void)write_made_note(lib_.get(), holding);
    Failed last;
    remove_file_at(bundle_.get(), place_.bundle / kRecord, kRecord, last);
    crash_point("unrecorded");
    if (!last.empty()) return not_removed(last);
    bundle_ = UniqueFd();
    std::optional<fs::path> kept;
    for (int n = 1; users && n <= 100 && !kept; ++n) {
        const std::string name = n == 1 ? fmt::format("{}.kept", kBundleName)
                                        : fmt::format("{}.kept-{}", kBundleName, n);
        if (move_noreplace_at(lib_.get(), kBundleName, lib_.get(), name.c_str()) == 0) {
            kept = place_.lib / name;
            // What the user added keeps the folders holding it: the note goes before the marker.
            remove_made_note(lib_.get());
            const UniqueFd moved = open_folder_at(lib_.get(), name.c_str());
            remove_file_at(moved.get(), *kept / kMarkerName, std::string(kMarkerName), last);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (!kept) {
        const UniqueFd bundle = open_folder_at(lib_.get(), kBundleName);
        remove_file_at(bundle.get(), place_.bundle / kMarkerName, std::string(kMarkerName), last);
        if (!last.empty()) return not_removed(last);
        if (!users) clear_nothing_at(lib_.get(), kBundleName);
    }
    lock_.remove();
    unmake_place(place_.lib, holding);
    std::string said = fmt::format("removed Vesk from {}", place_.prefix.string());
    // What is where the program's link was is not the link an install wrote: not said removed.
    if (links_left_.size() == 1) {
        said = fmt::format(
            "uninstalled Vesk from {}, all but {}: it is not the link an install of Vesk wrote "
            "there, so it was left as it is",
            place_.prefix.string(), links_left_.front().string());
    } else if (!links_left_.empty()) {
        said = fmt::format(
            "uninstalled Vesk from {}, all but {}: they are not the links an install of Vesk "
            "wrote there, so they were left as they are",
            place_.prefix.string(), first_of(links_left_));
    }
    if (kept) {
        said += fmt::format("; the files you added to it were moved to {}", kept->string());
    } else if (users) {
        said += fmt::format("; {} keeps the files you added to it", place_.bundle.string());
    }
    say_.out(said);
    for (const auto& note : left_) say_.out(note);
    return 0;
}

// The first three of `paths`, then how many more there are.
std::string first_of(const std::vector<fs::path>& paths) {
    std::string shown;
    for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
        shown += (shown.empty() ? "" : ", ") + paths[i].string();
    }
    if (paths.size() > 3) shown += fmt::format(" and {} more", paths.size() - 3);
    return shown;
}

// Files recorded in a data folder that is not there are neither removed nor forgotten: the record
// stays until they can be looked at.
int Uninstall::not_reached() const {
    say_.err(fmt::format(
        "Vesk was not removed from {} wholly: the folders of {} are not there (a disk that is "
        "not mounted?), so they were not looked at; once they are back, run make uninstall "
        "again to finish (if they are gone for good, make the data folder again, empty, and "
        "run it again)",
        place_.prefix.string(), first_of(unchecked_)));
    return 1;
}

// What could not be deleted, and what lets the next run finish: where the folders holding it are
// someone else's, the same command that a refusal gives.
int Uninstall::not_removed(const Failed& failed) const {
    std::set<std::string> reasons;
    std::vector<fs::path> files, folders;
    for (const auto& f : failed) {
        reasons.insert(f.second);
        files.push_back(f.first);
        folders.push_back(f.first.parent_path());
    }
    std::string why;
    for (const auto& r : reasons) why += (why.empty() ? "" : "; ") + r;
    const auto blocked = check_writable(folders, Command::Uninstall, place_.prefix);
    const std::string finish = blocked ? std::string(
                                             "once that is mended, run make uninstall "
                                             "again to finish")
                                       : blocked.error().display();
    say_.err(
        fmt::format("Vesk was not removed from {}: {} of its files could not be deleted ({}): "
                    "{}; {}",
                    place_.prefix.string(), failed.size(), why, first_of(files), finish));
    return 1;
}

}  // namespace

int uninstall_main(std::string_view prefix, std::string_view destdir) {
    return run_command("uninstall", [&](const Say& say, Progress&) {
        return Uninstall(say).run(prefix, destdir);
    });
}

}  // namespace vesk::updater::bundle
