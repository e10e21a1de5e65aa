#include "engine/input_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/paths.hpp"
#include "engine/storage_calls.hpp"
#include "engine/storage_fd.hpp"
#include "engine/write_pace.hpp"

namespace vesk::input_file {

Result<std::string> read(const std::filesystem::path& path, std::uintmax_t max_bytes,
                         std::string_view kind) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may never come.
    storage::Fd fd(storage::call(
        [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); }));
    if (!fd.valid()) return Error::from_errno(errno);
    struct stat st {};
    if (storage::call([&] { return ::fstat(fd.get(), &st); }) != 0) return Error::from_errno(errno);
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
    if (!S_ISREG(st.st_mode)) return Error::Io(paths::display(path) + " is not a regular file");
    const auto too_large = [&] {
        return Error::Io(paths::display(path) + " is too large for a " + std::string(kind));
    };
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size > max_bytes) return too_large();

    std::string text;
    // The size is a hint only: the file may grow or shrink while it is read.
    text.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(size, max_bytes) + 1));
    std::size_t got = 0;
    write_pace::Pace pace(fd.get(), write_pace::Push::None);
    for (;;) {
        if (got == text.size()) {
            if (got > max_bytes) return too_large();
            text.resize(
                std::min<std::size_t>(text.size() * 2, static_cast<std::size_t>(max_bytes) + 1));
        }
        // A part at a time, each one call to storage sized to the rate the reads go at.
        const ssize_t n = pace.next([&](std::size_t part) {
            return ::read(fd.get(), text.data() + got, std::min(text.size() - got, part));
        });
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return too_large();
    text.resize(got);
    return text;
}

}  // namespace vesk::input_file
