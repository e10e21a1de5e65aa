// A pass-through file system that answers every call after a fixed delay, standing for a network
// share where each call is a round trip. Caches are off so that every call of the program
// reaches it; calls are served on many threads, as a file server would.
//
//   slow_fs <source folder> <mount point> <delay in microseconds> [rw|rw-noflags [single]]
//
// Read-only, unless "rw" is given: then files can be made, written, renamed and removed too.
// "rw-noflags" is "rw" that refuses every rename flag (EINVAL), as the Linux NFS client does.
// "single" serves one call at a time: the library's many-threaded loop can fail its own check of
// a node's tree lock when renames, unlinks of open files and their releases race, which ends the
// server; a share that is never stopped needs no more.
//
// SIGUSR1 makes it stop answering, as a share whose server went away on a hard mount: every call,
// those under way included, waits until SIGUSR2 makes it answer again, or its caller is killed.
// Runs until it is sent SIGTERM or SIGINT, then unmounts (a stalled call is answered first).
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <pthread.h>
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

// False when the caller was killed meanwhile: the call then fails with EINTR, as on a hard
// network mount, where a process that waits on a server that went away can still be killed.
bool round_trip() {
    std::this_thread::sleep_for(g_delay);
    while (g_stalled.load() && !(g_session && fuse_session_exited(g_session))) {
        if (fuse_interrupted()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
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
    // The kernel's interrupt of a call whose caller was killed reaches `fuse_interrupted`; the
    // library's signal for it must not be one that stalls or answers.
    config->intr = 1;
    config->intr_signal = SIGRTMIN;
    return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    const int r = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st);
    return r == 0 ? 0 : -errno;
}

int on_readlink(const char* path, char* buffer, size_t size) {
    if (!round_trip()) return -EINTR;
    const ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int on_access(const char* path, int mask) {
    if (!round_trip()) return -EINTR;
    return ::access(real(path).c_str(), mask) == 0 ? 0 : -errno;
}

int on_opendir(const char* path, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return -errno;
    fi->fh = reinterpret_cast<std::uintptr_t>(dir);
    return 0;
}

int on_readdir(const char*, void* out, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    if (!round_trip()) return -EINTR;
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
    if (!round_trip()) return -EINTR;
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

int on_open(const char* path, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    const int fd = ::open(real(path).c_str(), fi->flags);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int on_flush(const char*, fuse_file_info*) {
    if (!round_trip()) return -EINTR;
    return 0;
}

int on_release(const char*, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int on_statfs(const char* path, struct statvfs* st) {
    if (!round_trip()) return -EINTR;
    return ::statvfs(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int result_of(int r) {
    return r == 0 ? 0 : -errno;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    const int fd = ::open(real(path).c_str(), fi->flags, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int on_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int on_fsync(const char*, int, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    return result_of(::fsync(static_cast<int>(fi->fh)));
}

int on_fsyncdir(const char*, int, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    return result_of(::fsync(::dirfd(reinterpret_cast<DIR*>(fi->fh))));
}

// Set by "rw-noflags": as the Linux NFS client, every rename flag is refused.
bool g_refuse_rename_flags = false;

int on_rename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0 && g_refuse_rename_flags) return -EINVAL;
    if (!round_trip()) return -EINTR;
    return result_of(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int on_unlink(const char* path) {
    if (!round_trip()) return -EINTR;
    return result_of(::unlink(real(path).c_str()));
}

int on_mkdir(const char* path, mode_t mode) {
    if (!round_trip()) return -EINTR;
    return result_of(::mkdir(real(path).c_str(), mode));
}

int on_rmdir(const char* path) {
    if (!round_trip()) return -EINTR;
    return result_of(::rmdir(real(path).c_str()));
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    return result_of(fi ? ::fchmod(static_cast<int>(fi->fh), mode)
                        : ::chmod(real(path).c_str(), mode));
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    return result_of(fi ? ::ftruncate(static_cast<int>(fi->fh), size)
                        : ::truncate(real(path).c_str(), size));
}

int on_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    if (!round_trip()) return -EINTR;
    return result_of(fi ? ::futimens(static_cast<int>(fi->fh), times)
                        : ::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

}  // namespace

int main(int argc, char** argv) {
    const bool writable = (argc == 5 || argc == 6) &&
                          (std::string(argv[4]) == "rw" || std::string(argv[4]) == "rw-noflags");
    const bool single = writable && argc == 6 && std::string(argv[5]) == "single";
    g_refuse_rename_flags = writable && std::string(argv[4]) == "rw-noflags";
    if (argc != 4 && !writable) {
        std::fprintf(stderr,
                     "usage: %s <source folder> <mount point> <delay in microseconds> "
                     "[rw|rw-noflags [single]]\n",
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
    if (writable) {
        ops.create = on_create;
        ops.write = on_write;
        ops.fsync = on_fsync;
        ops.fsyncdir = on_fsyncdir;
        ops.rename = on_rename;
        ops.unlink = on_unlink;
        ops.mkdir = on_mkdir;
        ops.rmdir = on_rmdir;
        ops.chmod = on_chmod;
        ops.truncate = on_truncate;
        ops.utimens = on_utimens;
    }

    std::vector<char*> args{argv[0], const_cast<char*>("-o"),
                            const_cast<char*>(writable ? "fsname=slow_fs" : "ro,fsname=slow_fs")};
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
    // The signals that end it are taken by a thread of their own: a signal handled on a thread
    // that waits in read(2) of the device can leave the loop waiting for a request that never
    // comes. The thread ends the session, then makes a request itself to wake a reader.
    sigset_t ending;
    sigemptyset(&ending);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    const std::string mount_point = argv[2];
    std::thread([ending, mount_point, session] {
        int sig = 0;
        sigwait(&ending, &sig);
        g_stalled.store(false);
        fuse_session_exit(session);
        struct stat st {};
        ::stat(mount_point.c_str(), &st);
    }).detach();
    // The library signals a thread whose call the kernel interrupts (a caller killed meanwhile,
    // or one that closes its files on its way out); set in on_init, the signal has no handler
    // of the library's, and its default would end this server.
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGRTMIN, &interrupt, nullptr);
    std::signal(SIGUSR1, on_stall);
    std::signal(SIGUSR2, on_answer);
    if (single) {
        const int result = fuse_loop(fs);
        fuse_unmount(fs);
        fuse_destroy(fs);
        return result == 0 ? 0 : 1;
    }
    fuse_loop_config* loop = fuse_loop_cfg_create();
    fuse_loop_cfg_set_max_threads(loop, 256);
    fuse_loop_cfg_set_idle_threads(loop, 64);
    const int result = fuse_loop_mt(fs, loop);
    fuse_loop_cfg_destroy(loop);
    fuse_unmount(fs);
    fuse_destroy(fs);
    return result == 0 ? 0 : 1;
}
