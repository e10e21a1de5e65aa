#include "support/core/bundle_stage.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "support/core/bundle_desktop.hpp"
#include "support/core/bundle_folders.hpp"
#include "support/core/bundle_lock.hpp"
#include "support/core/bundle_owner.hpp"
#include "support/core/bundle_rename.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

constexpr const char* kFreshId = "fresh-id";

// Nothing but what a share keeps of files deleted while open, which may also have gone since
// the folder was found not empty.
bool holds_only_hidden(int dir) {
    const auto names = names_in(dir);
    if (!names) return false;
    for (const auto& name : *names) {
        if (!is_share_hidden(name)) return false;
    }
    return true;
}

// `<prefix><random letters>.<name>`: a name that says what it stands for and whose it is.
std::string random_name(std::string_view prefix, std::string_view name) {
    unsigned char random[6];
    randombytes_buf(random, sizeof random);
    std::string out(prefix);
    for (const unsigned char c : random) out += fmt::format("{:02x}", c);
    out += '.';
    out += name;
    return out;
}

// The temporary name of folders being made or removed says which process is at work on them.
std::string making_prefix() {
    return fmt::format("{}{}-", kMakingPrefix, ::getpid());
}

std::vector<std::string> parts_of(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

// The deepest folder on the way to `parts` that exists, opened, and how many parts lead to it;
// errno says why the next part could not be opened.
std::pair<UniqueFd, std::size_t> deepest_existing(const std::vector<std::string>& parts) {
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t have = 0;
    for (; have < parts.size() && fd.get() >= 0; ++have) {
        UniqueFd next = open_folder_at(fd.get(), parts[have].c_str());
        if (next.get() < 0) break;
        fd = std::move(next);
    }
    const int err = errno;
    std::pair<UniqueFd, std::size_t> found{std::move(fd), have};
    errno = err;
    return found;
}

// What making the place leaves in a folder of it besides folders: the note of what was made and
// the lock's file. A note's write cut off is cleared first, if its writer is gone.
bool holds_only_making(int dir, bool any_folder, const std::string& only_folder = {}) {
    clear_dead_writes(dir, kMadeNote);
    const auto names = names_in(dir);
    if (!names) return false;
    for (const auto& name : *names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        if (S_ISDIR(st.st_mode)) {
            if (!any_folder && name != only_folder) return false;
            if (!any_folder) continue;
            const UniqueFd sub = open_folder_at(dir, name.c_str());
            if (sub.get() < 0 || !holds_only_making(sub.get(), true)) return false;
        } else if (!S_ISREG(st.st_mode) ||
                   (name != kMadeNote && name != lock_file_name(kBundleName))) {
            return false;
        }
    }
    return true;
}

// Deletes the folder `name` in `dir` and what making the place left in it, once it was found to
// hold nothing else.
void remove_making_at(int dir, const char* name) {
    {
        const UniqueFd fd = open_folder_at(dir, name);
        if (fd.get() < 0) return;
        const auto names = names_in(fd.get());
        if (!names) return;
        for (const auto& sub : *names) {
            struct stat st {};
            if (::fstatat(fd.get(), sub.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                remove_making_at(fd.get(), sub.c_str());
            } else {
                ::unlinkat(fd.get(), sub.c_str(), 0);
            }
        }
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

constexpr int kHiddenWaits = 40;
constexpr std::chrono::milliseconds kHiddenWait{25};

}  // namespace

std::optional<StageName> parse_stage_name(std::string_view entry) {
    StageName name;
    if (entry.starts_with(kUpdateStagePrefix)) {
        name.update = true;
        entry.remove_prefix(kUpdateStagePrefix.size());
    } else if (entry.starts_with(kInstallStagePrefix)) {
        entry.remove_prefix(kInstallStagePrefix.size());
    } else {
        return std::nullopt;
    }
    // The random letters never hold a dot.
    const auto dot = entry.find('.');
    if (dot != std::string_view::npos && dot > 0 && dot + 1 < entry.size()) {
        name.owner = std::string(entry.substr(dot + 1));
    }
    return name;
}

std::optional<std::string> make_stage(int parent_fd, std::string_view prefix, std::string_view name,
                                      mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string stage = random_name(prefix, name);
        if (::mkdirat(parent_fd, stage.c_str(), mode) == 0) return stage;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

bool write_fresh_id(int stage, const FolderId& id) {
    const std::string text = fmt::format("{} {}\n", static_cast<std::uint64_t>(id.dev),
                                         static_cast<std::uint64_t>(id.ino));
    UniqueFd fd(
        ::openat(stage, kFreshId, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.get() >= 0 && write_all(fd.get(), text.data(), text.size()) &&
           ::fsync(fd.get()) == 0 && fd.close() == 0 && ::fsync(stage) == 0;
}

FreshId read_fresh_id(int stage, FolderId& id) {
    UniqueFd fd(::openat(stage, kFreshId, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT ? FreshId::Missing : FreshId::Unreadable;
    char text[64] = {};
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    unsigned long long dev = 0, ino = 0;
    char end = 0;
    if (n <= 0 || std::sscanf(text, "%llu %llu%c", &dev, &ino, &end) != 3 || end != '\n') {
        return FreshId::Unreadable;
    }
    id = FolderId{static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    return FreshId::Read;
}

void clear_stage(int parent_fd, const std::string& stage) {
    const UniqueFd fd = open_folder_at(parent_fd, stage.c_str());
    if (fd.get() < 0) return;
    ::unlinkat(fd.get(), kArchiveName, 0);
    remove_tree_at(fd.get(), kUnpackedName);
    // While a bundle waits here, the note of which folder is which stays with it.
    const std::string staged(kStagedName);
    if (folder_id(fd.get(), staged.c_str()) && !clear_nothing_at(fd.get(), staged.c_str())) {
        // What a share keeps of a file still open (the running program) is nobody's: the rest
        // goes, and the folders holding it go with the next command once it is closed.
        const UniqueFd left = open_folder_at(fd.get(), staged.c_str());
        if (left.get() < 0 || holds_at(left.get(), nullptr) != Holds::Nothing) return;
    }
    ::unlinkat(fd.get(), kFreshId, 0);
    // The stage lock of earlier releases.
    ::unlinkat(fd.get(), "lock", 0);
    // A share that keeps a deleted file under a hidden name while it is open lets it go once the
    // last process holding it has closed it, and may learn of that close (ours, or that of a
    // process that was killed) a moment after it was made.
    for (int wait = 0; ::unlinkat(parent_fd, stage.c_str(), AT_REMOVEDIR) != 0 &&
                       errno == ENOTEMPTY && wait < kHiddenWaits && holds_only_hidden(fd.get());
         ++wait) {
        std::this_thread::sleep_for(kHiddenWait);
    }
}

std::pair<UniqueFd, PlaceLock> make_place(const fs::path& lib, std::vector<fs::path>& made) {
    const auto parts = parts_of(lib);
    auto [parent, have] = deepest_existing(parts);
    if (have == parts.size() || parent.get() < 0 || errno != ENOENT) {
        return lock_place(lib, &made);
    }
    const auto temp = make_stage(parent.get(), making_prefix(), parts[have], 0755);
    if (!temp) return {UniqueFd(), PlaceLock()};
    std::pair<UniqueFd, PlaceLock> placed;
    {
        const UniqueFd top = open_folder_at(parent.get(), temp->c_str());
        fs::path path = "/";
        for (std::size_t i = 0; i < have; ++i) path /= parts[i];
        std::vector<fs::path> chain;
        UniqueFd at(top.get() < 0 ? -1 : ::fcntl(top.get(), F_DUPFD_CLOEXEC, 0));
        bool ok = at.get() >= 0;
        for (std::size_t i = have; ok && i < parts.size(); ++i) {
            path /= parts[i];
            chain.push_back(path);
            // What root makes is for every user to reach, whatever its umask, as install -d
            // makes it.
            if (::geteuid() == 0 && ::fchmod(at.get(), 0755) != 0) ok = false;
            if (ok && i + 1 < parts.size()) {
                ok = ::mkdirat(at.get(), parts[i + 1].c_str(), 0755) == 0;
                at = ok ? open_folder_at(at.get(), parts[i + 1].c_str()) : UniqueFd();
                ok = at.get() >= 0;
            }
        }
        // The place's lock moves in with the folders: no other command takes them for what a
        // cut install left.
        if (ok) placed.second = PlaceLock::take(at.get(), kBundleName);
        ok = ok && placed.second.state() != PlaceLock::State::Busy &&
             write_made_note(at.get(), chain);
        if (ok && move_noreplace_at(parent.get(), temp->c_str(), parent.get(),
                                    parts[have].c_str()) == 0) {
            sync_folder(parent.get());
            made.insert(made.end(), chain.begin(), chain.end());
            placed.first = std::move(at);
            return placed;
        }
    }
    const int err = errno;
    placed.second.remove();
    remove_making_at(parent.get(), temp->c_str());
    // Made by another command meanwhile: used as it is, and not counted as ours.
    if (err == EEXIST) return lock_place(lib, &made);
    errno = err;
    return {UniqueFd(), PlaceLock()};
}

void unmake_place(const fs::path& lib, const std::vector<fs::path>& made) {
    const auto is_made = [&](const fs::path& p) {
        return std::find(made.begin(), made.end(), p) != made.end();
    };
    const UniqueFd lib_fd = open_path(lib);
    if (lib_fd.get() < 0) return;
    if (!is_made(lib) || !holds_only_making(lib_fd.get(), false)) {
        remove_made_note(lib_fd.get());
        return;
    }
    // The outermost made folder that holds nothing but the way to `lib`.
    fs::path top = lib;
    while (is_made(top.parent_path()) && top.parent_path() != top) {
        const UniqueFd up = open_path(top.parent_path());
        if (up.get() < 0 || !holds_only_making(up.get(), false, top.filename())) break;
        top = top.parent_path();
    }
    const UniqueFd parent = open_path(top.parent_path());
    if (parent.get() < 0) return;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = random_name(making_prefix(), top.filename().string());
        if (move_noreplace_at(parent.get(), top.filename().c_str(), parent.get(), temp.c_str()) ==
            0) {
            remove_making_at(parent.get(), temp.c_str());
            return;
        }
        if (errno != EEXIST) break;
    }
    remove_made_note(lib_fd.get());
}

std::vector<std::string> clear_unmade(const fs::path& lib) {
    std::vector<std::string> notes;
    const auto parts = parts_of(lib);
    const auto [parent, have] = deepest_existing(parts);
    if (parent.get() < 0 || have == parts.size()) return notes;
    const auto names = names_in(parent.get());
    if (!names) return notes;
    fs::path at = "/";
    for (std::size_t i = 0; i < have; ++i) at /= parts[i];
    for (const auto& name : *names) {
        if (!name.starts_with(kMakingPrefix)) continue;
        const auto dot = name.find('.', kMakingPrefix.size());
        if (dot == std::string::npos || name.substr(dot + 1) != parts[have]) continue;
        // One still being made or removed by a command that runs is its own.
        errno = 0;
        const long pid = std::strtol(name.c_str() + kMakingPrefix.size(), nullptr, 10);
        if (errno != 0 || pid <= 0 || pid > INT_MAX || ::kill(static_cast<pid_t>(pid), 0) == 0 ||
            errno != ESRCH) {
            continue;
        }
        const UniqueFd fd = open_folder_at(parent.get(), name.c_str());
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        if (!holds_only_making(fd.get(), true)) {
            notes.push_back(fmt::format(
                "An install or uninstall that was cut off left {}, which holds files that are "
                "not Vesk's; it was left as it is.",
                (at / name).string()));
            continue;
        }
        remove_making_at(parent.get(), name.c_str());
        notes.push_back(fmt::format(
            "The folders an install or uninstall that was cut off left at {} were removed.",
            (at / name).string()));
    }
    return notes;
}

void crash_point(std::string_view step) {
    static const std::string at = [] {
        const char* value = std::getenv("VESK_TEST_CRASH_AT");
        return std::string(value ? value : "");
    }();
    if (at.empty() || step != at) return;
    static const int signal = [] {
        const char* value = std::getenv("VESK_TEST_CRASH_SIGNAL");
        const std::string_view name = value ? value : "";
        return name == "INT"    ? SIGINT
               : name == "TERM" ? SIGTERM
               : name == "HUP"  ? SIGHUP
               : name == "STOP" ? SIGSTOP
                                : 0;
    }();
    if (signal == 0 || signal == SIGSTOP) {
        ::kill(::getpid(), signal == 0 ? SIGKILL : SIGSTOP);
        return;
    }
    ::kill(0, signal);
    // Taken before the step ends, as a terminal's signal is by the time the next step begins.
    for (int wait = 0; wait < 1000; ++wait) {
        sigset_t pending;
        if (::sigpending(&pending) != 0 || !::sigismember(&pending, signal)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace vesk::updater::bundle
