#include "engine/folder_lock.hpp"
#include "engine/storage_calls.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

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

// How often a waiting thread tries the lock again, and looks whether its work was stopped.
constexpr std::chrono::milliseconds kRetry{20};

// Says that the thread's work waits for the folder, once, and that it no longer does when done.
class Waiting {
  public:
    explicit Waiting(const fs::path& folder) : folder_(folder), waits_(storage::current_waits()) {}
    ~Waiting() {
        if (told_ && waits_->folder_wait) waits_->folder_wait(folder_, false);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

    void now() {
        if (told_ || !waits_) return;
        told_ = true;
        if (waits_->folder_wait) waits_->folder_wait(folder_, true);
    }
    bool stopped() const { return waits_ && waits_->stop.stop_requested(); }

  private:
    const fs::path& folder_;
    const storage::Waits* waits_;
    bool told_ = false;
};

}  // namespace

Result<FolderLock> FolderLock::acquire(const fs::path& folder) {
    FolderLock lock;
    lock.fd_ = storage::Fd(
        storage::call([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!lock.fd_.valid()) return Error::from_errno(errno);
    Waiting waiting(folder);
    for (;;) {
        if (storage::call([&] { return ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB); }) == 0) {
            // Work stopped while it waited gives its turn up, even one that just came.
            if (waiting.stopped()) return Error::Other(kStoppedWaiting);
            return lock;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) break;
        // Another run holds the folder: a turn to wait for, not storage.
        waiting.now();
        if (waiting.stopped()) return Error::Other(kStoppedWaiting);
        std::this_thread::sleep_for(kRetry);
    }
    // Network file systems may refuse a lock on a folder: threads of this program still queue.
    const int err = errno;
    if (err != EBADF && err != ENOLCK && err != EOPNOTSUPP && err != EINVAL)
        return Error::from_errno(err);
    struct stat st {};
    if (storage::call([&] { return ::fstat(lock.fd_.get(), &st); }) != 0)
        return Error::from_errno(errno);
    lock.key_ = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    LocalLocks& locks = local_locks();
    std::unique_lock guard(locks.mutex);
    while (locks.held.contains(lock.key_)) {
        waiting.now();
        if (waiting.stopped()) return Error::Other(kStoppedWaiting);
        locks.released.wait_for(guard, kRetry);
    }
    if (waiting.stopped()) return Error::Other(kStoppedWaiting);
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
    fd_.reset();  // closing the folder's descriptor drops its lock
}

}  // namespace vesk::rollback
