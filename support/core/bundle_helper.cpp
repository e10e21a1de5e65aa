#include "support/core/bundle_helper.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/unique_fd.hpp"
#include "support/core/bundle_exchange.hpp"
#include "support/core/bundle_fs.hpp"
#include "support/core/bundle_lock.hpp"
#include "support/core/bundle_place.hpp"
#include "support/core/bundle_recover.hpp"
#include "support/core/bundle_rename.hpp"
#include "support/core/bundle_stage.hpp"
#include "support/core/bundle_unpack.hpp"
#include "support/core/bundle_writers.hpp"
#include "support/core/minisign.hpp"
#include "support/core/release.hpp"

namespace vesk::updater::bundle {
namespace fs = std::filesystem;

namespace {

int helper_failed(std::string_view what) {
    std::fprintf(stderr, "vesk-update-helper: %.*s\n", static_cast<int>(what.size()), what.data());
    return 1;
}

// Copies at most `max_bytes` of the archive the user handed over into a file of our own.
Result<void> copy_archive(const fs::path& from, int to, std::uint64_t max_bytes) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) return Error::from_errno(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISREG(st.st_mode)) return Error::Other("the archive is not a file");
    std::uint64_t copied = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        if (copied > max_bytes) return Error::Other("The update archive is too large");
        if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) {
            return Error::from_errno(errno);
        }
    }
    if (::lseek(to, 0, SEEK_SET) != 0) return Error::from_errno(errno);
    return {};
}

void print_note(const std::string& note) {
    std::fprintf(stdout, "%s\n", note.c_str());
}

// Everything after the arguments were accepted; works relative to the folder of the bundle.
// The caller holds the lock of the place, and has recovered what was cut off there.
int install_privileged(int parent, const fs::path& parent_path, const std::string& bundle_name,
                       const fs::path& archive_path, std::string_view signature_text,
                       std::string_view public_key) {
    const ClientOptions limits;
    // A folder only root can enter, beside the installed bundle.
    const auto stage = make_stage(parent, kUpdateStagePrefix, bundle_name, 0700);
    if (!stage) return helper_failed(fmt::format("staging folder: {}", std::strerror(errno)));
    const UniqueFd stage_fd = open_folder_at(parent, stage->c_str());
    int code = 1;
    [&] {
        if (stage_fd.get() < 0) {
            helper_failed(fmt::format("staging folder: {}", std::strerror(errno)));
            return;
        }
        UniqueFd archive(::openat(stage_fd.get(), kArchiveName,
                                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (archive.get() < 0) {
            helper_failed(fmt::format("archive: {}", std::strerror(errno)));
            return;
        }
        if (auto copied = copy_archive(archive_path, archive.get(), limits.max_archive_bytes);
            !copied) {
            helper_failed(fmt::format("archive: {}", copied.error().display()));
            return;
        }
        // Only the copy, which the user cannot reach, is verified and unpacked.
        auto key = minisign::decode_public_key(public_key);
        if (!key) {
            helper_failed(key.error().display());
            return;
        }
        auto signature = minisign::decode_signature(signature_text);
        if (!signature) {
            helper_failed(signature.error().display());
            return;
        }
        if (auto ok =
                minisign::verify_fd(*key, *signature, archive.get(), limits.max_archive_bytes);
            !ok) {
            helper_failed(ok.error().display());
            return;
        }
        if (::mkdirat(stage_fd.get(), kUnpackedName, 0700) != 0) {
            helper_failed(fmt::format("unpack: {}", std::strerror(errno)));
            return;
        }
        const UniqueFd unpacked = open_folder_at(stage_fd.get(), kUnpackedName);
        if (unpacked.get() < 0) {
            helper_failed(fmt::format("unpack: {}", std::strerror(errno)));
            return;
        }
        auto top = unpack_at(archive.get(), unpacked.get(),
                             {limits.max_unpacked_bytes, limits.max_unpacked_entries});
        if (!top) {
            helper_failed(top.error().display());
            return;
        }
        if (move_noreplace_at(unpacked.get(), top->c_str(), stage_fd.get(),
                              std::string(kStagedName).c_str()) != 0) {
            helper_failed(fmt::format("unpack: {}", std::strerror(errno)));
            return;
        }
        crash_point("unpacked");
        auto replaced = replace_at(parent, bundle_name, stage_fd.get(), parent_path / *stage);
        if (!replaced) {
            helper_failed(replaced.error().display());
            return;
        }
        if (replaced->unsettled) {
            print_note(*replaced->unsettled + ".");
            code = 3;
            return;
        }
        if (replaced->kept) print_note(kept_note(parent_path / *replaced->kept));
        code = 0;
    }();
    // Cleared while the place's lock is held, so that no recovery takes it for a cut-off update.
    clear_stage(parent, *stage);
    return code;
}

}  // namespace

int privileged_swap_main(int argc, char** argv, std::string_view public_key) {
    if (argc != 4) {
        std::fputs("usage: vesk-update-helper <installed bundle> <archive> <signature>\n", stderr);
        return 2;
    }
    const fs::path installed = argv[1];
    const fs::path archive = argv[2];
    const std::string_view signature = argv[3];
    const auto refuse = [](std::string_view why) {
        std::fprintf(stderr, "vesk-update-helper: refused: %.*s\n", static_cast<int>(why.size()),
                     why.data());
        return 2;
    };
    if (!archive.is_absolute() || signature.empty()) {
        return refuse("not an installed bundle, an archive and its signature");
    }
    if (!is_allowed_place(installed)) return refuse(not_a_bundle(installed).display());
    const fs::path bundle = installed.lexically_normal();
    const std::string name = (bundle.filename().empty() ? bundle.parent_path() : bundle).filename();
    const fs::path parent_path =
        (bundle.filename().empty() ? bundle.parent_path() : bundle).parent_path();
    // From here on the folder is reached through its descriptor, whatever happens to the path.
    UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (parent.get() < 0 || ::fstat(parent.get(), &st) != 0) {
        return refuse("the installed bundle's folder cannot be opened");
    }
    // In a folder that others may write, the staging folder and the bundle could be swapped
    // under us.
    if (st.st_uid != ::geteuid() || others_may_write_at(parent.get(), st)) {
        return refuse("the installed bundle's folder is writable by others");
    }
    // What a command before left half done is finished first: until then the place may even be
    // empty, between the renames of an exchange on a file system without rename flags.
    const auto place_lock = PlaceLock::take(parent.get(), name);
    if (place_lock.state() == PlaceLock::State::Busy) {
        return helper_failed(busy_note(parent_path / name));
    }
    for (const auto& note : recover_under(parent.get(), parent_path, name, place_lock)) {
        print_note(note);
    }
    UniqueFd own = open_folder_at(parent.get(), name.c_str());
    struct stat exe {};
    if (own.get() < 0 || !owned_files_at(own.get()) ||
        ::fstatat(own.get(), "bin/vesk", &exe, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(exe.st_mode)) {
        return refuse(not_a_bundle(bundle).display());
    }
    own = UniqueFd();
    // Where the file system refuses every lock the update still runs, and says so.
    if (!place_lock.held()) print_note(lock_refused_note(parent_path, place_lock.error()));
    return install_privileged(parent.get(), parent_path, name, archive, signature, public_key);
}

}  // namespace vesk::updater::bundle
