// A pass-through file system that answers every call after a fixed delay, standing for a network
// share where each call is a round trip. Caches are off so that every call of the program
// reaches it; calls are served on many threads, as a file server would.
//
//   slow_fs <source folder> <mount point> <delay in microseconds>
//
// SIGUSR1 makes it stop answering, as a share whose server went away on a hard mount: every call,
// those under way included, waits until SIGUSR2 makes it answer again. Runs until it is sent
// SIGTERM or SIGINT, then unmounts (a stalled call is answered first).
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_source;
std::chrono::microseconds g_delay{1000};
std::atomic<bool> g_stalled{false};
fuse_session* g_session = nullptr;

void round_trip() {
    std::this_thread::sleep_for(g_delay);
    while (g_stalled.load() && !(g_session && fuse_session_exited(g_session)))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void on_stall(int) {
    g_stalled.store(true);
}

void on_answer(int) {
    g_stalled.store(false);
}

std::string real(const char* path) {
    return g_source + path;
}

void* on_init(fuse_conn_info*, fuse_config* config) {
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    config->direct_io = 1;
    config->kernel_cache = 0;
    return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    round_trip();
    const int r = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st);
    return r == 0 ? 0 : -errno;
}

int on_readlink(const char* path, char* buffer, size_t size) {
    round_trip();
    const ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int on_access(const char* path, int mask) {
    round_trip();
    return ::access(real(path).c_str(), mask) == 0 ? 0 : -errno;
}

int on_opendir(const char* path, fuse_file_info* fi) {
    round_trip();
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return -errno;
    fi->fh = reinterpret_cast<std::uintptr_t>(dir);
    return 0;
}

int on_readdir(const char*, void* out, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    round_trip();
    DIR* dir = reinterpret_cast<DIR*>(fi->fh);
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        if (fill(out, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0))) break;
    }
    return 0;
}

int on_releasedir(const char*, fuse_file_info* fi) {
    round_trip();
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
    round_trip();
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    round_trip();
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int on_flush(const char*, fuse_file_info*) {
    round_trip();
    return 0;
}

int on_release(const char*, fuse_file_info* fi) {
    round_trip();
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int on_statfs(const char* path, struct statvfs* st) {
    round_trip();
    return ::statvfs(real(path).c_str(), st) == 0 ? 0 : -errno;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <source folder> <mount point> <delay in microseconds>\n",
                     argv[0]);
        return 2;
    }
    char* resolved = ::realpath(argv[1], nullptr);
    if (!resolved) {
        std::perror(argv[1]);
        return 2;
    }
    g_source = resolved;
    std::free(resolved);
    g_delay = std::chrono::microseconds(std::strtoll(argv[3], nullptr, 10));

    fuse_operations ops{};
    ops.init = on_init;
    ops.getattr = on_getattr;
    ops.readlink = on_readlink;
    ops.access = on_access;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.releasedir = on_releasedir;
    ops.open = on_open;
    ops.read = on_read;
    ops.flush = on_flush;
    ops.release = on_release;
    ops.statfs = on_statfs;

    std::vector<char*> args{argv[0], const_cast<char*>("-o"),
                            const_cast<char*>("ro,fsname=slow_fs")};
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
    fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
    // fuse_new keeps what it needs of the arguments it parsed.
    fuse_opt_free_args(&fargs);
    if (!fs) return 1;
    if (fuse_mount(fs, argv[2]) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    fuse_session* session = fuse_get_session(fs);
    g_session = session;
    fuse_set_signal_handlers(session);
    std::signal(SIGUSR1, on_stall);
    std::signal(SIGUSR2, on_answer);
    fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, 256);
    fuse_loop_cfg_set_idle_threads(loop, 64);
    const int result = fuse_loop_mt(fs, loop);
    fuse_loop_cfg_destroy(loop);
    fuse_remove_signal_handlers(session);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return result == 0 ? 0 : 1;
}
