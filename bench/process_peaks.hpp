#pragma once

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/common/proc_status.hpp"

namespace vesk::bench {

// Threads of this process now.
inline int threads_now() {
    return static_cast<int>(testing::proc_status("Threads"));
}

// Descriptors open, less the one that counts them; -1 when there is none left to count with.
inline int descriptors_now() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n - 1;
}

// The most threads and descriptors seen, looked at every millisecond.
class Peaks {
  public:
    Peaks() {
        sampler_ = std::thread([this] {
            while (!done_) {
                threads_ = std::max(threads_.load(), threads_now());
                descriptors_ = std::max(descriptors_.load(), descriptors_now());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~Peaks() { stop(); }
    void stop() {
        done_ = true;
        if (sampler_.joinable()) sampler_.join();
    }
    int threads() const { return threads_; }
    int descriptors() const { return descriptors_; }

  private:
    std::atomic<bool> done_{false};
    std::atomic<int> threads_{0};
    std::atomic<int> descriptors_{0};
    std::thread sampler_;
};

}  // namespace vesk::bench
