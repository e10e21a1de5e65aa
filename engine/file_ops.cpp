#include "engine/file_ops.hpp"
#include "engine/storage_calls.hpp"
#include "engine/storage_fd.hpp"
#include "engine/unique_fd.hpp"
#include "engine/write_pace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <vector>

namespace vesk::file_ops {

namespace fs = std::filesystem;

namespace {

Error os_error(int err) {
    return Error::Other(os_error_text(err));
}

// Up to `size` bytes from `in` to `out` at their offsets: how many (0 at the end), -1 with errno.
// The kernel copies in place where it can; file systems or kernels without copy_file_range get a
// buffered copy, which continues from the offsets whatever the kernel copied.
class Bytes {
  public:
    Bytes(int in, int out) : in_(in), out_(out) {}

    ssize_t move(std::size_t size) {
        std::size_t moved = 0;
        while (moved < size) {
            const ssize_t n = kernel_
                                  ? ::copy_file_range(in_, nullptr, out_, nullptr, size - moved, 0)
                                  : buffered(size - moved);
            if (n > 0) {
                moved += static_cast<std::size_t>(n);
                continue;
            }
            if (n == 0) break;
            if (errno == EINTR) continue;
            if (kernel_ && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ||
                            errno == EINVAL || errno == EBADF)) {
                kernel_ = false;
                continue;
            }
            // The next part meets the error again; but bytes read and not written are lost to
            // the copy, which must then fail rather than go on without them.
            if (moved > 0 && !torn_) break;
            return -1;
        }
        return static_cast<ssize_t>(moved);
    }

  private:
    // One read and its writes, through a buffer of at most kBuffer.
    ssize_t buffered(std::size_t size) {
        if (buffer_.empty()) buffer_.resize(kBuffer);
        const ssize_t n = ::read(in_, buffer_.data(), std::min(size, buffer_.size()));
        if (n > 0 && !write_all(out_, buffer_.data(), static_cast<std::size_t>(n))) {
            torn_ = true;
            return -1;
        }
        return n;
    }

    static constexpr std::size_t kBuffer = std::size_t{1} << 20;
    int in_, out_;
    bool kernel_ = true;
    bool torn_ = false;  // a read's bytes were not all written
    std::vector<char> buffer_;
};

// Copies the rest of `in` to `out` in parts sized to the storage's pace; 0, or an errno.
int copy_bytes(int in, int out, write_pace::Push push) {
    Bytes bytes(in, out);
    write_pace::Pace pace(out, push);
    for (;;) {
        const ssize_t n = pace.next([&](std::size_t size) { return bytes.move(size); });
        if (n < 0) return errno;
        if (n == 0) break;
    }
    return pace.finish() == 0 ? 0 : errno;
}

// Opens a new hidden file next to `target` (".<name>.XXXXXX.tmp", the form of the journal's
// temporary files), so that a copy reaches its name only once complete.
int open_temporary(const fs::path& target, mode_t mode, fs::path& temp) {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Cut long names so that the additions stay within the file system's name limit.
        std::string name(1, '.');
        name += target.filename().native().substr(0, 200);
        name += '.';
        for (int i = 0; i < 6; ++i) name += kChars[pick(random)];
        name += ".tmp";
        temp = target.parent_path() / name;
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        // Locked while in use, so that the clean-up of interrupted copies leaves it alone.
        if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Gives the finished temporary file the target's name unless that name is taken.
int place_no_replace(const fs::path& temp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // Without RENAME_NOREPLACE a hard link is just as exclusive.
    if (::link(temp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temp.c_str());
    return 0;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<void> move_no_replace(const fs::path& source, const fs::path& target) {
    storage::Call call;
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
    // Closed as calls to storage on every way out: a share answers a close, and flushes then.
    storage::Fd in, out;
    fs::path temp;
    write_pace::Push push = write_pace::Push::None;
    {
        storage::Call opening;
        // Non-blocking, so that a pipe in place of a media file cannot stall the open.
        in = storage::Fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!in.valid()) return os_error(errno);
        struct stat src {};
        if (::fstat(in.get(), &src) != 0) return os_error(errno);
        if (S_ISDIR(src.st_mode)) return os_error(EISDIR);
        if (!S_ISREG(src.st_mode)) return os_error(EINVAL);

        // Copying a file onto itself leaves it as it is.
        struct stat dst {};
        if (::stat(target.c_str(), &dst) == 0 && same_file(src, dst)) return {};

        const mode_t mode = src.st_mode & 0777;
        out = storage::Fd(open_temporary(target, mode, temp));
        if (!out.valid()) return os_error(errno);
        ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        // A local copy is left to the cache, as cp leaves it.
        push = write_pace::push_for(out.get(), write_pace::Push::None);
    }
    int err = copy_bytes(in.get(), out.get(), push);
    if (err == 0) err = storage::call([&] { return place_no_replace(temp, target); });
    if (err != 0) {
        storage::Call cleanup;
        out.reset();
        in.reset();
        ::unlink(temp.c_str());  // ours: created exclusively above
        return os_error(err);
    }
    storage::call([&] {
        out.reset();
        in.reset();
    });
    return {};
}

}  // namespace vesk::file_ops
