#include "support/core/bundle_stage.hpp"

#include "support/core/bundle_owner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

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
        unsigned char random[6];
        randombytes_buf(random, sizeof random);
        std::string stage(prefix);
        for (const unsigned char c : random) stage += fmt::format("{:02x}", c);
        stage += '.';
        stage += name;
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
