#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace vesk::testing {

// The number a line of /proc/self/status gives for `key` ("Threads", "VmHWM"…); -1 when it is
// not there.
inline long proc_status(const char* key) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) return -1;
    char line[256];
    long value = -1;
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, key, n) == 0 && line[n] == ':' &&
            std::sscanf(line + n + 1, "%ld", &value) == 1)
            break;
    std::fclose(status);
    return value;
}

// proc_status(key) once it is at most `most`, or as it still is after `within`. The kernel counts
// a thread until it has exited, which is a while after the program stopped counting it: a
// detached thread's last steps (its count, its locals) come before its end.
inline long proc_status_at_most(const char* key, long most,
                                std::chrono::milliseconds within = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        const long value = proc_status(key);
        if (value <= most || std::chrono::steady_clock::now() >= until) return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace vesk::testing
