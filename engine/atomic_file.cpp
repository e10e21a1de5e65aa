#include "engine/atomic_file.hpp"
#include "engine/storage_calls.hpp"
#include "engine/storage_fd.hpp"
#include "engine/unique_fd.hpp"
#include "engine/write_pace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

namespace vesk::atomic_file {

namespace {

std::string random_suffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string out(6, ' ');
    for (char& c : out) c = kAlphabet[pick(engine)];
    return out;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
    // ".<name>.XXXXXX.tmp"
    return name.size() > 12 && name.front() == '.' && name.ends_with(".tmp") &&
           name[name.size() - 11] == '.';
}

Result<void> write(const std::filesystem::path& target, std::string_view content) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // Created with 0666 so the process umask applies, as for any new file.
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
        // Appended piece by piece: g++ -O3 warns -Wrestrict on `"." + name` chains.
        std::string name(1, '.');
        name += target.filename().native();
        name += '.';
        name += random_suffix();
        name += ".tmp";
        temp = (folder / name).native();
        raw = storage::call(
            [&] { return ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (raw < 0 && errno != EEXIST) return Error::from_errno(errno);
    }
    storage::Fd fd(raw);
    if (fd.get() < 0) return Error::from_errno(EEXIST);
    // Marks the temporary file as in use for the clean-up of interrupted writes; a share's
    // server holds the lock.
    storage::call([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); });

    auto fail = [&](int err) -> Result<void> {
        storage::call([&] {
            fd.reset();
            ::unlink(temp.c_str());
        });
        return Error::from_errno(err);
    };

    // Each step is one call to storage: a large journal on a slow share takes many.
    struct stat old {};
    if (storage::call([&] {
            return ::stat(target.c_str(), &old) == 0 &&
                   ::fchmod(fd.get(), old.st_mode & 07777) != 0;
        }))
        return fail(errno);
    // Pushed as it goes on any file system, since it is synced anyway: the sync then has little
    // left.
    write_pace::Pace pace(fd.get(), write_pace::push_for(fd.get(), write_pace::Push::Parts));
    for (std::size_t at = 0; at < content.size();) {
        const ssize_t n = pace.next([&](std::size_t size) -> ssize_t {
            const std::size_t part = std::min(content.size() - at, size);
            if (!write_all(fd.get(), content.data() + at, part)) return -1;
            at += part;
            return static_cast<ssize_t>(part);
        });
        if (n < 0) return fail(errno);
    }
    if (pace.finish() != 0) return fail(errno);
    if (storage::call([&] { return ::fsync(fd.get()); }) != 0) return fail(errno);
    if (fd.close() != 0) return fail(errno);
    if (storage::call([&] { return ::rename(temp.c_str(), target.c_str()); }) != 0)
        return fail(errno);

    storage::call([&] {
        storage::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.valid()) ::fsync(dir.get());
    });
    return {};
}

}  // namespace vesk::atomic_file
