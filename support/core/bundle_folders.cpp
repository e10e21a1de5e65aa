/*
 * Turns the PREFIX a user gives to `make install` or `make uninstall` into a resolved `Place`,
 * finds the desktop data folder that goes with it, and checks, before anything is written, that
 * every folder on the way can be trusted and written by this user. `resolve_prefix` and `place_of`
 * fix the paths once. `check_trust` and `check_writable` then refuse with a message that names a
 * command the user can run, built with `shell_word` and `as_owner`. `open_path` and `lock_place`
 * then reach the folders by descriptor. HOME, XDG_DATA_HOME, XDG_DATA_DIRS and DESTDIR are read
 * from the environment, and under root only values leading to root's own folders count.
 */
#include "support/core/bundle_folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_writers.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

// Reads each lead byte for the sequence length and requires every following byte to have the form
// 10xxxxxx. For example, C3 A9 gives C3>>5 == 6, so n is 2, and A9 & 0xC0 is 0x80, so it is
// accepted. A lone 0x80 matches no lead pattern, so n is 0 and the text is refused.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80         ? 1
                              : (c >> 5) == 6  ? 2
                              : (c >> 4) == 14 ? 3
                              : (c >> 3) == 30 ? 4
                                               : 0;
        // A sequence cut off by the end of the text is refused as well.
        if (n == 0 || i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

// A path together with its lstat result, so callers read the owner and mode of a link itself and
// not of what it leads to.
struct Found {
    fs::path path;
    struct stat st;
};

// The folder itself, or the nearest one above it that exists.
std::optional<Found> nearest(const fs::path& folder) {
    // Climbs parent by parent until lstat succeeds. For /opt/new/x where only /opt exists, this
    // returns /opt with its stat. It stops with nullopt once "/" itself cannot be read.
    Found f{folder, {}};
    while (::lstat(f.path.c_str(), &f.st) != 0) {
        if (!f.path.has_relative_path()) return std::nullopt;
        f.path = f.path.parent_path();
    }
    return f;
}

// Root goes by its own places: a HOME or XDG_DATA_HOME that `sudo -E` kept from a user's
// environment names that user's folders, which root's commands neither use nor refuse for.
std::optional<fs::path> own_folder(const char* value) {
    // Only an absolute value is taken. Other users get it normalized as it is; for root, both the
    // path as written and where it leads must sit in, or below, a folder owned by root, and
    // otherwise the caller falls back.
    if (!value || *value != '/') return std::nullopt;
    const fs::path path = fs::path(value).lexically_normal();
    if (::geteuid() != 0) return path;
    for (const auto& at : {path, resolve_existing(path)}) {
        const auto found = nearest(at);
        if (!found || found->st.st_uid != 0) return std::nullopt;
    }
    return path;
}

// Counts XDG_DATA_HOME as set only when `own_folder` accepts it, so root ignores one kept from a
// user's environment.
bool xdg_data_home_set() {
    return own_folder(std::getenv("XDG_DATA_HOME")).has_value();
}

// The data home as the user names it, not resolved. The order is XDG_DATA_HOME, else
// HOME/.local/share, else the passwd home, else "/" with .local/share added.
fs::path data_home_reached() {
    if (const auto xdg = own_folder(std::getenv("XDG_DATA_HOME"))) return *xdg;
    const auto own = own_folder(std::getenv("HOME"));
    // The passwd entry is looked up only when HOME was refused or is absent.
    const passwd* pw = own ? nullptr : ::getpwuid(::geteuid());
    const fs::path at = own ? *own : fs::path(pw && pw->pw_dir ? pw->pw_dir : "/");
    return (at / ".local/share").lexically_normal();
}

fs::path data_home() {
    return resolve_existing(data_home_reached());
}

// Only absolute entries are kept, each resolved. An unset or empty variable gives one empty part,
// which is skipped, so the XDG default applies.
std::vector<fs::path> data_dirs() {
    std::vector<fs::path> dirs;
    const char* value = std::getenv("XDG_DATA_DIRS");
    for (const auto& part : split_on(value ? value : "", ':')) {
        if (!part.empty() && part.front() == '/') dirs.push_back(resolve_existing(part));
    }
    if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
    return dirs;
}

// `prefix` is resolved and `named` is PREFIX as the user typed it. The link itself is placed in
// the real bin folder, but its target runs through `named`.
Place place_of(const fs::path& prefix, const fs::path& named) {
    Place p;
    p.prefix = prefix;
    // `lib` is followed as `bin` is: a user may move either elsewhere and link it back.
    p.lib = resolve_existing(prefix / "lib");
    p.bundle = p.lib / kBundleName;
    p.program = p.bundle / "bin" / "vesk";
    p.bin = resolve_existing(prefix / "bin");
    p.link = p.bin / "vesk";
    // Built from the unresolved PREFIX/bin, unlike `link`, which is under the resolved `bin`.
    p.reached_link = prefix / "bin" / "vesk";
    p.link_target = named / "lib" / kBundleName / "bin" / "vesk";
    return p;
}

// What PREFIX is refused for, before anything is written.
Result<void> refuse_destdir(std::string_view destdir) {
    // Either a DESTDIR argument or a non-empty DESTDIR environment variable refuses the install;
    // the argument is the one shown when both are present.
    const char* env = std::getenv("DESTDIR");
    if (destdir.empty() && !(env && *env)) return {};
    return Error::Other(fmt::format(
        "DESTDIR ({}) is not supported: Vesk is installed as a bundle that updates itself where "
        "it runs and registers that place with the desktop, so it can only be installed where it "
        "will run; give PREFIX alone",
        destdir.empty() ? env : std::string(destdir)));
}

}  // namespace

// Because the loop runs while start <= size, an empty text gives one empty part and a trailing
// separator gives a trailing empty part. For example, "a::b" gives "a", "", "b".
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

// Reports the first offending character in text order: control characters and DEL first, then the
// listed shell and escape characters. The UTF-8 check runs only once every byte has passed those.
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

// Strips trailing parts until lstat finds something, resolves that part with realpath and adds the
// stripped parts back. For example, with .local a link to /data/l, /home/u/.local/new becomes
// /data/l/new. If realpath fails, as for a dangling link that lstat still sees, the existing part
// stays as written.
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

// Uses lstat, so a dangling link counts as present.
bool exists_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Starts from a descriptor on "/" and opens each part below the previous one. With `made`, a
// missing part is created with mode 0755 and its absolute path is appended, so parents come before
// children.
UniqueFd open_path(const fs::path& path, std::vector<fs::path>* made) {
    UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::path at = "/";
    for (const auto& part : path.relative_path()) {
        if (part.empty()) continue;
        at /= part;
        UniqueFd next = open_folder_at(fd.get(), part.c_str());
        bool made_here = false;
        if (next.get() < 0 && errno == ENOENT && made) {
            // Made by another command meanwhile: used as it is, and not counted as ours.
            if (::mkdirat(fd.get(), part.c_str(), 0755) == 0) {
                made->push_back(at);
                made_here = true;
            } else if (errno != EEXIST) {
                // A failure other than EEXIST ends the walk; `lock_place` reads errno after an
                // invalid result to decide whether to retry.
                return UniqueFd();
            }
            // Reopened after mkdirat, whether this call or another command made the folder.
            next = open_folder_at(fd.get(), part.c_str());
        }
        if (next.get() < 0) return next;
        // What root makes is for every user to reach, whatever its umask, as install -d makes it.
        if (made_here && ::geteuid() == 0) ::fchmod(next.get(), 0755);
        fd = std::move(next);
    }
    return fd;
}

// An uninstall ending meanwhile removes the folder holding the bundle once it is empty, even one
// just made here, and the lock's file cannot be made in a folder that is gone: the path is then
// opened (with `made`, made) again.
std::pair<UniqueFd, PlaceLock> lock_place(const fs::path& lib, std::vector<fs::path>* made) {
    // Each retry reopens the whole path from "/". A missing folder is retried only when `made`
    // allows making it again, while a lock refused with ENOENT is retried either way. Both stop
    // once `attempt` reaches 8, at most nine passes.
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

// Both paths must be absolute and already normal, since anything else is refused rather than
// normalized. A '/' is added to the base so that /opt/ab is not taken as inside /opt/a. The folder
// itself is not inside itself. For example, inside("/opt/a/b", "/opt/a") is "b".
std::optional<std::string> inside(const fs::path& path, const fs::path& folder) {
    if (!path.is_absolute() || !folder.is_absolute()) return std::nullopt;
    const std::string p = path.lexically_normal().string();
    std::string base = folder.lexically_normal().string();
    if (p != path.string() || base != folder.string()) return std::nullopt;
    if (base.back() != '/') base += '/';
    if (!p.starts_with(base) || p.size() == base.size()) return std::nullopt;
    return p.substr(base.size());
}

// HOME is used when it is absolute, else the passwd entry, else "/". Unlike `data_home_reached`,
// this does no ownership check for root.
std::string home() {
    if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
    const passwd* pw = ::getpwuid(::geteuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

// Falls back to text such as "user 1001" when the uid has no passwd entry.
std::string user_name(uid_t uid) {
    const passwd* pw = ::getpwuid(uid);
    return pw ? pw->pw_name : fmt::format("user {}", uid);
}

// DESTDIR is refused before PREFIX is looked at. `named` loses a trailing slash: "/opt/v/"
// normalizes with no filename and becomes "/opt/v", while "/" stays as it is.
Result<Place> place_given(std::string_view prefix_text, std::string_view destdir) {
    if (auto ok = refuse_destdir(destdir); !ok) return std::move(ok).error();
    auto resolved = resolve_prefix(prefix_text);
    if (!resolved) return std::move(resolved).error();
    fs::path named = fs::path(std::string(prefix_text)).lexically_normal();
    if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
    return place_of(*resolved, named);
}

// PREFIX/share is compared with the resolved data home and with each resolved XDG_DATA_DIRS entry.
// Only an exact match keeps the files in PREFIX.
fs::path desktop_data_dir(const fs::path& prefix) {
    const fs::path share = prefix / "share";
    if (share == data_home()) return share;
    for (const auto& dir : data_dirs()) {
        if (share == dir) return share;
    }
    // Root with no XDG_DATA_HOME of its own gets /usr/local/share; root with one gets that folder
    // through `data_home`.
    if (::geteuid() == 0 && !xdg_data_home_set()) return resolve_existing("/usr/local/share");
    return data_home();
}

// Collects every ancestor of each owned file below the bundle, with the bundle first. If a path on
// the way is something other than a folder (a link), it is left out, and so is everything below
// it. For example, owned {"bin/vesk", "share/a/b.png"} gives bundle, bundle/bin, bundle/share and
// bundle/share/a, but when share is a link only bundle and bundle/bin remain. A path lstat cannot
// find is kept as a folder.
std::vector<fs::path> bundle_folders(const fs::path& bundle,
                                     const std::vector<std::string>& owned) {
    std::set<fs::path> below;
    for (const auto& rel : owned) {
        for (fs::path f = (bundle / rel).parent_path(); inside(f, bundle); f = f.parent_path()) {
            below.insert(f);
        }
    }
    // Nothing is deleted through a link in the bundle, so what lies beyond one is not written.
    std::vector<fs::path> folders = {bundle}, links;
    // std::set orders paths part by part, so "a" sorts before "a/b", which keeps each link
    // recorded before the folders below it are reached.
    for (const auto& f : below) {  // each folder after those above it
        if (std::any_of(links.begin(), links.end(),
                        [&](const fs::path& l) { return inside(f, l).has_value(); })) {
            continue;
        }
        struct stat st {};
        if (::lstat(f.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            links.push_back(f);
        } else {
            folders.push_back(f);
        }
    }
    return folders;
}

// Text made only of letters, digits and the listed characters is left bare. Anything else is
// single-quoted, each ' becoming '\'', so "it's" gives 'it'\''s'. Empty text is written as ''.
std::string shell_word(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._-+,:@=%").find(c) != std::string_view::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The make target that runs `command`.
static const char* verb_of(Command command) {
    return command == Command::Install ? "install" : "uninstall";
}

// The owner as root gives plain sudo, and any other owner gives sudo -u with the name as a shell
// word.
std::string as_owner(uid_t owner, Command command, const fs::path& prefix) {
    const char* verb = verb_of(command);
    const std::string run = fmt::format("make {} PREFIX={}", verb, shell_word(prefix.string()));
    if (owner == 0) return "sudo " + run;
    return fmt::format("sudo -u {} {}", shell_word(user_name(owner)), run);
}

// Makes the same choice as `desktop_data_dir` but returns the user's unresolved path. A trailing
// slash left by XDG_DATA_HOME, such as "/x/y/", is removed.
fs::path desktop_data_reached(const fs::path& prefix) {
    const fs::path data = desktop_data_dir(prefix);
    if (data == prefix / "share") return data;
    if (::geteuid() == 0 && !xdg_data_home_set()) return "/usr/local/share";
    // Without a trailing slash, so that the paths below it read as the desktop's do.
    const fs::path reached = data_home_reached();
    return reached.has_filename() ? reached : reached.parent_path();
}

namespace {

// The user's home as HOME names it, resolved; not when it is `/` or a top-level folder, which
// are the system's whatever HOME says.
std::optional<fs::path> users_home() {
    // Root has none. A path of fewer than two parts ("/" or "/srv") is refused, and so is anything
    // under /usr; for example, /home/u has two parts and passes.
    if (::geteuid() == 0) return std::nullopt;
    const fs::path h = resolve_existing(fs::path(home()).lexically_normal());
    const fs::path rel = h.relative_path();
    if (std::distance(rel.begin(), rel.end()) < 2) return std::nullopt;
    if (inside(h, "/usr")) return std::nullopt;
    return h;
}

// Whether the folder is this user's to have back: their home, in it, or below a folder of theirs.
bool in_users_folders(const fs::path& path) {
    const uid_t me = ::geteuid();
    if (me == 0) return false;
    if (const auto h = users_home(); h && exists_at(*h) && (path == *h || inside(path, *h))) {
        return true;
    }
    for (fs::path above = path.parent_path(); above.has_relative_path();
         above = above.parent_path()) {
        struct stat st {};
        if (::lstat(above.c_str(), &st) == 0 && st.st_uid == me) return true;
    }
    return false;
}

// "choose another PREFIX", for an install: an uninstall has nothing to choose.
std::string another_prefix(Command command, const fs::path& prefix, const char* lead) {
    if (command != Command::Install) return "";
    const auto h = users_home();
    const bool example = h && !(prefix == *h || inside(prefix, *h));
    return fmt::format("{}choose another PREFIX{}", lead,
                       example ? " (make install PREFIX=$HOME/.local)" : "");
}

// The folder above which `path` cannot be looked into, if there is one.
std::optional<fs::path> cannot_enter(const fs::path& path) {
    fs::path at = "/";
    for (const auto& part : path.relative_path()) {
        if (part.empty()) continue;
        const fs::path next = at / part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == EACCES) return at;
            return std::nullopt;
        }
        at = next;
    }
    return std::nullopt;
}

// A folder on the way that another user may write: what lets the person go on without handing
// anything of anyone's to another.
Error untrusted(const Found& f, const std::optional<std::string>& shared, Command command,
                const fs::path& prefix) {
    const uid_t me = ::geteuid();
    const auto& [path, st] = f;
    const std::string why = fmt::format(
        "{} may be written by another user than {} (it belongs to {}, mode {:o}{}), who could "
        "swap what this command changes for something else",
        path.string(), user_name(me), user_name(st.st_uid), st.st_mode & 07777,
        shared ? ", and " + *shared : std::string());
    const char* verb = verb_of(command);
    const bool world_sticky =
        (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0 && S_ISDIR(st.st_mode);
    // Their own folder: they close it (chmod also narrows an ACL's mask).
    if (st.st_uid == me && S_ISDIR(st.st_mode) && !world_sticky) {
        return Error::Other(fmt::format("{}; make it writable by its owner alone (chmod go-w {}){}",
                                        why, shell_word(path.string()),
                                        another_prefix(command, prefix, ", or ")));
    }
    if (st.st_uid != me && in_users_folders(path)) {
        return Error::Other(
            fmt::format("{}; hand it back with sudo chown -R {}: {}, then run make {} again", why,
                        shell_word(user_name(me)), shell_word(path.string()), verb));
    }
    const auto at_prefix = nearest(prefix);
    if (st.st_uid != me && st.st_uid != 0 && at_prefix && at_prefix->st.st_uid == st.st_uid) {
        return Error::Other(fmt::format("{}; run it as {} ({}){}", why, user_name(st.st_uid),
                                        as_owner(st.st_uid, command, prefix),
                                        another_prefix(command, prefix, ", or ")));
    }
    return Error::Other(why + another_prefix(command, prefix, "; "));
}

}  // namespace

// Checks are strict only under root, or when some folder's nearest existing ancestor belongs to
// someone else; otherwise everything passes at once. In strict mode the folders above are checked
// too. A folder fails if others may write it, if it is a link, or if it is another user's and this
// is not root. Root fails on any folder of a non-root user.
Result<void> check_trust(const std::vector<fs::path>& folders, Command command,
                         const fs::path& prefix) {
    const uid_t me = ::geteuid();
    std::vector<Found> found;
    bool strict = me == 0;
    for (const auto& folder : folders) {
        auto f = nearest(folder);
        if (!f) continue;
        if (f->st.st_uid != me) strict = true;
        found.push_back(*f);
    }
    if (!strict) return {};
    // The folders above them too: whoever may rename one could put a tree of their own in its
    // place. A sticky folder (/tmp) lets others add names but not move those of root's or ours.
    const std::size_t checked = found.size();
    for (std::size_t i = 0; i < checked; ++i) {
        for (fs::path above = found[i].path.parent_path(); above.has_relative_path();
             above = above.parent_path()) {
            Found f{above, {}};
            // Ancestors that lstat cannot read are skipped, and so are sticky ones owned by this
            // user or root.
            if (::lstat(above.c_str(), &f.st) != 0) continue;
            if ((f.st.st_mode & S_ISVTX) != 0 && (f.st.st_uid == me || f.st.st_uid == 0)) continue;
            found.push_back(f);
        }
    }
    const char* verb = verb_of(command);
    for (const auto& f : found) {
        const auto& [path, st] = f;
        const auto shared = others_may_write(path, st);
        const bool theirs = st.st_uid != me && st.st_uid != 0;
        if (shared || S_ISLNK(st.st_mode) || (theirs && me != 0)) {
            return untrusted(f, shared, command, prefix);
        }
        // Folders of this user or of root that nobody else may write pass.
        if (!theirs) continue;
        const std::string who = user_name(st.st_uid);
        const std::string why = fmt::format(
            "{} belongs to {}; root does not {} in another user's folders, where they could swap "
            "what it changes and could not change what it made",
            path.string(), who, verb);
        // Their own command works only in a prefix of theirs.
        const auto at_prefix = nearest(prefix);
        if (at_prefix && at_prefix->st.st_uid == st.st_uid) {
            return Error::Other(fmt::format("{}; run make {} PREFIX={} as {} ({}){}", why, verb,
                                            shell_word(prefix.string()), who,
                                            as_owner(st.st_uid, command, prefix),
                                            another_prefix(command, prefix, ", or ")));
        }
        // Nothing of theirs is given to root: the install goes elsewhere.
        if (command != Command::Install) return Error::Other(why);
        return Error::Other(fmt::format("{}; {} is not theirs, so choose another PREFIX", why,
                                        shell_word(prefix.string())));
    }
    return {};
}

// Each folder is first checked for a part that cannot be entered, which fails at once. Folders
// that share a nearest existing folder are checked once. A non-folder, any error other than
// EACCES, or EACCES on this user's own folder fails at once. EACCES on another's folder is
// collected, so all of them are named together.
Result<void> check_writable(const std::vector<fs::path>& folders, Command command,
                            const fs::path& prefix) {
    const uid_t me = ::geteuid();
    const char* verb = verb_of(command);
    std::set<fs::path> seen;
    std::vector<Found> blocked;
    for (const auto& folder : folders) {
        if (const auto shut = cannot_enter(folder)) {
            return Error::Other(fmt::format("cannot enter {}: {}, so make {} cannot reach {}{}",
                                            shut->string(), std::strerror(EACCES), verb,
                                            folder.string(),
                                            another_prefix(command, prefix, "; ")));
        }
        const auto f = nearest(folder);
        if (!f || !seen.insert(f->path).second) continue;
        if (!S_ISDIR(f->st.st_mode)) {
            return Error::Other(
                fmt::format("{} is not a folder; move it aside first", f->path.string()));
        }
        // AT_EACCESS tests with the effective ids. ENOENT, a folder gone since `nearest` saw it,
        // passes.
        if (::faccessat(AT_FDCWD, f->path.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ||
            errno == ENOENT) {
            continue;
        }
        if (errno != EACCES || f->st.st_uid == me) {
            return Error::Other(fmt::format("{}: {}", f->path.string(), std::strerror(errno)));
        }
        blocked.push_back(*f);
    }
    if (blocked.empty()) return {};
    // A folder below another named is handed back with it.
    std::erase_if(blocked, [&](const Found& f) {
        return std::any_of(blocked.begin(), blocked.end(),
                           [&](const Found& other) { return inside(f.path, other.path); });
    });

    // Owners are sorted and appear once each, the paths are listed for reading, and `words` holds
    // them quoted for the chown command.
    std::set<std::string> owners;
    std::string list, words;
    bool in_mine = true;  // every one is the user's to have back
    for (const auto& f : blocked) {
        owners.insert(user_name(f.st.st_uid));
        list += (list.empty() ? "" : ", ") + f.path.string();
        words += " " + shell_word(f.path.string());
        in_mine = in_mine && in_users_folders(f.path);
    }
    std::string whose;
    for (const auto& o : owners) whose += (whose.empty() ? "" : " and ") + o;
    const bool one = blocked.size() == 1;
    // In a home that is not there, nothing can be made: root would make it root's.
    if (const auto h = users_home(); h && (prefix == *h || inside(prefix, *h)) && !exists_at(*h)) {
        return Error::Other(fmt::format("PREFIX {} is in your home folder {}, which is not there{}",
                                        shell_word(prefix.string()), h->string(),
                                        another_prefix(command, prefix, "; ")));
    }
    // Where PREFIX is another user's, so is the install: its owner runs the command.
    const auto at_prefix = nearest(prefix);
    // When PREFIX's nearest folder is another user's and lies outside this user's folders, the
    // owner's command is offered instead of a chown.
    if (at_prefix && at_prefix->st.st_uid != me && !in_users_folders(at_prefix->path)) {
        return Error::Other(
            fmt::format("{} belongs to {}, and {} may be changed by {} alone; run {}",
                        at_prefix->path.string(), user_name(at_prefix->st.st_uid), list, whose,
                        as_owner(at_prefix->st.st_uid, command, prefix)));
    }
    // If any blocked folder is outside this user's folders, no chown is offered; an install is
    // told to pick its own PREFIX and data folder.
    if (!in_mine) {
        return Error::Other(fmt::format(
            "{} belong{} to {} and lie{} outside your folders, so make {} cannot change what it "
            "must there{}",
            list, one ? "s" : "", whose, one ? "s" : "", verb,
            command == Command::Install
                ? "; choose a PREFIX and a data folder (XDG_DATA_HOME) of your own"
                : ""));
    }
    // Every blocked folder is this user's to have back, so one chown -R to this user, with an
    // empty group after the colon, covers all of them.
    return Error::Other(fmt::format(
        "{} belong{} to {}, so make {} cannot change what it must there; hand {} back with sudo "
        "chown -R {}:{}, then run make {} again",
        list, one ? "s" : "", whose, verb, one ? "it" : "them", shell_word(user_name(me)), words,
        verb));
}

// Checks in order: empty, a leading ~, not absolute, characters that cannot be carried, a part
// that cannot be entered. Then it resolves and checks the resolved path's characters again, since
// a link can lead to a path holding them.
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
    // Not to be taken for a folder still to be made, or for where it leads.
    if (const auto shut = cannot_enter(fs::path(shown).lexically_normal())) {
        return Error::Other(fmt::format("cannot enter {}: {}, so PREFIX {} cannot be reached",
                                        shut->string(), std::strerror(EACCES), shell_word(shown)));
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

}  // namespace vesk::updater::bundle
