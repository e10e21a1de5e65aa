#include "engine/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

namespace vesk::rollback {

namespace fs = std::filesystem;

namespace {

// Folders locked by this program where the file system has no locks of its own.
struct LocalLocks {
    std::mutex mutex;
    std::condition_variable released;
    std::set<std::pair<std::uint64_t, std::uint64_t>> held;
};

LocalLocks& local_locks() {
    static LocalLocks locks;
    return locks;
}

}  // namespace

Result<FolderLock> FolderLock::acquire(const fs::path& folder) {
    FolderLock lock;
    lock.fd_ = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.fd_.valid()) return Error::from_errno(errno);
    for (;;) {
        if (::flock(lock.fd_.get(), LOCK_EX) == 0) return lock;
        if (errno == EINTR) continue;
        break;
    }
    // Network file systems may refuse a lock on a folder: threads of this program still queue.
    const int err = errno;
    if (err != EBADF && err != ENOLCK && err != EOPNOTSUPP && err != EINVAL)
        return Error::from_errno(err);
    struct stat st {};
    if (::fstat(lock.fd_.get(), &st) != 0) return Error::from_errno(errno);
    lock.key_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    LocalLocks& locks = local_locks();
    std::unique_lock guard(locks.mutex);
    locks.released.wait(guard, [&] { return !locks.held.contains(lock.key_); });
    locks.held.insert(lock.key_);
    lock.local_ = true;
    return lock;
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : fd_(std::move(other.fd_)), local_(std::exchange(other.local_, false)), key_(other.key_) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
        local_ = std::exchange(other.local_, false);
        key_ = other.key_;
    }
    return *this;
}

FolderLock::~FolderLock() {
    release();
}

void FolderLock::release() {
    if (local_) {
        LocalLocks& locks = local_locks();
        {
            std::lock_guard guard(locks.mutex);
            locks.held.erase(key_);
        }
        locks.released.notify_all();
        local_ = false;
    }
    fd_ = UniqueFd();  // closing the folder's descriptor drops its lock
}

}  // namespace vesk::rollback
