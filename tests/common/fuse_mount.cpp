#include "tests/common/fuse_mount.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace vesk::testing {

namespace fs = std::filesystem;

FuseMount::FuseMount(std::vector<std::string> args, const fs::path& mount_point) {
    fs::create_directories(mount_point);
    struct stat outside {};
    ::lstat(mount_point.parent_path().c_str(), &outside);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // Mounted once the mount point lies on another device.
    for (int i = 0; i < 500; ++i) {
        struct stat here {};
        if (::lstat(mount_point.c_str(), &here) == 0 && here.st_dev != outside.st_dev) {
            mounted_ = true;
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// Whether `signal` sent to process `pid` still waits to be taken by one of its threads.
bool pending(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("ShdPnd:")) continue;
        const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (signal - 1)) & 1;
    }
    return false;
}

}  // namespace

void FuseMount::signal(int signal) const {
    if (pid_ <= 0 || ::kill(pid_, signal) != 0) return;
    // Taken once it leaves the pending set: its handler, a flag's store, runs as it is taken. A
    // test that stops the share and then reads it must never be answered by a server that has
    // not seen the signal yet.
    for (int i = 0; i < 20000 && pending(pid_, signal); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}

FuseMount::~FuseMount() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

}  // namespace vesk::testing
