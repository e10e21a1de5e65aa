/*
 * Decides whether a path may hold a bundle and whether it holds one, and reads the marker that
 * lists a bundle's files. A place is judged twice on its text: as given, and with its parent
 * resolved through links, so that a link cannot lead into /usr. require_bundle then opens the
 * folder without following a link and needs a marker that parses and a regular bin/vesk.
 * running_bundle answers from /proc/self/exe, read once while static objects are built.
 */
#include "support/core/bundle_place.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_fs.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

// "/opt/vesk/bin/vesk" gives "/opt/vesk"; a program under any other name or folder gives no
// bundle.
std::optional<fs::path> bundle_of_executable(const fs::path& exe) {
    if (exe.filename() != "vesk" || exe.parent_path().filename() != "bin") return std::nullopt;
    return exe.parent_path().parent_path();
}

std::optional<fs::path> read_self_exe() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return bundle_of_executable(exe);
}

// Recorded before main so that a later replacement of the bundle cannot change the answer.
const std::optional<fs::path> g_running_bundle = read_self_exe();

bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> running_bundle() {
    return g_running_bundle;
}

namespace {

// The marker is a short list; anything larger is not one.
constexpr std::size_t kMaxMarkerBytes = 1 << 20;

bool is_allowed_text(const fs::path& bundle) {
    if (!bundle.is_absolute()) return false;
    const fs::path normal = bundle.lexically_normal();
    // Only text already in normal form passes, with or without a trailing slash: "/opt//vesk" and
    // "/opt/x/../vesk" are refused.
    if (normal != bundle && normal / "" != bundle) return false;
    std::vector<std::string> parts;
    for (const auto& part : normal.relative_path()) {
        if (part.empty()) continue;
        if (part == ".." || part == ".") return false;
        parts.push_back(part.string());
    }
    // "/opt" has one part and is refused, "/opt/vesk" passes; "/usr/vesk" is refused while
    // "/usr/local/vesk" passes.
    if (parts.size() < 2) return false;  // "/" and the top-level folders themselves
    // /usr belongs to the system's packages; /usr/local is the administrator's.
    if (parts[0] == "usr") return parts.size() >= 3 && parts[1] == "local";
    return true;
}

}  // namespace

Error not_a_bundle(const fs::path& bundle) {
    return Error::Other(fmt::format(
        "{} is not a Vesk bundle; reinstall Vesk (make install, see its README) to update it",
        bundle.string()));
}

// Judged on the text and on where it leads: /lib/vesk is /usr/lib/vesk where /lib links to
// /usr/lib.
bool is_allowed_place(const fs::path& bundle) {
    if (!is_allowed_text(bundle)) return false;
    // With a trailing slash the last name is empty: "/opt/vesk/" is judged as "/opt/vesk".
    const fs::path dir = bundle.filename().empty() ? bundle.parent_path() : bundle;
    std::error_code ec;
    // Only the parent is resolved, so a bundle that is itself a link is not followed here; where
    // /lib links to /usr/lib, "/lib/vesk" becomes "/usr/lib/vesk" and is refused.
    const fs::path parent = fs::weakly_canonical(dir.parent_path(), ec);
    return !ec && is_allowed_text(parent / dir.filename());
}

Result<std::vector<std::string>> owned_files_at(int bundle_fd) {
    const std::string marker(kMarkerName);
    const auto read = read_regular_at(bundle_fd, marker.c_str(), kMaxMarkerBytes);
    // A marker that is missing is told apart from one that is there but cannot be read as a
    // regular file within the size limit.
    if (!read) {
        struct stat st {};
        if (::fstatat(bundle_fd, marker.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return Error::Other(fmt::format("no {}", marker));
        }
        return Error::Other(fmt::format("{} is not a marker file", marker));
    }
    const std::string& text = *read;
    std::vector<std::string> files;
    bool header = true;
    std::size_t start = 0;
    // A last line without a newline still counts; empty text leaves `header` set and is refused
    // after the loop.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (header) {
            if (line != kMarkerHeader)
                return Error::Other(fmt::format("{} is not a marker", marker));
            header = false;
            continue;
        }
        if (line.empty()) continue;
        // One entry that leaves the bundle or names nothing refuses the whole marker, and its
        // parts are rejoined with single slashes so they compare with the paths holds_below
        // builds.
        const auto parts = safe_components(line);
        if (!parts || parts->empty()) {
            return Error::Other(fmt::format("{} names '{}' outside the bundle", marker, line));
        }
        std::string joined;
        for (const auto& part : *parts) joined += (joined.empty() ? "" : "/") + part;
        files.push_back(std::move(joined));
    }
    if (header) return Error::Other(fmt::format("{} is not a marker", marker));
    return files;
}

Result<void> require_bundle(const fs::path& bundle) {
    if (!is_allowed_place(bundle)) return not_a_bundle(bundle);
    // O_NOFOLLOW refuses a bundle that is itself a link, and every later look is made through this
    // descriptor.
    UniqueFd fd(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return not_a_bundle(bundle);
    struct stat bin {};
    struct stat exe {};
    // bin must be a real folder and bin/vesk a regular file, neither of them a link.
    if (!owned_files_at(fd.get()) || ::fstatat(fd.get(), "bin", &bin, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(bin.st_mode) || ::fstatat(fd.get(), "bin/vesk", &exe, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(exe.st_mode)) {
        return not_a_bundle(bundle);
    }
    return {};
}

bool is_replaceable_location(const fs::path& bundle) {
    return require_bundle(bundle).ok();
}

// Unlike require_bundle, neither the place nor the marker is checked, only a real folder holding a
// regular bin/vesk.
bool holds_executable(const fs::path& bundle) {
    struct stat st {};
    return is_real_dir(bundle) && ::lstat((bundle / "bin" / "vesk").c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

}  // namespace vesk::updater::bundle
