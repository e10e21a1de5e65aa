// A pass-through file system that answers every call after a fixed delay, standing for a network
// share where each call is a round trip. Caches are off so that every call of the program
// reaches it; calls are served on many threads, as a file server would. Locks taken with flock(2)
// are the server's, as on NFS.
//
//   slow_fs <source folder> <mount point> <delay in microseconds> [rw|rw-noflags [options]]
//
// Read-only, unless "rw" is given: then files can be made, written, renamed and removed too.
// "rw-noflags" is "rw" that refuses every rename flag (EINVAL), as the Linux NFS client does.
// Options:
//   single            serves one call at a time: the library's many-threaded loop can fail its
//                     own check of a node's tree lock when renames, unlinks of open files and
//                     their releases race, which ends the server; a share never stopped needs no
//                     more.
//   writeback         the kernel caches writes and sends them later, at its pace or when a file
//                     is closed or synced, as NFS and SMB clients do.
//   rate=<bytes/s>    a link of that bandwidth each way: reads and writes take their time.
//   write-rate=<b/s>  the same for writes only.
//   read-rate=<b/s>   the same for reads only.
//   write-rate-from=<offset>:<b/s>
//                     writes past <offset> in a file cross at the second rate: in every file
//                     written beyond it, the rate falls (or rises) there, mid-copy or mid-save.
//   answered-delay=<microseconds>
//                     the delay of every call once SIGUSR2 has made it answer again: a share
//                     that was slow before it stopped, and is quick once back.
//   eio-write=<k>[:<file>]
//                     the k-th write call over the mount (counted from 1 across every file, in
//                     the order the server takes them) fails with EIO, as a server whose disk
//                     failed it; the calls after it go through. With <file>, the file is made
//                     once that call has failed, so that a test knows whether its path reached it.
//   stop-at=<file>    once <file> exists, holding a number k, it stops answering (as on SIGUSR1)
//                     at the k-th call after (never for 0), and then writes the call's name to
//                     "<file>.stopped"; at exit it writes the number of calls counted to
//                     "<file>.count".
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
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string g_source;
// Microseconds before each call is answered; g_answered_delay takes its place on SIGUSR2 when
// given (-1 when not).
std::atomic<long long> g_delay{1000};
long long g_answered_delay = -1;
std::atomic<bool> g_stalled{false};
fuse_session* g_session = nullptr;
bool g_writeback = false;

// "stop-at": the control file, the call to stop at once armed (-1 before), the calls counted.
std::string g_control;
std::mutex g_arming;
std::atomic<long> g_stop_at{-1};
std::atomic<long> g_calls{0};

void count(const char* call) {
    if (g_stop_at.load() < 0) {
        std::lock_guard lock(g_arming);
        if (g_stop_at.load() < 0) {
            long k = -1;
            if (!(std::ifstream(g_control) >> k) || k < 0) return;
            g_stop_at.store(k);
        }
    }
    if (g_calls.fetch_add(1) + 1 != g_stop_at.load()) return;
    g_stalled.store(true);
    std::ofstream(g_control + ".stopped") << call << '\n';
}

// A link's bandwidth one way: transfers take turns, each for its size at the rate.
struct Link {
    double rate = 0;  // bytes per second, 0 for no limit
    std::mutex mutex;
    std::chrono::steady_clock::time_point free{};

    // When a transfer of `bytes` at `at` bytes per second, sent now, has crossed: in the order
    // sent, as over one connection.
    std::chrono::steady_clock::time_point reserve(std::size_t bytes, double at) {
        const auto now = std::chrono::steady_clock::now();
        if (at <= 0 || bytes == 0) return now;
        const auto takes = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / at));
        std::lock_guard lock(mutex);
        free = std::max(free, now) + takes;
        return free;
    }
    void carry(std::size_t bytes) { std::this_thread::sleep_until(reserve(bytes, rate)); }
};
Link g_reads, g_writes;
// "write-rate-from": from this offset of a file on, writes cross at g_later_rate.
off_t g_later_from = -1;
double g_later_rate = 0;

// "eio-write": the write call that fails (0 for none), the writes counted, the file to make.
long g_eio_write = 0;
std::atomic<long> g_writes_counted{0};
std::string g_eio_said;

// Whether this write call is the one that fails.
bool fails_with_eio() {
    if (g_eio_write <= 0 || g_writes_counted.fetch_add(1) + 1 != g_eio_write) return false;
    if (!g_eio_said.empty()) std::ofstream(g_eio_said) << g_eio_write << '\n';
    return true;
}

// False when the caller was killed meanwhile: the call then fails with EINTR, as on a hard
// network mount, where a process that waits on a server that went away can still be killed.
bool round_trip(const char* call) {
    if (!g_control.empty()) count(call);
    std::this_thread::sleep_for(std::chrono::microseconds(g_delay.load()));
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
    if (g_answered_delay >= 0) g_delay.store(g_answered_delay);
    g_stalled.store(false);
}

std::string real(const char* path) {
    return g_source + path;
}

void* on_init(fuse_conn_info* conn, fuse_config* config) {
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // The kernel's write cache works only through the page cache.
    config->direct_io = g_writeback ? 0 : 1;
    config->kernel_cache = 0;
    if (g_writeback) conn->want |= FUSE_CAP_WRITEBACK_CACHE;
    // The kernel's interrupt of a call whose caller was killed reaches `fuse_interrupted`; the
    // library's signal for it must not be one that stalls or answers.
    config->intr = 1;
    config->intr_signal = SIGRTMIN;
    return nullptr;
}

int on_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
    if (!round_trip("getattr")) return -EINTR;
    const int r = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::lstat(real(path).c_str(), st);
    return r == 0 ? 0 : -errno;
}

int on_readlink(const char* path, char* buffer, size_t size) {
    if (!round_trip("readlink")) return -EINTR;
    const ssize_t n = ::readlink(real(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int on_access(const char* path, int mask) {
    if (!round_trip("access")) return -EINTR;
    return ::access(real(path).c_str(), mask) == 0 ? 0 : -errno;
}

int on_opendir(const char* path, fuse_file_info* fi) {
    if (!round_trip("opendir")) return -EINTR;
    DIR* dir = ::opendir(real(path).c_str());
    if (!dir) return -errno;
    fi->fh = reinterpret_cast<std::uintptr_t>(dir);
    return 0;
}

int on_readdir(const char*, void* out, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
               fuse_readdir_flags) {
    if (!round_trip("readdir")) return -EINTR;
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
    if (!round_trip("releasedir")) return -EINTR;
    ::closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

// With the write cache the kernel also reads a file opened for writing, and appends itself.
int server_flags(int flags) {
    if (!g_writeback) return flags;
    if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
    return flags & ~O_APPEND;
}

int on_open(const char* path, fuse_file_info* fi) {
    if (!round_trip("open")) return -EINTR;
    const int fd = ::open(real(path).c_str(), server_flags(fi->flags));
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int on_read(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    if (!round_trip("read")) return -EINTR;
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    if (n > 0) g_reads.carry(static_cast<std::size_t>(n));
    return n < 0 ? -errno : static_cast<int>(n);
}

int on_flush(const char*, fuse_file_info*) {
    if (!round_trip("flush")) return -EINTR;
    return 0;
}

int on_release(const char*, fuse_file_info* fi) {
    if (!round_trip("release")) return -EINTR;
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int on_statfs(const char* path, struct statvfs* st) {
    if (!round_trip("statfs")) return -EINTR;
    return ::statvfs(real(path).c_str(), st) == 0 ? 0 : -errno;
}

int result_of(int r) {
    return r == 0 ? 0 : -errno;
}

int on_create(const char* path, mode_t mode, fuse_file_info* fi) {
    if (!round_trip("create")) return -EINTR;
    const int fd = ::open(real(path).c_str(), server_flags(fi->flags), mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<std::uint64_t>(fd);
    return 0;
}

int on_write(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    // The link's turn is taken as the request comes, before the server's threads race.
    auto crossed = std::chrono::steady_clock::now();
    if (g_later_from < 0 || offset + static_cast<off_t>(size) <= g_later_from) {
        crossed = g_writes.reserve(size, g_writes.rate);
    } else {
        const auto before = static_cast<std::size_t>(std::max<off_t>(g_later_from - offset, 0));
        g_writes.reserve(before, g_writes.rate);
        crossed = g_writes.reserve(size - before, g_later_rate);
    }
    if (!round_trip("write")) return -EINTR;
    std::this_thread::sleep_until(crossed);
    if (fails_with_eio()) return -EIO;
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
}

int on_flock(const char*, fuse_file_info* fi, int op) {
    if (!round_trip("flock")) return -EINTR;
    return ::flock(static_cast<int>(fi->fh), op) == 0 ? 0 : -errno;
}

int on_fsync(const char*, int, fuse_file_info* fi) {
    if (!round_trip("fsync")) return -EINTR;
    return result_of(::fsync(static_cast<int>(fi->fh)));
}

int on_fsyncdir(const char*, int, fuse_file_info* fi) {
    if (!round_trip("fsyncdir")) return -EINTR;
    return result_of(::fsync(::dirfd(reinterpret_cast<DIR*>(fi->fh))));
}

// Set by "rw-noflags": as the Linux NFS client, every rename flag is refused.
bool g_refuse_rename_flags = false;

int on_rename(const char* from, const char* to, unsigned int flags) {
    if (flags != 0 && g_refuse_rename_flags) return -EINVAL;
    if (!round_trip("rename")) return -EINTR;
    return result_of(::renameat2(AT_FDCWD, real(from).c_str(), AT_FDCWD, real(to).c_str(), flags));
}

int on_unlink(const char* path) {
    if (!round_trip("unlink")) return -EINTR;
    return result_of(::unlink(real(path).c_str()));
}

int on_mkdir(const char* path, mode_t mode) {
    if (!round_trip("mkdir")) return -EINTR;
    return result_of(::mkdir(real(path).c_str(), mode));
}

int on_rmdir(const char* path) {
    if (!round_trip("rmdir")) return -EINTR;
    return result_of(::rmdir(real(path).c_str()));
}

int on_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
    if (!round_trip("chmod")) return -EINTR;
    return result_of(fi ? ::fchmod(static_cast<int>(fi->fh), mode)
                        : ::chmod(real(path).c_str(), mode));
}

int on_truncate(const char* path, off_t size, fuse_file_info* fi) {
    if (!round_trip("truncate")) return -EINTR;
    return result_of(fi ? ::ftruncate(static_cast<int>(fi->fh), size)
                        : ::truncate(real(path).c_str(), size));
}

int on_utimens(const char* path, const timespec times[2], fuse_file_info* fi) {
    if (!round_trip("utimens")) return -EINTR;
    return result_of(fi ? ::futimens(static_cast<int>(fi->fh), times)
                        : ::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 5 ? argv[4] : "";
    const bool writable = mode == "rw" || mode == "rw-noflags";
    g_refuse_rename_flags = mode == "rw-noflags";
    bool single = false, usage = argc < 4 || (argc > 4 && !writable);
    for (int i = 5; i < argc && !usage; ++i) {
        const std::string option = argv[i];
        const auto value = [&](std::string_view key) -> const char* {
            return option.starts_with(key) ? option.c_str() + key.size() : nullptr;
        };
        if (option == "single") {
            single = true;
        } else if (option == "writeback") {
            g_writeback = true;
        } else if (const char* v = value("rate=")) {
            g_reads.rate = g_writes.rate = std::strtod(v, nullptr);
        } else if (const char* v = value("write-rate=")) {
            g_writes.rate = std::strtod(v, nullptr);
        } else if (const char* v = value("read-rate=")) {
            g_reads.rate = std::strtod(v, nullptr);
        } else if (const char* v = value("write-rate-from=")) {
            char* rest = nullptr;
            g_later_from = std::strtoll(v, &rest, 10);
            if (*rest != ':') usage = true;
            g_later_rate = std::strtod(rest + (*rest == ':'), nullptr);
        } else if (const char* v = value("answered-delay=")) {
            g_answered_delay = std::strtoll(v, nullptr, 10);
        } else if (const char* v = value("eio-write=")) {
            char* rest = nullptr;
            g_eio_write = std::strtol(v, &rest, 10);
            if (*rest == ':') g_eio_said = rest + 1;
            usage = rest == v || g_eio_write <= 0 || (*rest != '\0' && *rest != ':');
        } else if (const char* v = value("stop-at=")) {
            g_control = v;
        } else {
            usage = true;
        }
    }
    if (usage) {
        std::fprintf(stderr,
                     "usage: %s <source folder> <mount point> <delay in microseconds> "
                     "[rw|rw-noflags [single] [writeback] [rate=<bytes/s>] [write-rate=<bytes/s>] "
                     "[read-rate=<bytes/s>] [write-rate-from=<offset>:<bytes/s>] "
                     "[answered-delay=<microseconds>] [eio-write=<k>[:<file>]] [stop-at=<file>]]\n",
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
    g_delay.store(std::strtoll(argv[3], nullptr, 10));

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
        ops.flock = on_flock;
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
    int result = 0;
    if (single) {
        result = fuse_loop(fs);
    } else {
        fuse_loop_config* loop = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(loop, 256);
        fuse_loop_cfg_set_idle_threads(loop, 64);
        result = fuse_loop_mt(fs, loop);
        fuse_loop_cfg_destroy(loop);
    }
    fuse_unmount(fs);
    fuse_destroy(fs);
    if (!g_control.empty()) std::ofstream(g_control + ".count") << g_calls.load() << '\n';
    return result == 0 ? 0 : 1;
}
