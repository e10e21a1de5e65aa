#include "support/core/bundle_install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_exchange.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_lock.hpp"
#include "support/core/bundle_owner.hpp"
#include "support/core/bundle_place.hpp"
#include "support/core/bundle_recover.hpp"
#include "support/core/bundle_rename.hpp"
#include "support/core/bundle_stage.hpp"

extern char** environ;

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

constexpr const char* kBundleName = "vesk";
constexpr const char* kRecord = ".vesk-install";
constexpr const char* kEntry = "vesk.desktop";
constexpr std::string_view kOwnerKey = "X-Vesk-Bundle";
// What a desktop entry or an icon may weigh before it is not one of ours.
constexpr std::size_t kMaxOwnFile = 1 << 20;

// ---- signals ---------------------------------------------------------------------------------

volatile sig_atomic_t g_pending = 0;

void on_signal(int signum) {
    if (g_pending == 0) g_pending = signum;
}

// A signal that stops the command, as Ctrl-C does.
struct CutOff {
    int signum;
};

// Only noted when it arrives: the command acts on it after the step it arrived in, so that no
// step is broken off halfway. One ignored when the process started (nohup, a background job)
// stays ignored, also for the programs it runs.
void catch_signals() {
    for (const int signum : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(signum, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = on_signal;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signum, &action, nullptr);
    }
}

void check_cut_off() {
    if (g_pending != 0) throw CutOff{g_pending};
}

// The end of a step: the test hook's cut, then a signal that arrived meanwhile.
void step_done(std::string_view step) {
    crash_point(step);
    check_cut_off();
}

[[noreturn]] void end_by(int signum) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::signal(signum, SIG_DFL);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signum);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signum);
    ::_exit(128 + signum);
}

std::string signal_name(int signum) {
    const char* abbrev = ::sigabbrev_np(signum);
    return fmt::format("SIG{}", abbrev ? abbrev : std::to_string(signum));
}

// A lock refused by the file system (NFS without its lock service, or one that wants the file
// open for writing), as opposed to a lock file that could not be opened at all.
bool refuses_locks(int err) {
    return err == ENOLCK || err == EBADF || err == EOPNOTSUPP || err == ENOSYS;
}

// ---- what is said ----------------------------------------------------------------------------

struct Say {
    const char* command;
    void out(const std::string& line) const { std::printf("%s: %s\n", command, line.c_str()); }
    void err(const std::string& line) const {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: %s\n", command, line.c_str());
    }
};

// ---- PREFIX ----------------------------------------------------------------------------------

// The parts of `text` between the separators.
std::vector<std::string> split_on(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// What a desktop entry's Exec line (%, the field codes) or cmake (\ escapes, ; lists, $ and "
// in its strings) cannot carry in a path, and line breaks and other control characters.
std::optional<std::string> uncarried(std::string_view text) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return fmt::format("the control character {:#04x}", u);
        if (std::string_view("%\\;\"$`").find(c) != std::string_view::npos) {
            return fmt::format("'{}'", c);
        }
    }
    if (!is_utf8(text)) return std::string("bytes that are not UTF-8");
    return std::nullopt;
}

// The real path of `path`: links resolved in the part that exists, the rest as written.
fs::path resolve_existing(const fs::path& path) {
    fs::path existing = path;
    std::vector<fs::path> rest;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0 && existing.has_relative_path()) {
        rest.push_back(existing.filename());
        existing = existing.parent_path();
    }
    char* real = ::realpath(existing.c_str(), nullptr);
    fs::path resolved = real ? fs::path(real) : existing;
    std::free(real);
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) resolved /= *it;
    return resolved.lexically_normal();
}

// ---- folders, reached through descriptors -----------------------------------------------------

// The folder at the absolute path, each part opened below the one before without following a
// link; with `made`, missing folders are made and noted there.
UniqueFd open_path(const fs::path& path, std::vector<fs::path>* made = nullptr) {
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path at = "/";
    for (const auto& part : path.relative_path()) {
        if (part.empty()) continue;
        at /= part;
        UniqueFd next = open_folder_at(fd.get(), part.c_str());
        if (next.get() < 0 && errno == ENOENT && made) {
            // Made by another command meanwhile: used as it is, and not counted as ours.
            if (::mkdirat(fd.get(), part.c_str(), 0755) == 0) {
                made->push_back(at);
            } else if (errno != EEXIST) {
                return UniqueFd();
            }
            next = open_folder_at(fd.get(), part.c_str());
        }
        if (next.get() < 0) return next;
        fd = std::move(next);
    }
    return fd;
}

// The folder holding the bundle, opened, with the place's lock taken in it. An uninstall ending
// meanwhile removes that folder once it is empty, even one just made here, and the lock's file
// cannot be made in a folder that is gone: the path is then opened (with `made`, made) again.
std::pair<UniqueFd, PlaceLock> lock_place(const fs::path& lib, std::vector<fs::path>* made) {
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd = open_path(lib, made);
        if (fd.get() < 0 && errno == ENOENT && made && attempt < 8) continue;
        if (fd.get() < 0) return {std::move(fd), PlaceLock()};
        PlaceLock lock = PlaceLock::take(fd.get(), kBundleName);
        if (lock.state() == PlaceLock::State::Refused && lock.error() == ENOENT && attempt < 8) {
            continue;
        }
        return {std::move(fd), std::move(lock)};
    }
}

// `path` below `folder` as relative text; nullopt otherwise.
std::optional<std::string> inside(const fs::path& path, const fs::path& folder) {
    if (!path.is_absolute() || !folder.is_absolute()) return std::nullopt;
    const std::string p = path.lexically_normal().string();
    std::string base = folder.lexically_normal().string();
    if (p != path.string() || base != folder.string()) return std::nullopt;
    if (base.back() != '/') base += '/';
    if (!p.starts_with(base) || p.size() == base.size()) return std::nullopt;
    return p.substr(base.size());
}

// Reads a regular file below `dir` (`rel` reached without following links), up to `max`.
std::optional<std::string> read_at(int dir, const std::string& rel, std::size_t max) {
    const auto parts = split(rel);
    UniqueFd folder(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folder = open_folder_at(folder.get(), parts[i].c_str());
        if (folder.get() < 0) return std::nullopt;
    }
    return read_regular_at(folder.get(), parts.back().c_str(), max);
}

std::string temporary_prefix(const std::string& name) {
    return fmt::format(".{}.vesk-new-", name);
}

// Deletes the temporary files of `name` in `dir` (see write_at) whose writer is no longer running:
// a command killed while it wrote left them, and they are nobody's.
void clear_dead_writes(int dir, const std::string& name) {
    const auto names = names_in(dir);
    if (!names) return;
    const std::string prefix = temporary_prefix(name);
    for (const auto& entry : *names) {
        if (!entry.starts_with(prefix)) continue;
        const std::string rest = entry.substr(prefix.size());
        const auto dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() ||
            rest.find_first_not_of("0123456789-") != std::string::npos ||
            rest.find('-', dash + 1) != std::string::npos) {
            continue;
        }
        errno = 0;
        const long pid = std::strtol(rest.c_str(), nullptr, 10);
        if (errno != 0 || pid <= 0 || pid > INT_MAX) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            ::unlinkat(dir, entry.c_str(), 0);
        }
    }
}

// Writes `name` in `dir` through a new temporary file beside it, so that a reader sees the old
// file or the new one, and a link or file planted at the temporary name is never written through.
// What a writer killed before left beside it goes first.
Result<void> write_at(int dir, const std::string& name, std::string_view content) {
    clear_dead_writes(dir, name);
    std::string tmp;
    UniqueFd fd;
    for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
        tmp = fmt::format("{}{}-{}", temporary_prefix(name), ::getpid(), attempt);
        fd = UniqueFd(
            ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno != EEXIST) return Error::from_errno(errno);
    }
    if (fd.get() < 0) return Error::from_errno(EEXIST);
    if (!write_all(fd.get(), content.data(), content.size()) || ::fchmod(fd.get(), 0644) != 0 ||
        ::fsync(fd.get()) != 0 || fd.close() != 0 ||
        ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir, tmp.c_str(), 0);
        return Error::from_errno(err);
    }
    return {};
}

struct Stat {
    bool exists = false;
    struct stat st {};
};
Stat lstat_of(const fs::path& path) {
    Stat s;
    s.exists = ::lstat(path.c_str(), &s.st) == 0;
    return s;
}

// ---- where the desktop looks -----------------------------------------------------------------

std::string home() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

bool xdg_data_home_set() {
    const char* value = std::getenv("XDG_DATA_HOME");
    return value && *value == '/';
}

fs::path data_home() {
    if (xdg_data_home_set()) return resolve_existing(std::getenv("XDG_DATA_HOME"));
    return resolve_existing(fs::path(home()) / ".local/share");
}

std::vector<fs::path> data_dirs() {
    std::vector<fs::path> dirs;
    const char* value = std::getenv("XDG_DATA_DIRS");
    for (const auto& part : split_on(value ? value : "", ':')) {
        if (!part.empty() && part.front() == '/') dirs.push_back(resolve_existing(part));
    }
    if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
    return dirs;
}

// PREFIX/share where the desktop already looks; else /usr/local/share for a system install and
// the user's own data folder for anyone else.
fs::path desktop_data_dir(const fs::path& prefix) {
    const fs::path share = prefix / "share";
    if (share == data_home()) return share;
    for (const auto& dir : data_dirs()) {
        if (share == dir) return share;
    }
    if (::geteuid() == 0 && !xdg_data_home_set()) return "/usr/local/share";
    return data_home();
}

// ---- trust -----------------------------------------------------------------------------------

std::string user_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : fmt::format("user {}", uid);
}

// Run by root, or where a folder on the way is someone else's, every folder the command works in
// must be writable by nobody but this user or root: else another user could swap what it is
// about to change for a link to anything.
Result<void> check_trust(const std::vector<fs::path>& folders, std::string_view nothing) {
    const uid_t me = ::geteuid();
    std::vector<std::pair<fs::path, struct stat>> found;
    bool strict = me == 0;
    for (const auto& folder : folders) {
        fs::path at = folder;
        Stat s = lstat_of(at);
        while (!s.exists && at.has_relative_path()) {
            at = at.parent_path();
            s = lstat_of(at);
        }
        if (!s.exists) continue;
        if (s.st.st_uid != me) strict = true;
        found.emplace_back(at, s.st);
    }
    if (!strict) return {};
    // The folders above them too: whoever may rename one could put a tree of their own in its
    // place. A sticky folder (/tmp) lets others add names but not move those of root's or ours.
    const std::size_t checked = found.size();
    for (std::size_t i = 0; i < checked; ++i) {
        for (fs::path above = found[i].first.parent_path(); above.has_relative_path();
             above = above.parent_path()) {
            const Stat s = lstat_of(above);
            if (!s.exists) continue;
            if ((s.st.st_mode & S_ISVTX) != 0 && (s.st.st_uid == me || s.st.st_uid == 0)) continue;
            found.emplace_back(above, s.st);
        }
    }
    for (const auto& [path, st] : found) {
        const bool others = (st.st_uid != me && st.st_uid != 0) ||
                            (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0);
        if (others || S_ISLNK(st.st_mode)) {
            return Error::Other(fmt::format(
                "{} may be written by another user than {} (it belongs to {}, mode {:o}), who "
                "could swap what this command changes for something else; make it writable by "
                "its owner alone, or choose another PREFIX; {}",
                path.string(), user_name(me), user_name(st.st_uid), st.st_mode & 07777, nothing));
        }
    }
    return {};
}

// ---- what an install made --------------------------------------------------------------------

struct Place {
    fs::path prefix;  // resolved
    fs::path lib, bundle, bin, link, link_target, program;
};

Place place_of(const fs::path& prefix) {
    Place p;
    p.prefix = prefix;
    p.lib = prefix / "lib";
    p.bundle = p.lib / kBundleName;
    p.bin = prefix / "bin";
    p.link = p.bin / "vesk";
    p.link_target = fs::path("..") / "lib" / kBundleName / "bin" / "vesk";
    p.program = p.bundle / "bin" / "vesk";
    return p;
}

struct Record {
    fs::path data;
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
};

// The record of this install, read through the bundle's folder; nullopt when there is none or
// when it is another install's (a bundle copied here from elsewhere). Paths of earlier records
// are compared once resolved, so that another spelling of PREFIX finds the same install.
std::optional<Record> read_record(int bundle_fd, const Place& place) {
    const auto text = read_at(bundle_fd, kRecord, kMaxOwnFile);
    if (!text) return std::nullopt;
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto text_of = [&](const char* key) -> std::optional<fs::path> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return fs::path(it->get<std::string>());
    };
    const auto prefix = text_of("prefix");
    if (!prefix || !prefix->is_absolute() || resolve_existing(*prefix) != place.prefix) {
        return std::nullopt;
    }
    const auto bundle = text_of("bundle");
    if (bundle && resolve_existing(*bundle) != place.bundle) return std::nullopt;
    Record record;
    record.data = text_of("data").value_or(fs::path());
    const auto paths = [&](const char* key, std::vector<fs::path>& out) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_array()) return;
        for (const auto& item : *it) {
            if (item.is_string() && fs::path(item.get<std::string>()).is_absolute()) {
                out.emplace_back(item.get<std::string>());
            }
        }
    };
    paths("files", record.files);
    paths("folders", record.folders);
    return record;
}

std::string record_text(const Place& place, const Record& record) {
    nlohmann::ordered_json json;
    json["prefix"] = place.prefix.string();
    json["bundle"] = place.bundle.string();
    json["data"] = record.data.string();
    json["files"] = nlohmann::json::array();
    for (const auto& f : record.files) json["files"].push_back(f.string());
    json["folders"] = nlohmann::json::array();
    for (const auto& f : record.folders) json["folders"].push_back(f.string());
    return json.dump(2) + "\n";
}

// A desktop entry's string value.
std::string string_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

// The program as the Exec key names it, quoted where the format asks.
std::string exec_quoted(const std::string& path) {
    const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string text = path;
    if (std::any_of(path.begin(), path.end(),
                    [&](char c) { return reserved.find(c) != std::string_view::npos; })) {
        text = "\"";
        for (const char c : path) {
            if (std::string_view("\"`$\\").find(c) != std::string_view::npos) text += '\\';
            text += c;
        }
        text += '"';
    }
    return string_value(text);
}

std::string owner_mark(const Place& place) {
    return fmt::format("\n{}={}\n", kOwnerKey, string_value(place.bundle.string()));
}

// The link is Vesk's when it leads to this bundle's program.
bool is_our_link(const Place& place) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(place.link.c_str(), target, sizeof target);
    return n > 0 &&
           std::string_view(target, static_cast<std::size_t>(n)) == place.link_target.string();
}

void refresh_icon_cache(const fs::path& theme) {
    if (!lstat_of(theme / "icon-theme.cache").exists) return;
    const std::string tool = "gtk-update-icon-cache", q = "-q", t = "-t", f = "-f",
                      where = theme.string();
    char* argv[] = {const_cast<char*>(tool.c_str()),  const_cast<char*>(q.c_str()),
                    const_cast<char*>(t.c_str()),     const_cast<char*>(f.c_str()),
                    const_cast<char*>(where.c_str()), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Deletes the file `rel` below `dir`, reached without following links; `keep` may refuse it
// from its text. What is there but could not be deleted is added to `failed` with the reason.
bool remove_file_at(int dir, const fs::path& shown, const std::string& rel,
                    std::vector<std::pair<fs::path, std::string>>& failed,
                    const std::function<bool(const std::string&)>& ours = {}) {
    const auto parts = split(rel);
    UniqueFd folder(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folder = open_folder_at(folder.get(), parts[i].c_str());
        if (folder.get() < 0) {
            // Not there, or only through a link, which is never followed: nothing of ours.
            if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
                failed.emplace_back(shown, std::strerror(errno));
            }
            return false;
        }
    }
    clear_dead_writes(folder.get(), parts.back());
    struct stat st {};
    if (::fstatat(folder.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
        return false;
    }
    if (ours) {
        const auto text = read_at(folder.get(), parts.back(), kMaxOwnFile);
        if (!text || !ours(*text)) return false;
    }
    if (::unlinkat(folder.get(), parts.back().c_str(), 0) != 0) {
        if (errno != ENOENT) failed.emplace_back(shown, std::strerror(errno));
        return false;
    }
    return true;
}

// Removes the folder `rel` below `dir` and then its parents up to `dir`, while they are empty.
void remove_empty_at(int dir, const std::string& rel) {
    auto parts = split(rel);
    while (!parts.empty()) {
        UniqueFd folder(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        for (std::size_t i = 0; i + 1 < parts.size() && folder.get() >= 0; ++i) {
            folder = open_folder_at(folder.get(), parts[i].c_str());
        }
        if (folder.get() < 0 || ::unlinkat(folder.get(), parts.back().c_str(), AT_REMOVEDIR) != 0) {
            return;
        }
        parts.pop_back();
    }
}

// Removes the folder at the absolute `path` when it is empty, through its parent's descriptor.
void remove_empty(const fs::path& path) {
    const UniqueFd parent = open_path(path.parent_path());
    if (parent.get() >= 0) ::unlinkat(parent.get(), path.filename().c_str(), AT_REMOVEDIR);
}

// The icon theme's files the bundle ships, relative to its share/icons.
std::vector<std::string> icons_of(const fs::path& bundle) {
    std::vector<std::string> icons;
    std::error_code ec;
    const fs::path root = bundle / "share/icons";
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) icons.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(icons.begin(), icons.end());
    return icons;
}

// What PREFIX is refused for, before anything is written.
Result<void> refuse_destdir(std::string_view destdir, std::string_view nothing) {
    const char* env = std::getenv("DESTDIR");
    if (destdir.empty() && !(env && *env)) return {};
    return Error::Other(fmt::format(
        "DESTDIR ({}) is not supported: Vesk is installed as a bundle that updates itself where "
        "it runs and registers that place with the desktop, so it can only be installed where it "
        "will run; give PREFIX alone; {}",
        destdir.empty() ? env : std::string(destdir), nothing));
}

// ---- install ---------------------------------------------------------------------------------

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

struct Progress {
    std::optional<std::string> stage;
    bool placed = false;
};

// With the place's lock taken (or refused by a file system without locks, which is said), what
// an install or update cut off halfway left is finished or undone: until then the record may
// still be in the previous bundle, in a staging folder. Another command holding the lock, or a
// lock that could not be taken, refuses the command.
Result<void> recover_locked(const Place& place, int lib, const PlaceLock& lock,
                            const std::string& nothing, const Say& say) {
    if (lock.state() == PlaceLock::State::Busy) return Error::Other(busy_note(place.bundle));
    if (!lock.held() && !refuses_locks(lock.error())) {
        return Error::Other(fmt::format("{}: {}; {}",
                                        (place.lib / lock_file_name(kBundleName)).string(),
                                        std::strerror(lock.error()), nothing));
    }
    for (const auto& note : recover_under(lib, place.lib, kBundleName, lock)) say.out(note);
    if (!lock.held()) say.out(lock_refused_note(place.lib, lock.error()));
    step_done("recovered");
    return {};
}

// PREFIX and DESTDIR as both commands accept them, before anything is written.
Result<Place> place_given(std::string_view prefix_text, std::string_view destdir,
                          const std::string& nothing) {
    if (auto ok = refuse_destdir(destdir, nothing); !ok) return std::move(ok).error();
    auto resolved = resolve_prefix(prefix_text);
    if (!resolved) return Error::Other(resolved.error().display() + "; " + nothing);
    return place_of(*resolved);
}

int install(const fs::path& build_arg, std::string_view prefix_text, std::string_view destdir,
            const Say& say, Progress& progress) {
    const std::string nothing = "nothing was installed";
    const auto refused = [&](const std::string& why) {
        say.err(why);
        return 1;
    };
    const auto given = place_given(prefix_text, destdir, nothing);
    if (!given) return refused(given.error().display());
    const Place& place = *given;
    const fs::path build = fs::absolute(build_arg).lexically_normal();
    if (!lstat_of(build / "cmake_install.cmake").exists) {
        return refused(
            fmt::format("{} holds no build: run make build first; {}", build.string(), nothing));
    }
    if (!is_allowed_place(place.bundle)) {
        return refused(fmt::format(
            "{} is in /usr (links resolved), which belongs to the system's packages; choose "
            "another PREFIX (such as /usr/local); {}",
            place.bundle.string(), nothing));
    }
    const fs::path data = desktop_data_dir(place.prefix);
    if (auto bad = uncarried(data.string())) {
        return refused(
            fmt::format("the desktop's folder {} holds {}, which a desktop entry "
                        "cannot carry; {}",
                        data.string(), *bad, nothing));
    }
    if (auto ok = check_trust({place.prefix, place.lib, place.bundle, place.bin, data}, nothing);
        !ok) {
        return refused(ok.error().display());
    }
    check_cut_off();

    std::vector<fs::path> made;
    const auto [lib, lock] = lock_place(place.lib, &made);
    if (lib.get() < 0) {
        return refused(
            fmt::format("{}: {}; {}", place.lib.string(), std::strerror(errno), nothing));
    }
    if (auto ok = recover_locked(place, lib.get(), lock, nothing, say); !ok) {
        return refused(ok.error().display());
    }

    // What is at the place: a bundle, nothing (what an uninstall or a share left), or the user's.
    std::optional<Record> record;
    {
        const UniqueFd bundle = open_folder_at(lib.get(), kBundleName);
        if (bundle.get() >= 0) {
            if (owned_files_at(bundle.get())) {
                record = read_record(bundle.get(), place);
            } else if (holds_at(bundle.get(), nullptr) != Holds::Nothing) {
                return refused(fmt::format(
                    "{} holds files that are not an install of Vesk; move what you need out of "
                    "it and remove it, or choose another PREFIX; {}",
                    place.bundle.string(), nothing));
            }
        } else if (errno != ENOENT) {
            return refused(
                fmt::format("{} is not a Vesk bundle ({}); move it aside or choose "
                            "another PREFIX; {}",
                            place.bundle.string(), std::strerror(errno), nothing));
        }
    }
    std::set<fs::path> ours;
    if (record) ours.insert(record->files.begin(), record->files.end());

    // The new bundle, whole in the staging folder before anything else changes.
    const auto stage = make_stage(lib.get(), kInstallStagePrefix, kBundleName, 0755);
    if (!stage) {
        return refused(
            fmt::format("{}: {}; {}", place.lib.string(), std::strerror(errno), nothing));
    }
    progress.stage = (place.lib / *stage).string();
    const UniqueFd stage_fd = open_folder_at(lib.get(), stage->c_str());
    const fs::path stage_path = place.lib / *stage;
    std::vector<std::string> icons;
    std::vector<std::string> conflicts;
    try {
        if (stage_fd.get() < 0) throw Error::from_errno(errno);
        if (auto done = run_cmake_install(build, stage_path / kUnpackedName); !done) {
            throw done.error();
        }
        {
            const UniqueFd unpacked = open_folder_at(stage_fd.get(), kUnpackedName);
            if (unpacked.get() < 0 || !owned_files_at(unpacked.get())) {
                throw Error::Other(
                    fmt::format("the build in {} did not make a bundle", build.string()));
            }
        }
        if (move_noreplace_at(stage_fd.get(), kUnpackedName, stage_fd.get(),
                              std::string(kStagedName).c_str()) != 0) {
            throw Error::from_errno(errno);
        }
        const fs::path fresh = stage_path / std::string(kStagedName);
        icons = icons_of(fresh);

        // Nothing of anyone else's is overwritten: every file in the way is named at once.
        // Files this install made, or that carry its mark for this place, are its own.
        const Stat link = lstat_of(place.link);
        if (link.exists && !is_our_link(place)) conflicts.push_back(place.link.string());
        const fs::path entry = data / "applications" / kEntry;
        if (lstat_of(entry).exists && !ours.count(entry)) {
            const UniqueFd data_fd = open_path(data);
            const auto text = data_fd.get() >= 0
                                  ? read_at(data_fd.get(), "applications/vesk.desktop", kMaxOwnFile)
                                  : std::nullopt;
            if (!text || ("\n" + *text).find(owner_mark(place)) == std::string::npos) {
                conflicts.push_back(entry.string());
            }
        }
        for (const auto& icon : icons) {
            const fs::path target = data / "icons" / icon;
            if (!lstat_of(target).exists || ours.count(target)) continue;
            const UniqueFd data_fd = open_path(data);
            const auto theirs = data_fd.get() >= 0
                                    ? read_at(data_fd.get(), "icons/" + icon, kMaxOwnFile * 16)
                                    : std::nullopt;
            const UniqueFd fresh_fd = open_path(fresh);
            const auto mine = read_at(fresh_fd.get(), "share/icons/" + icon, kMaxOwnFile * 16);
            if (!theirs || !mine || *theirs != *mine) conflicts.push_back(target.string());
        }
        if (!conflicts.empty()) {
            std::string list;
            for (const auto& c : conflicts) list += (list.empty() ? "" : ", ") + c;
            throw Error::Other(fmt::format(
                "{} exist{} and {} not made by an install of Vesk here; move {} aside first", list,
                conflicts.size() == 1 ? "s" : "", conflicts.size() == 1 ? "was" : "were",
                conflicts.size() == 1 ? "it" : "them"));
        }
        step_done("staged");
    } catch (const Error& e) {
        remove_tree_at(stage_fd.get(), kUnpackedName);
        remove_tree_at(stage_fd.get(), std::string(kStagedName).c_str());
        clear_stage(lib.get(), *stage);
        progress.stage.reset();
        return refused(e.display() + "; " + nothing);
    } catch (const CutOff&) {
        remove_tree_at(stage_fd.get(), kUnpackedName);
        remove_tree_at(stage_fd.get(), std::string(kStagedName).c_str());
        clear_stage(lib.get(), *stage);
        progress.stage.reset();
        throw;
    }

    // A signal from here on waits until the new bundle is in place or the exchange was given up:
    // before the exchange it gives it up.
    auto replaced = replace_at(lib.get(), kBundleName, stage_fd.get(), stage_path,
                               [] { return g_pending == 0; });
    clear_stage(lib.get(), *stage);
    progress.stage.reset();
    if (!replaced) {
        check_cut_off();
        say.err(replaced.error().display() + ".");
        return refused("the new bundle could not be put in place; " + nothing);
    }
    progress.placed = true;
    if (replaced->unsettled) say.out(*replaced->unsettled + ".");
    if (replaced->kept) say.out(kept_note(place.lib / *replaced->kept));
    step_done("placed");

    // The record first: an install cut off from here on is still removed by an uninstall.
    Record next;
    next.data = data;
    next.folders = record ? record->folders : std::vector<fs::path>{};
    for (const auto& m : made) next.folders.push_back(m);
    next.files = {place.link, data / "applications" / kEntry};
    for (const auto& icon : icons) next.files.push_back(data / "icons" / icon);
    const auto planned = [&](const fs::path& file) {
        std::vector<fs::path> missing;
        for (fs::path folder = file.parent_path();
             folder.has_relative_path() && !lstat_of(folder).exists &&
             std::find(next.folders.begin(), next.folders.end(), folder) == next.folders.end();
             folder = folder.parent_path()) {
            missing.push_back(folder);
        }
        next.folders.insert(next.folders.end(), missing.rbegin(), missing.rend());
    };
    for (const auto& file : next.files) planned(file);
    const UniqueFd bundle_fd = open_folder_at(lib.get(), kBundleName);
    const auto failed = [&](const fs::path& what, const Error& e) {
        say.err(
            fmt::format("{}: {}; the bundle is in place, and make install run again "
                        "finishes its link and desktop entry",
                        what.string(), e.display()));
        return 1;
    };
    if (auto ok = bundle_fd.get() < 0
                      ? Result<void>(Error::from_errno(errno))
                      : write_at(bundle_fd.get(), kRecord, record_text(place, next));
        !ok) {
        return failed(place.bundle / kRecord, ok.error());
    }
    step_done("recorded");

    std::vector<fs::path> unused;
    {
        const UniqueFd bin = open_path(place.bin, &unused);
        if (bin.get() < 0) return failed(place.bin, Error::from_errno(errno));
        if (!lstat_of(place.link).exists &&
            ::symlinkat(place.link_target.c_str(), bin.get(), "vesk") != 0) {
            return failed(place.link, Error::from_errno(errno));
        }
    }
    {
        const auto template_text =
            read_at(bundle_fd.get(), "share/applications/vesk.desktop", kMaxOwnFile);
        if (!template_text)
            return failed(place.bundle / "share/applications" / kEntry,
                          Error::Other("not readable"));
        std::string text;
        for (const auto& line : split_on(*template_text, '\n')) {
            if (line.starts_with("Exec=")) {
                text += "Exec=" + exec_quoted(place.program.string()) + "\n";
                text += "TryExec=" + string_value(place.program.string()) + "\n";
            } else if (!line.empty() && !line.starts_with("TryExec=") &&
                       !line.starts_with(std::string(kOwnerKey) + "=")) {
                text += line + "\n";
            }
        }
        text += fmt::format("{}={}\n", kOwnerKey, string_value(place.bundle.string()));
        const UniqueFd apps = open_path(data / "applications", &unused);
        if (apps.get() < 0) return failed(data / "applications", Error::from_errno(errno));
        if (auto ok = write_at(apps.get(), kEntry, text); !ok) {
            return failed(data / "applications" / kEntry, ok.error());
        }
    }
    for (const auto& icon : icons) {
        const fs::path target = data / "icons" / icon;
        const auto content = read_at(bundle_fd.get(), "share/icons/" + icon, kMaxOwnFile * 16);
        const UniqueFd folder = open_path(target.parent_path(), &unused);
        if (!content || folder.get() < 0) return failed(target, Error::from_errno(errno));
        if (auto ok = write_at(folder.get(), target.filename(), *content); !ok) {
            return failed(target, ok.error());
        }
    }
    refresh_icon_cache(data / "icons/hicolor");
    say.out(
        fmt::format("the bundle is {}, started by {}", place.bundle.string(), place.link.string()));
    say.out(fmt::format("desktop entry {}, icons in {}", (data / "applications" / kEntry).string(),
                        (data / "icons/hicolor").string()));
    step_done("registered");
    // Installed, but the previous bundle is not settled: what is left where was said.
    return replaced->unsettled ? 1 : 0;
}

// ---- uninstall -------------------------------------------------------------------------------

int not_removed(const Say& say, const fs::path& prefix,
                const std::vector<std::pair<fs::path, std::string>>& failed) {
    std::set<std::string> reasons;
    for (const auto& f : failed) reasons.insert(f.second);
    std::string why, shown;
    for (const auto& r : reasons) why += (why.empty() ? "" : "; ") + r;
    for (std::size_t i = 0; i < failed.size() && i < 3; ++i) {
        shown += (shown.empty() ? "" : ", ") + failed[i].first.string();
    }
    const std::string more =
        failed.size() > 3 ? fmt::format(" and {} more", failed.size() - 3) : std::string();
    say.err(
        fmt::format("Vesk was not removed from {}: {} of its files could not be deleted ({}): "
                    "{}{}; run make uninstall again with the rights to delete them to finish",
                    prefix.string(), failed.size(), why, shown, more));
    return 1;
}

int uninstall(std::string_view prefix_text, std::string_view destdir, const Say& say) {
    const std::string nothing = "nothing was removed";
    const auto refused = [&](const std::string& why) {
        say.err(why);
        return 1;
    };
    const auto given = place_given(prefix_text, destdir, nothing);
    if (!given) return refused(given.error().display());
    const Place& place = *given;
    if (auto ok = check_trust(
            {place.prefix, place.lib, place.bundle, place.bin, desktop_data_dir(place.prefix)},
            nothing);
        !ok) {
        return refused(ok.error().display());
    }
    auto [lib, lock] = lock_place(place.lib, nullptr);
    if (lib.get() < 0) {
        return refused(
            fmt::format("Vesk is not installed in {}; {}", place.prefix.string(), nothing));
    }
    if (auto ok = recover_locked(place, lib.get(), lock, nothing, say); !ok) {
        return refused(ok.error().display());
    }
    for (const auto& stage : stages_left(place.bundle)) {
        const UniqueFd fd = open_folder_at(lib.get(), stage.filename().c_str());
        if (fd.get() >= 0 && holds_at(fd.get(), nullptr) == Holds::Nothing) continue;
        return refused(fmt::format(
            "{} holds an install or update of Vesk that is still running or could not be "
            "finished; once it has ended, or once you have moved out of it what you need and "
            "removed it, run make uninstall again; {}",
            stage.string(), nothing));
    }
    check_cut_off();

    UniqueFd bundle = open_folder_at(lib.get(), kBundleName);
    if (bundle.get() < 0) {
        if (errno != ENOENT) return refused(not_a_bundle(place.bundle).display());
        return refused(
            fmt::format("Vesk is not installed in {}; {}", place.prefix.string(), nothing));
    }
    const auto files = owned_files_at(bundle.get());
    if (!files) {
        // What an uninstall cut off at its very end left: nothing of anyone's.
        if (holds_at(bundle.get(), nullptr) == Holds::Nothing) {
            bundle = UniqueFd();
            clear_nothing_at(lib.get(), kBundleName);
            lock.remove();
            say.out(fmt::format("removed Vesk from {}", place.prefix.string()));
            return 0;
        }
        return refused(fmt::format("{} holds files that are not an install of Vesk; {}",
                                   place.bundle.string(), nothing));
    }
    const std::optional<Record> record = read_record(bundle.get(), place);
    // Without a record, what an install here would have made, where it is still Vesk's.
    Record what = record.value_or(Record{});
    if (!record) {
        what.data = desktop_data_dir(place.prefix);
        what.files = {place.link, what.data / "applications" / kEntry};
    }
    // The data folder the record names is worked in as well.
    if (what.data.is_absolute()) {
        if (auto ok = check_trust({place.prefix, what.data}, nothing); !ok) {
            return refused(ok.error().display());
        }
    }
    std::vector<std::pair<fs::path, std::string>> failed;
    std::set<fs::path> themes;
    const std::string mark = owner_mark(place);
    for (const auto& path : what.files) {
        if (path == place.link) {
            if (is_our_link(place) && ::unlink(place.link.c_str()) != 0) {
                failed.emplace_back(place.link, std::strerror(errno));
            }
            continue;
        }
        const auto rel = inside(path, what.data);
        if (!rel) continue;  // not where this install puts its files
        const UniqueFd data_fd = open_path(what.data);
        if (data_fd.get() < 0) continue;
        const bool entry = path.extension() == ".desktop";
        const bool removed = remove_file_at(
            data_fd.get(), path, *rel, failed,
            // Someone else's by now unless it still names this bundle.
            entry ? std::function<bool(const std::string&)>([&](const std::string& text) {
                return ("\n" + text).find(mark) != std::string::npos;
            })
                  : std::function<bool(const std::string&)>());
        const auto theme = path.string().find("/icons/hicolor/");
        if (removed && theme != std::string::npos) {
            themes.insert(path.string().substr(0, theme + std::string("/icons/hicolor").size()));
        }
    }
    for (const auto& theme : themes) refresh_icon_cache(theme);
    step_done("unregistered");

    // The bundle's own files, then the folders they leave empty; anything else stays. The record
    // and the marker stay until everything else is gone, so that an uninstall that stopped (no
    // rights, a signal) is finished by running it again.
    std::set<std::string> folders;
    for (const auto& rel : *files) {
        if (rel == kRecord || rel == kMarkerName) continue;
        remove_file_at(bundle.get(), place.bundle / rel, rel, failed);
        if (const auto slash = rel.rfind('/'); slash != std::string::npos) {
            folders.insert(rel.substr(0, slash));
        }
    }
    std::vector<std::string> deepest(folders.begin(), folders.end());
    std::sort(deepest.begin(), deepest.end(), [](const std::string& a, const std::string& b) {
        return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
    for (const auto& folder : deepest) remove_empty_at(bundle.get(), folder);
    // Only the folders the install made on the way to what it put there, and while empty; those
    // holding the bundle once it is gone.
    std::vector<fs::path> made, holding;
    for (const auto& folder : what.folders) {
        const bool near = folder == place.prefix || folder == what.data ||
                          inside(folder, place.prefix) || inside(folder, what.data) ||
                          inside(place.prefix, folder) || inside(what.data, folder);
        if (!near) continue;
        (inside(place.bundle, folder) ? holding : made).push_back(folder);
    }
    const auto longest_first = [](std::vector<fs::path>& paths) {
        std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
            return a.string().size() > b.string().size();
        });
    };
    longest_first(made);
    longest_first(holding);
    for (const auto& folder : made) remove_empty(folder);
    if (!failed.empty()) return not_removed(say, place.prefix, failed);
    step_done("emptied");

    // The last of the install, the record and then the marker, without which this is no bundle;
    // then the place is cleared, or what the user added to the bundle moves aside. A signal now
    // waits until all of that is done.
    std::vector<std::pair<fs::path, std::string>> last;
    remove_file_at(bundle.get(), place.bundle / kRecord, kRecord, last);
    crash_point("unrecorded");
    remove_file_at(bundle.get(), place.bundle / kMarkerName, std::string(kMarkerName), last);
    if (!last.empty()) return not_removed(say, place.prefix, last);
    const bool users = holds_at(bundle.get(), nullptr) != Holds::Nothing;
    bundle = UniqueFd();
    std::optional<fs::path> kept;
    if (users) {
        for (int n = 1; n <= 100 && !kept; ++n) {
            const std::string name = n == 1 ? fmt::format("{}.kept", kBundleName)
                                            : fmt::format("{}.kept-{}", kBundleName, n);
            if (move_noreplace_at(lib.get(), kBundleName, lib.get(), name.c_str()) == 0) {
                kept = place.lib / name;
            } else if (errno != EEXIST) {
                break;
            }
        }
    } else {
        clear_nothing_at(lib.get(), kBundleName);
    }
    lock.remove();
    for (const auto& folder : holding) remove_empty(folder);
    std::string said = fmt::format("removed Vesk from {}", place.prefix.string());
    if (kept) {
        said += fmt::format("; the files you added to it were moved to {}", kept->string());
    } else if (users) {
        said += fmt::format("; {} keeps the files you added to it", place.bundle.string());
    }
    say.out(said);
    return 0;
}

int run_command(const char* command, const std::function<int(const Say&, Progress&)>& body) {
    catch_signals();
    const Say say{command};
    Progress progress;
    try {
        return body(say, progress);
    } catch (const CutOff& cut) {
        // One line for the user, then the end a shell expects of a process stopped by it.
        const std::string by = signal_name(cut.signum);
        if (std::string_view(command) == "uninstall") {
            say.err(fmt::format("cut off by {}; run make uninstall again to finish", by));
        } else if (progress.placed) {
            say.err(
                fmt::format("cut off by {}; the new bundle is in place, and make install run "
                            "again finishes its link and desktop entry",
                            by));
        } else {
            say.err(fmt::format("cut off by {}; nothing was installed", by));
        }
        end_by(cut.signum);
    }
}

}  // namespace

Result<fs::path> resolve_prefix(std::string_view text) {
    const std::string shown(text);
    if (text.empty()) {
        return Error::Other(
            "PREFIX is empty; give the absolute path of the folder to install into");
    }
    if (text.front() == '~') {
        return Error::Other(fmt::format(
            "PREFIX {} starts with ~, which your shell left as it is (zsh and dash do after =); "
            "give the folder's absolute path, such as {}/.local",
            shown, home()));
    }
    if (text.front() != '/') {
        return Error::Other(fmt::format(
            "PREFIX {} is not an absolute path; give the folder's absolute path, such as {}/.local",
            shown, home()));
    }
    if (auto bad = uncarried(text)) {
        return Error::Other(
            fmt::format("PREFIX {} holds {}, which a desktop entry or cmake cannot carry; choose "
                        "another folder",
                        shown, *bad));
    }
    const fs::path resolved = resolve_existing(fs::path(shown).lexically_normal());
    if (auto bad = uncarried(resolved.string())) {
        return Error::Other(fmt::format(
            "PREFIX {} leads to {}, which holds {} that a desktop entry or cmake cannot carry; "
            "choose another folder",
            shown, resolved.string(), *bad));
    }
    return resolved;
}

int install_main(const fs::path& build, std::string_view prefix, std::string_view destdir) {
    return run_command("install", [&](const Say& say, Progress& progress) {
        return install(build, prefix, destdir, say, progress);
    });
}

int uninstall_main(std::string_view prefix, std::string_view destdir) {
    return run_command("uninstall",
                       [&](const Say& say, Progress&) { return uninstall(prefix, destdir, say); });
}

}  // namespace vesk::updater::bundle
