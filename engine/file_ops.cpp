#include "engine/file_ops.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace vesk::file_ops {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) {
    return Error::Other(os_error_text(err));
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_;
};

// The kernel copies in place where it can; file systems or kernels without copy_file_range get a
// buffered copy.
int copy_bytes(int in, int out) {
    bool kernel = true;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ||
            errno == EBADF) {
            kernel = false;
            break;
        }
        return errno;
    }
    if (kernel) return 0;
    // Whatever copy_file_range wrote stays; the buffered copy continues from the offsets.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        for (ssize_t written = 0; written < n;) {
            const ssize_t w =
                ::write(out, buffer.data() + written, static_cast<std::size_t>(n - written));
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            written += w;
        }
    }
}

// Gives an unnamed file its name; fails with EEXIST when the name is taken.
int link_tmpfile(int fd, const fs::path& target) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno != ENOENT) return errno;
    // Without /proc only a privileged process can link by descriptor.
    if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<void> move_no_replace(const fs::path& source, const fs::path& target) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return os_error(err);
    // File systems without RENAME_NOREPLACE: check, then rename (a narrow race remains).
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) return os_error(EEXIST);
    if (::rename(source.c_str(), target.c_str()) != 0) return os_error(errno);
    return {};
}

Result<void> copy_no_replace(const fs::path& source, const fs::path& target) {
    // Non-blocking, so that a pipe in place of a media file cannot stall the open.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid()) return os_error(errno);
    struct stat src {};
    if (::fstat(in.get(), &src) != 0) return os_error(errno);
    if (S_ISDIR(src.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(src.st_mode)) return os_error(EINVAL);

    // Copying a file onto itself leaves it as it is.
    struct stat dst {};
    if (::stat(target.c_str(), &dst) == 0 && same_file(src, dst)) return {};

    const mode_t mode = src.st_mode & 0777;
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";

    // An unnamed file in the target folder gets its name only once complete, so a crash
    // leaves no half-written copy behind.
    Fd tmp(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (tmp.valid()) {
        if (int err = copy_bytes(in.get(), tmp.get())) return os_error(err);
        if (int err = link_tmpfile(tmp.get(), target)) return os_error(err);
        return {};
    }
    const int tmp_err = errno;
    if (tmp_err != EOPNOTSUPP && tmp_err != EISDIR && tmp_err != EINVAL) return os_error(tmp_err);

    Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!out.valid()) return os_error(errno);
    if (int err = copy_bytes(in.get(), out.get())) {
        ::unlink(target.c_str());  // ours: created exclusively above
        return os_error(err);
    }
    return {};
}

}  // namespace vesk::file_ops
