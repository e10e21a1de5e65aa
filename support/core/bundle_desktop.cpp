/*
 * Writes, judges and removes what an install puts outside its bundle: the desktop entry with its
 * owner mark, the icon files, the program's link, the JSON record of them, and the note of folders
 * the install created. desktop_files builds each file's path and content from the bundle. judge_at
 * compares what already sits at a path with the mark, the record's digests and entry_written, to
 * decide whether it is this install's, another bundle's or the user's. write_at and link_at
 * replace a name through a temporary named with the process id, which clear_dead_writes removes
 * once that process is gone. read_record and record_text read and write the same keys, and the
 * remove helpers never follow a link on the way.
 */
#include "support/core/bundle_desktop.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/core/bundle_fs.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

// The key of the line that names the bundle an entry belongs to; judge_at looks for it to tell one
// install's entry from another's.
constexpr std::string_view kOwnerKey = "X-Vesk-Bundle";

// Temporaries are ".<name>.vesk-new-<pid>-<attempt>", so clear_dead_writes can find those of one
// name and the process that made them.
std::string temporary_prefix(const std::string& name) {
    return fmt::format(".{}.vesk-new-", name);
}

// Escapes only backslash and tab, so the bundle path in the mark line and in TryExec comes out in
// one fixed form that judge_at can compare as text.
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

// Wrapped in newlines and searched for in "\n" + text, so it only matches a whole line, even when
// that line opens the file.
std::string owner_mark(const Place& place) {
    return fmt::format("\n{}={}\n", kOwnerKey, string_value(place.bundle.string()));
}

// The bundle an entry's mark names, if any.
std::optional<std::string> marked_bundle(const std::string& text) {
    // The "\n" put before the text lets a key on the first line match. Since at counts in that
    // longer string, the value starts at at + key.size() - 1 in text: a key at 0 has size 15, so
    // the value starts at 14, just after "X-Vesk-Bundle=". The value is returned still escaped,
    // and runs to the end when no newline follows.
    const std::string key = "\n" + std::string(kOwnerKey) + "=";
    const auto at = ("\n" + text).find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size() - 1;
    const auto end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The desktop entry the bundle ships, starting this place's program and carrying its mark.
std::string entry_text(const std::string& shipped, const Place& place) {
    // Each Exec= line, in whatever group, is replaced by this place's quoted program plus a
    // TryExec= line. Blank lines, shipped TryExec= lines and any mark line are dropped, so the
    // result carries exactly one mark, at its end.
    std::string text;
    for (const auto& line : split_on(shipped, '\n')) {
        if (line.starts_with("Exec=")) {
            text += "Exec=" + exec_quoted(place.program.string()) + "\n";
            text += "TryExec=" + string_value(place.program.string()) + "\n";
        } else if (!line.empty() && !line.starts_with("TryExec=") &&
                   !line.starts_with(std::string(kOwnerKey) + "=")) {
            text += line + "\n";
        }
    }
    return text + fmt::format("{}={}\n", kOwnerKey, string_value(place.bundle.string()));
}

// The icon theme's files the bundle ships, relative to its share/icons.
std::vector<std::string> icons_of(const fs::path& bundle) {
    // A missing share/icons, or any error in the walk, ends it quietly with what was found so far.
    // Sorting gives a stable order, e.g. "hicolor/48x48/apps/vesk.png" before "hicolor/64x64/...".
    std::vector<std::string> icons;
    std::error_code ec;
    const fs::path root = bundle / "share/icons";
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) icons.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(icons.begin(), icons.end());
    return icons;
}

}  // namespace

// Each folder of rel is opened in turn from a duplicate of dir, so the caller's descriptor stays
// open and unmoved. The last part is read only if it is a regular file of at most max bytes; any
// folder that fails to open gives nullopt.
std::optional<std::string> read_at(int dir, const std::string& rel, std::size_t max) {
    const auto parts = split(rel);
    UniqueFd folder(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        folder = open_folder_at(folder.get(), parts[i].c_str());
        if (folder.get() < 0) return std::nullopt;
    }
    return read_regular_at(folder.get(), parts.back().c_str(), max);
}

// Only names made by write_at or link_at count: after the prefix there must be digits, one dash
// with digits on both sides, and nothing else. ".vesk.desktop.vesk-new-4321-0" gives pid 4321, and
// is removed only when kill reports ESRCH. EPERM means a process of another user still lives, so
// the file is kept. Folders are never removed.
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
        if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
            ::unlinkat(dir, entry.c_str(), 0);
        }
    }
}

// The content never shows half written: it goes to a new temporary, created with O_EXCL so it
// can't be someone else's file, and renameat swaps it in whole. Up to 100 attempt numbers are
// tried on EEXIST; any other error returns at once. fchmod fixes 0644 whatever the umask. errno is
// kept before the unlink that could change it.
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

// Like write_at, but the temporary is a symlink holding text, so the name changes from its old
// content to the new link in one rename. A folder at name makes the rename fail, and that error is
// returned after the temporary is removed.
Result<void> link_at(int dir, const std::string& name, const std::string& text) {
    clear_dead_writes(dir, name);
    std::string tmp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = fmt::format("{}{}-{}", temporary_prefix(name), ::getpid(), attempt);
        if (::symlinkat(text.c_str(), dir, tmp.c_str()) == 0) {
            if (::renameat(dir, tmp.c_str(), dir, name.c_str()) == 0) return {};
            const int err = errno;
            ::unlinkat(dir, tmp.c_str(), 0);
            return Error::from_errno(err);
        }
        if (errno != EEXIST) return Error::from_errno(errno);
    }
    return Error::from_errno(EEXIST);
}

// BLAKE2b through libsodium's crypto_generichash, at its default 32 bytes, shown as 64 lowercase
// hex digits. sodium_init may be called again on each use.
std::string digest_of(std::string_view content) {
    if (::sodium_init() < 0) std::abort();  // no usable CPU support: nothing works
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(content.data()),
                       content.size(), nullptr, 0);
    std::string hex;
    for (const unsigned char b : hash) hex += fmt::format("{:02x}", b);
    return hex;
}

// Paths of earlier records are compared once resolved, so that another spelling of PREFIX finds
// the same install. A record of before the data folders were all kept names the last one alone,
// and one of before digests none.
std::optional<Record> read_record(int bundle_fd, const Place& place) {
    // A missing, oversized or unparsable record, or one for another prefix or bundle, is no record
    // at all. Paths that are not strings or not absolute are dropped one by one, and the rest is
    // kept.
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
    const auto paths = [&](const char* key, std::vector<fs::path>& out) {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_array()) return;
        for (const auto& item : *it) {
            if (item.is_string() && fs::path(item.get<std::string>()).is_absolute()) {
                out.emplace_back(item.get<std::string>());
            }
        }
    };
    paths("data_folders", record.datas);
    if (const auto data = text_of("data");
        data && data->is_absolute() &&
        std::find(record.datas.begin(), record.datas.end(), *data) == record.datas.end()) {
        record.datas.push_back(*data);
    }
    paths("files", record.files);
    paths("folders", record.folders);
    if (const auto it = json.find("digests"); it != json.end() && it->is_object()) {
        // Set even for an empty digests object, since judge_at treats a record of after digests
        // differently from one of before them.
        record.digested = true;
        for (const auto& [path, digest] : it->items()) {
            if (digest.is_string()) record.digests[path] = digest.get<std::string>();
        }
    }
    if (const auto it = json.find("reached"); it != json.end() && it->is_object()) {
        for (const auto& [path, reached] : it->items()) {
            if (reached.is_string() && fs::path(path).is_absolute() &&
                fs::path(reached.get<std::string>()).is_absolute()) {
                record.reached[path] = reached.get<std::string>();
            }
        }
    }
    if (const auto it = json.find("links"); it != json.end() && it->is_object()) {
        for (const auto& [path, texts] : it->items()) {
            if (!fs::path(path).is_absolute() || !texts.is_array()) continue;
            auto& kept = record.links[path];
            for (const auto& text : texts) {
                if (text.is_string() && !text.get<std::string>().empty()) {
                    kept.push_back(text.get<std::string>());
                }
            }
        }
    }
    return record;
}

// The inverse of read_record. "data" repeats the last data folder, and read_record skips it
// because it is already listed. ordered_json keeps the keys in the order written.
std::string record_text(const Place& place, const Record& record) {
    nlohmann::ordered_json json;
    json["prefix"] = place.prefix.string();
    json["bundle"] = place.bundle.string();
    json["data"] = record.datas.empty() ? std::string() : record.datas.back().string();
    json["data_folders"] = nlohmann::json::array();
    for (const auto& d : record.datas) json["data_folders"].push_back(d.string());
    json["files"] = nlohmann::json::array();
    for (const auto& f : record.files) json["files"].push_back(f.string());
    json["digests"] = nlohmann::json::object();
    for (const auto& [path, digest] : record.digests) json["digests"][path.string()] = digest;
    json["folders"] = nlohmann::json::array();
    for (const auto& f : record.folders) json["folders"].push_back(f.string());
    json["reached"] = nlohmann::json::object();
    for (const auto& [path, reached] : record.reached) json["reached"][path.string()] = reached;
    json["links"] = nlohmann::json::object();
    for (const auto& [path, texts] : record.links) json["links"][path.string()] = texts;
    return json.dump(2) + "\n";
}

// The entry this place would write now, for judge_at to compare with; nullopt when the bundle's
// shipped entry can't be read.
std::optional<std::string> entry_written(int bundle_fd, const Place& place) {
    const auto shipped = read_at(bundle_fd, "share/applications/vesk.desktop", kMaxOwnFile);
    if (!shipped) return std::nullopt;
    return entry_text(*shipped, place);
}

// The form in which the record says the path was reached; with no entry, the path itself.
fs::path reached_of(const Record& record, const fs::path& path) {
    const auto it = record.reached.find(path);
    return it == record.reached.end() ? path : it->second;
}

// One or two places: the path and its reached form, each with its folder resolved and its last
// name kept as is, so a link at the file itself is not followed.
std::vector<fs::path> places_of(const Record& record, const fs::path& path) {
    std::vector<fs::path> places;
    for (const auto& way : {path, reached_of(record, path)}) {
        const fs::path at = resolve_existing(way.parent_path()) / way.filename();
        if (std::find(places.begin(), places.end(), at) == places.end()) places.push_back(at);
    }
    return places;
}

// Any place whose folder still exists makes the file reachable. Otherwise it is out of reach only
// when a recorded data folder holding it, in either form, is itself missing.
bool out_of_reach(const Record& record, const fs::path& path) {
    struct stat st {};
    for (const auto& at : places_of(record, path)) {
        if (::stat(at.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    }
    const fs::path reached = reached_of(record, path);
    for (const auto& data : record.datas) {
        // One an install made on the way, and an uninstall removed once empty, is not away.
        if (std::find(record.folders.begin(), record.folders.end(), data) != record.folders.end()) {
            continue;
        }
        const fs::path data_reached = reached_of(record, data);
        if ((inside(path, data) || inside(reached, data_reached)) &&
            (::stat(data.c_str(), &st) != 0 || ::stat(data_reached.c_str(), &st) != 0)) {
            return true;
        }
    }
    return false;
}

// Empty when there is no note. A line is kept only if it is lib_path or a folder above it.
std::vector<fs::path> read_made_note(int lib, const fs::path& lib_path) {
    std::vector<fs::path> folders;
    const auto text = read_at(lib, kMadeNote, kMaxOwnFile);
    if (!text) return folders;
    // Only folders on the way to this one: the note is never a list of anything else to remove.
    for (const auto& line : split_on(*text, '\n')) {
        const fs::path folder(line);
        if (folder == lib_path || inside(lib_path, folder)) folders.push_back(folder);
    }
    return folders;
}

// One path per line, replaced whole through write_at.
Result<void> write_made_note(int lib, const std::vector<fs::path>& folders) {
    std::string text;
    for (const auto& f : folders) text += f.string() + "\n";
    return write_at(lib, kMadeNote, text);
}

// Also clears the temporaries a dead writer of the note left.
void remove_made_note(int lib) {
    ::unlinkat(lib, kMadeNote, 0);
    clear_dead_writes(lib, kMadeNote);
}

// The longest paths come first, so /p/a/b goes before /p/a and a parent can become empty in time.
// remove_empty removes only empty ones, and the vector is taken by value so sorting leaves the
// caller's alone.
void remove_empty_folders(std::vector<fs::path> folders) {
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return a.string().size() > b.string().size();
    });
    for (const auto& folder : folders) remove_empty(folder);
}

Result<std::vector<DesktopFile>> desktop_files(int bundle_fd, const fs::path& bundle,
                                               const Place& place, const fs::path& data,
                                               const fs::path& reached) {
    // The entry comes first, marked as the entry, and each icon follows with its theme folder:
    // "hicolor/48x48/apps/vesk.png" gives data/icons/hicolor. Any shipped file that can't be read
    // fails the whole list, so nothing is written in part.
    std::vector<DesktopFile> files;
    const auto shipped = read_at(bundle_fd, "share/applications/vesk.desktop", kMaxOwnFile);
    if (!shipped) {
        return Error::Other(
            fmt::format("{}: not readable", (bundle / "share/applications" / kEntry).string()));
    }
    files.push_back({resolve_existing(data / "applications") / kEntry,
                     reached / "applications" / kEntry,
                     entry_text(*shipped, place),
                     true,
                     {}});
    const fs::path icons = data / "icons";
    for (const auto& icon : icons_of(bundle)) {
        const auto content = read_at(bundle_fd, "share/icons/" + icon, kMaxOwnFile * 16);
        if (!content) {
            return Error::Other(
                fmt::format("{}: not readable", (bundle / "share/icons" / icon).string()));
        }
        const fs::path rel(icon);
        files.push_back({resolve_existing((icons / rel).parent_path()) / rel.filename(),
                         reached / "icons" / rel, *content, false,
                         resolve_existing(icons / *rel.begin())});
    }
    return files;
}

Judged judge_at(int folder, const std::string& name, const fs::path& path, const Record* record,
                const Place& place, bool entry, const std::optional<std::string>& written) {
    struct stat st {};
    // Any lstat failure other than a missing name, such as no permission, counts as the user's, so
    // it is left alone.
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return {errno == ENOENT ? Whose::Missing : Whose::Users, {}, false, {}};
    }
    const auto text = read_regular_at(folder, name.c_str(), kMaxOwnFile * 16);
    // Not a readable regular file within the limit, such as a link or a folder: the user's.
    if (!text) return {Whose::Users, {}, false, {}};
    const auto other = entry ? marked_bundle(*text) : std::nullopt;
    // The mark names the bundle as it was reached then; a PREFIX/lib moved and linked back since
    // leads to the same one.
    const bool others = other && *other != string_value(place.bundle.string()) &&
                        !(fs::path(*other).is_absolute() &&
                          resolve_existing(fs::path(*other).lexically_normal()) == place.bundle);
    // True only when this place's own mark is a whole line of the entry.
    const bool marked = entry && ("\n" + *text).find(owner_mark(place)) != std::string::npos;
    if (others) {
        std::string icon;
        for (const auto& line : split_on(*text, '\n')) {
            // The last Icon= line wins, for the note on the other bundle's entry.
            if (line.starts_with("Icon=")) icon = line.substr(5);
        }
        return {Whose::Bundle, *other, false, icon};
    }
    if (record) {
        // What this install writes is ours too: one cut off after it wrote a file and before its
        // record said so left it under the digest of what was there before.
        if (const auto it = record->digests.find(path); it != record->digests.end()) {
            // Matching the recorded digest means untouched since it was written; matching
            // entry_written covers a write that came before its record.
            const bool ours = it->second == digest_of(*text) || (written && *written == *text);
            return {ours ? Whose::Ours : Whose::Users, {}, marked, {}};
        }
    }
    // Only a record of before digests vouches for what an earlier release wrote; with none, a
    // changed entry bearing the mark is one the user edited after an uninstall left it.
    const bool ours = record && !record->digested ? (entry ? marked : written == text)
                                                  : written && *written == *text;
    return {ours ? Whose::Ours : Whose::Users, {}, marked, {}};
}

// When installing, the note adds how to get this install's file in place of the one left.
std::string left_note(const fs::path& path, const Judged& judged, bool installing) {
    const std::string why =
        judged.whose == Whose::Bundle
            ? fmt::format("it belongs to the install of Vesk at {}", judged.bundle)
            : std::string("it is not what an install of Vesk wrote there, so it is yours");
    if (!installing) return fmt::format("{} was left as it is: {}", path.string(), why);
    return fmt::format(
        "{} was left as it is: {}; to have this install's, move it aside and run make install "
        "again",
        path.string(), why);
}

// nullopt when the name is not a link, can't be read, or holds empty text.
std::optional<std::string> link_text_at(int dir, const std::string& name) {
    char text[PATH_MAX];
    const ssize_t n = ::readlinkat(dir, name.c_str(), text, sizeof text);
    if (n <= 0) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(n));
}

// A record that lists links decides alone: a recorded path, or one of its places, must be at, and
// text must be one of the texts kept for it. With no such record, any of the four targets this
// place has written counts, the relative one included.
bool is_our_link(const std::string& text, const fs::path& at, const Record* record,
                 const Place& place) {
    if (record && !record->links.empty()) {
        for (const auto& [path, texts] : record->links) {
            const auto places = places_of(*record, path);
            if ((path == at || std::find(places.begin(), places.end(), at) != places.end()) &&
                std::find(texts.begin(), texts.end(), text) != texts.end()) {
                return true;
            }
        }
        return false;
    }
    const fs::path written(text);
    return written == place.link_target || written == place.program ||
           written == place.prefix / "lib" / kBundleName / "bin" / "vesk" ||
           written == fs::path("..") / "lib" / kBundleName / "bin" / "vesk";
}

// Only a theme that already has a cache gets it updated, so none is created. The tool runs quiet
// (-q), without needing index.theme (-t) and forced (-f). A failed fork, a missing tool (exit 127)
// and its exit status are all ignored, since this only refreshes.
void refresh_icon_cache(const fs::path& theme) {
    if (!exists_at(theme / "icon-theme.cache")) return;
    const std::string tool = "gtk-update-icon-cache", q = "-q", t = "-t", f = "-f",
                      where = theme.string();
    char* argv[] = {const_cast<char*>(tool.c_str()),  const_cast<char*>(q.c_str()),
                    const_cast<char*>(t.c_str()),     const_cast<char*>(f.c_str()),
                    const_cast<char*>(where.c_str()), nullptr};
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
        // Root's cache is read by every user's desktop, whatever root's umask.
        if (::geteuid() == 0) ::umask(022);
        ::execvp(tool.c_str(), argv);
        ::_exit(127);
    }
    int status = 0;
    // Retried when a caught signal interrupts the wait, so the child is always reaped.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Returns true only when it removed the file. A missing name or a folder is skipped without a
// failure. Other errors are added to failed under the path the user knows it by. The dead
// temporaries of that name go first, so none of them outlives the file.
bool remove_file_at(int dir, const fs::path& shown, const std::string& rel,
                    std::vector<std::pair<fs::path, std::string>>& failed) {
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
    if (::unlinkat(folder.get(), parts.back().c_str(), 0) != 0) {
        if (errno != ENOENT) failed.emplace_back(shown, std::strerror(errno));
        return false;
    }
    return true;
}

// Removes rel and then each folder above it within rel, reopening the walk from dir each time, and
// stops at the first one that is not empty or not there. For "icons/hicolor/48x48/apps" it tries
// apps, 48x48, hicolor and icons, but never dir itself.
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

// Removes the folder only if it is empty; when its parent can't be opened, nothing is done.
void remove_empty(const fs::path& path) {
    const UniqueFd parent = open_path(path.parent_path());
    if (parent.get() >= 0) ::unlinkat(parent.get(), path.filename().c_str(), AT_REMOVEDIR);
}

}  // namespace vesk::updater::bundle
