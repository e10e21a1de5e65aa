#pragma once

// The lock of a bundle's place: every command of its lifecycle (install, uninstall, an update by
// the program or by the helper, the start's recovery) holds it while it changes anything there,
// so that two of them never work on one place at once. A file beside the bundle, opened for
// writing, as locks on NFS need. A process opens it once: on NFS flock is emulated with POSIX
// locks, which belong to the process, so a second open in it would take the lock again and its
// close drop it; a second taker in the same process finds the place busy.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/unique_fd.hpp"

namespace vesk::updater::bundle {

// Tests stand in for file systems whose locks are refused: as NFS refuses them to a descriptor
// not open for writing (EBADF), or all of them (ENOLCK).
enum class LockRefusal { None, ReadOnly, All };
void set_lock_refusal_for_tests(LockRefusal refusal);
// Tests stand in for NFS's flock, which the client emulates with POSIX locks: those belong to the
// process, so that one open of the file in it takes the lock again and a close drops it.
void set_posix_locks_for_tests(bool posix);

// `.<name>.lock` beside the bundle `name`.
std::string lock_file_name(std::string_view name);

class PlaceLock {
  public:
    enum class State { Held, Busy, Refused };
    // Tries once, without waiting: a command that finds another running says so and changes
    // nothing.
    static PlaceLock take(int parent_fd, std::string_view name);
    State state() const { return state_; }
    bool held() const { return state_ == State::Held; }
    // Why the lock was refused or busy, as the system says it.
    int error() const { return error_; }
    // Lets go, deleting the lock's file first, so that nothing of it stays beside the bundle.
    // A command that opened the file before it went finds, once it gets the lock, that the file
    // is no longer the place's, and tries again.
    void remove();

    PlaceLock() = default;
    PlaceLock(PlaceLock&& other) noexcept;
    PlaceLock& operator=(PlaceLock&& other) noexcept;
    ~PlaceLock() { remove(); }

  private:
    void take_at(int parent_fd);
    void forget();  // no longer taken by this process

    UniqueFd fd_;
    UniqueFd parent_;
    std::string file_;
    State state_ = State::Refused;
    int error_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// What the user is told when another command holds the lock of `bundle`'s place.
std::string busy_note(const std::filesystem::path& bundle);

// What the user is told when the file system of `folder` refuses the lock.
std::string lock_refused_note(const std::filesystem::path& folder, int err);

}  // namespace vesk::updater::bundle
