#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include "engine/error.hpp"
#include "engine/storage_fd.hpp"

namespace vesk::rollback {

// The exclusive lock of one journal folder (a lock on the folder itself, which adds no file to
// it). Where the file system keeps no such locks, threads of this program still take turns.
class FolderLock {
  public:
    // Waits until the folder is free. The wait is for a turn, not for storage: it is told to
    // the waits of the thread's work (`storage::current_waits`), and a stop of that work ends it
    // with `kStoppedWaiting`.
    static Result<FolderLock> acquire(const std::filesystem::path& folder);
    static constexpr const char* kStoppedWaiting = "stopped while waiting for the folder";

    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    ~FolderLock();

  private:
    FolderLock() = default;
    void release();

    storage::Fd fd_;      // its close, which drops the lock, is a call to storage
    bool local_ = false;  // held in this program's own table instead
    std::pair<std::uint64_t, std::uint64_t> key_{0, 0};
};

}  // namespace vesk::rollback
