#pragma once

#include <cstdio>
#include <cstring>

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

}  // namespace vesk::testing
