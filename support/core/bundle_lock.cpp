#include "support/core/bundle_lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

namespace vesk::updater::bundle {
namespace {

std::atomic<LockRefusal> g_lock_refusal{LockRefusal::None};
std::atomic<bool> g_posix_locks{false};

int try_lock(int fd) {
    switch (g_lock_refusal.load()) {
        case LockRefusal::All:
            errno = ENOLCK;
            return -1;
        case LockRefusal::ReadOnly:
            if ((::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
                errno = EBADF;
                return -1;
            }
            break;
        case LockRefusal::None:
            break;
    }
    if (g_posix_locks) {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (::fcntl(fd, F_SETLK, &whole) == 0) return 0;
        if (errno == EACCES || errno == EAGAIN) errno = EWOULDBLOCK;
        return -1;
    }
    return ::flock(fd, LOCK_EX | LOCK_NB);
}

// The places whose lock this process holds or is taking. On NFS, flock is emulated with POSIX
// locks, which belong to the process: a second open of the lock's file in the same process would
// be granted the lock again, and its close would drop the first one's. So the file is opened
// once per process: a second taker here finds the place busy without opening it.
using PlaceKey = std::tuple<dev_t, ino_t, std::string>;
std::mutex g_taken_mutex;
std::set<PlaceKey> g_taken;

}  // namespace

void set_lock_refusal_for_tests(LockRefusal refusal) {
    g_lock_refusal = refusal;
}

void set_posix_locks_for_tests(bool posix) {
    g_posix_locks = posix;
}

std::string lock_file_name(std::string_view name) {
    return fmt::format(".{}.lock", name);
}

PlaceLock PlaceLock::take(int parent_fd, std::string_view name) {
    PlaceLock lock;
    lock.file_ = lock_file_name(name);
    struct stat parent {};
    if (::fstat(parent_fd, &parent) != 0) {
        lock.error_ = errno;
        return lock;
    }
    {
        const std::lock_guard guard(g_taken_mutex);
        if (!g_taken.emplace(parent.st_dev, parent.st_ino, lock.file_).second) {
            lock.error_ = EWOULDBLOCK;
            lock.state_ = State::Busy;
            return lock;
        }
    }
    lock.dev_ = parent.st_dev;
    lock.ino_ = parent.st_ino;
    lock.parent_ = UniqueFd(::fcntl(parent_fd, F_DUPFD_CLOEXEC, 0));
    lock.take_at(parent_fd);
    if (!lock.held()) lock.forget();
    return lock;
}

void PlaceLock::forget() {
    const std::lock_guard guard(g_taken_mutex);
    g_taken.erase(PlaceKey(dev_, ino_, file_));
}

void PlaceLock::take_at(int parent_fd) {
    PlaceLock& lock = *this;
    for (int attempt = 0; attempt < 8; ++attempt) {
        constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        UniqueFd fd(::openat(parent_fd, lock.file_.c_str(), kFlags | O_CREAT | O_EXCL, 0644));
        const bool made = fd.get() >= 0;
        if (!made && errno == EEXIST) {
            fd = UniqueFd(::openat(parent_fd, lock.file_.c_str(), kFlags));
            // Deleted by the command that held it between the two opens: make it again.
            if (fd.get() < 0 && errno == ENOENT) continue;
        }
        if (fd.get() < 0 || try_lock(fd.get()) != 0) {
            lock.error_ = errno;
            lock.state_ = errno == EWOULDBLOCK ? State::Busy : State::Refused;
            // Where locks are refused, the file guards nothing: it does not stay.
            if (made && lock.state_ == State::Refused) ::unlinkat(parent_fd, lock.file_.c_str(), 0);
            return;
        }
        struct stat held {};
        struct stat named {};
        // The file may have been deleted by the command that held it: its lock guards nothing.
        if (::fstat(fd.get(), &held) == 0 &&
            ::fstatat(parent_fd, lock.file_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode)) {
            lock.fd_ = std::move(fd);
            lock.state_ = State::Held;
            return;
        }
    }
    lock.error_ = EAGAIN;
    lock.state_ = State::Busy;
}

PlaceLock::PlaceLock(PlaceLock&& other) noexcept
    : fd_(std::move(other.fd_)),
      parent_(std::move(other.parent_)),
      file_(std::move(other.file_)),
      state_(std::exchange(other.state_, State::Refused)),
      error_(other.error_),
      dev_(other.dev_),
      ino_(other.ino_) {}

PlaceLock& PlaceLock::operator=(PlaceLock&& other) noexcept {
    if (this != &other) {
        remove();
        fd_ = std::move(other.fd_);
        parent_ = std::move(other.parent_);
        file_ = std::move(other.file_);
        state_ = std::exchange(other.state_, State::Refused);
        error_ = other.error_;
        dev_ = other.dev_;
        ino_ = other.ino_;
    }
    return *this;
}

void PlaceLock::remove() {
    if (state_ != State::Held) return;
    // Deleted while held, so that no other command takes a lock on a file about to go; closed
    // right after, so that a share keeping it under a hidden name lets it go.
    ::unlinkat(parent_.get(), file_.c_str(), 0);
    fd_ = UniqueFd();
    state_ = State::Refused;
    forget();
}

std::string busy_note(const std::filesystem::path& bundle) {
    return fmt::format(
        "Another install, update or uninstall of Vesk is running at {}; nothing was changed. Try "
        "again once it has ended.",
        bundle.string());
}

std::string lock_refused_note(const std::filesystem::path& folder, int err) {
    return fmt::format(
        "The file system of {} refuses file locks ({}), so this ran without one: an update "
        "cut off there is not cleared up by the next start.",
        folder.string(), std::strerror(err));
}

}  // namespace vesk::updater::bundle
