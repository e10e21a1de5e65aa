#include "support/core/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace vesk::updater::bundle {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxEntries = 200000;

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

struct ReadArchive {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteArchive {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Splits an entry name into its components, without "." parts; nullopt when it is absolute or
// has a ".." part.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        if (slash == std::string_view::npos) slash = name.size();
        const auto part = name.substr(start, slash - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = slash + 1;
    }
    return parts;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts) {
    fs::path p = base;
    for (const auto& part : parts) p /= part;
    return p;
}

// A link target is kept only when, read from the link's folder, it stays inside the bundle.
bool link_stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> resolved(link_parts.begin(), link_parts.end() - 1);
    std::size_t start = 0;
    while (start <= target.size()) {
        auto slash = target.find('/', start);
        if (slash == std::string_view::npos) slash = target.size();
        const auto part = target.substr(start, slash - start);
        if (part == "..") {
            // Leaving the top-level folder leaves the bundle.
            if (resolved.size() <= 1) return false;
            resolved.pop_back();
        } else if (!part.empty() && part != ".") {
            resolved.emplace_back(part);
        }
        start = slash + 1;
    }
    return !resolved.empty();
}

Error archive_error(archive* a, std::string_view what) {
    const char* text = archive_error_string(a);
    return Error::Other(fmt::format("Failed to unpack the update archive: {}{}{}", what,
                                    text ? ": " : "", text ? text : ""));
}

Error refused(std::string_view name, std::string_view why) {
    return Error::Other(fmt::format("The update archive entry '{}' was refused: {}", name, why));
}

bool is_real_dir(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> running_bundle() {
    return g_running_bundle;
}

bool is_replaceable_location(const fs::path& bundle) {
    if (!bundle.is_absolute()) return false;
    const fs::path normal = bundle.lexically_normal();
    if (normal != bundle && normal / "" != bundle) return false;
    std::size_t depth = 0;
    for (const auto& part : normal.relative_path()) {
        if (part.empty()) continue;
        if (part == ".." || part == ".") return false;
        ++depth;
    }
    if (depth < 2) return false;  // "/" and the top-level folders themselves
    return *normal.relative_path().begin() != "usr";
}

bool holds_executable(const fs::path& bundle) {
    struct stat st {};
    return is_real_dir(bundle) && ::lstat((bundle / "bin" / "vesk").c_str(), &st) == 0 &&
           S_ISREG(st.st_mode);
}

Result<fs::path> unpack(const fs::path& archive_path, const fs::path& dest,
                        std::uint64_t max_unpacked_bytes) {
    std::unique_ptr<archive, ReadArchive> in(archive_read_new());
    std::unique_ptr<archive, WriteArchive> out(archive_write_disk_new());
    if (!in || !out) return Error::Other("Failed to unpack the update archive: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    // Our own checks below refuse absolute and ".." names; these guard the writes themselves.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        return archive_error(in.get(), "cannot open");
    }

    std::set<std::string> tops;
    std::uint64_t entries = 0, written = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(in.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return archive_error(in.get(), "damaged archive");
        if (++entries > kMaxEntries) {
            return Error::Other("Failed to unpack the update archive: too many entries");
        }
        const char* raw_name = archive_entry_pathname(entry);
        const std::string name = raw_name ? raw_name : "";
        const auto parts = safe_components(name);
        if (!parts) return refused(name, "absolute path or '..'");
        if (parts->empty()) continue;  // the archive's own "./"

        const auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        if (hardlink) {
            const auto link_parts = safe_components(hardlink);
            if (!link_parts || link_parts->empty() || link_parts->front() != parts->front()) {
                return refused(name, "hard link outside the bundle");
            }
            archive_entry_set_hardlink(entry, join(dest, *link_parts).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*parts, target)) {
                return refused(name, "link outside the bundle");
            }
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return refused(name, "not a file, folder or link");
        }
        if (parts->size() == 1 && type != AE_IFDIR) return refused(name, "not inside a folder");
        tops.insert(parts->front());
        if (tops.size() > 1) {
            return Error::Other("The update archive must hold exactly one top-level folder");
        }

        mode_t perm = archive_entry_perm(entry) & 0777;
        if (type == AE_IFDIR) perm |= 0700;  // later entries must be able to land inside
        archive_entry_set_perm(entry, perm);
        archive_entry_set_pathname(entry, join(dest, *parts).c_str());
        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            return archive_error(out.get(), name);
        }
        if (!hardlink && type == AE_IFREG) {
            const void* block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(in.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r < ARCHIVE_WARN) return archive_error(in.get(), name);
                written += size;
                if (written > max_unpacked_bytes) {
                    return Error::Other("Failed to unpack the update archive: too large");
                }
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
                    return archive_error(out.get(), name);
                }
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            return archive_error(out.get(), name);
        }
    }
    if (archive_write_close(out.get()) < ARCHIVE_WARN) return archive_error(out.get(), "close");
    if (tops.size() != 1) {
        return Error::Other("The update archive must hold exactly one top-level folder");
    }
    const fs::path top = dest / *tops.begin();
    if (!holds_executable(top)) {
        return Error::Other("The update archive holds no bin/vesk in its top-level folder");
    }
    return top;
}

Result<void> swap(const fs::path& current, const fs::path& fresh, const fs::path& aside) {
    if (::renameat2(AT_FDCWD, current.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
        return Error::from_errno(errno);
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, current.c_str(), RENAME_NOREPLACE);
        return Error::from_errno(err);
    }
    return {};
}

Result<void> touch(const fs::path& bundle) {
    if (::utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0) != 0) return Error::from_errno(errno);
    return {};
}

int privileged_swap_main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: vesk-update-helper <installed bundle> <new bundle>\n", stderr);
        return 2;
    }
    const fs::path installed = argv[1];
    const fs::path fresh = argv[2];
    if (!is_replaceable_location(installed) || !fresh.is_absolute() ||
        fresh.lexically_normal() != fresh || !holds_executable(installed) ||
        !holds_executable(fresh)) {
        std::fputs("vesk-update-helper: refused: not an installed bundle and a new bundle\n",
                   stderr);
        return 2;
    }

    // Copy first, so the new tree belongs to us and lies on the installed bundle's file system.
    const fs::path parent = installed.parent_path();
    std::string work_template = (parent / ".vesk-update-XXXXXX").string();
    if (!::mkdtemp(work_template.data())) {
        std::perror("vesk-update-helper: mkdtemp");
        return 1;
    }
    const fs::path work = work_template;
    std::error_code ec;
    fs::copy(fresh, work / "new", fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
    int code = 0;
    if (ec) {
        std::fprintf(stderr, "vesk-update-helper: copy: %s\n", ec.message().c_str());
        code = 1;
    } else if (auto swapped = swap(installed, work / "new", work / "old"); !swapped) {
        std::fprintf(stderr, "vesk-update-helper: %s\n", swapped.error().display().c_str());
        code = 1;
    } else {
        (void)touch(installed);
    }
    // Keep the old bundle if it could be neither replaced nor put back.
    if (holds_executable(installed)) fs::remove_all(work, ec);
    return code;
}

}  // namespace vesk::updater::bundle
