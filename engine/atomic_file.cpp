#include "engine/atomic_file.hpp"
#include "engine/storage_calls.hpp"
#include "engine/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    UniqueFd fd(raw);
    if (fd.get() < 0) return Error::from_errno(EEXIST);
    // Marks the temporary file as in use for the clean-up of interrupted writes.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);

    // A share flushes on close: the close is a call to storage like the rest.
    auto fail = [&](int err) -> Result<void> {
        storage::call([&] {
            fd = UniqueFd();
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
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t part = std::min<std::size_t>(content.size() - at, std::size_t{1} << 20);
        if (!storage::call([&] { return write_all(fd.get(), content.data() + at, part); }))
            return fail(errno);
        at += part;
    }
    if (storage::call([&] { return ::fsync(fd.get()); }) != 0) return fail(errno);
    if (storage::call([&] { return fd.close(); }) != 0) return fail(errno);
    if (storage::call([&] { return ::rename(temp.c_str(), target.c_str()); }) != 0)
        return fail(errno);

    storage::call([&] {
        UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() >= 0) ::fsync(dir.get());
    });
    return {};
}

}  // namespace vesk::atomic_file
