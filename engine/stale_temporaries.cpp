/*
 * Deletes leftover temporary files from one folder. It keeps only the names that atomic_file marks
 * as temporary, opens each one without following links, and skips anything that is not a regular
 * file or that another holder has locked. The whole pass counts as one storage call.
 */
#include "engine/stale_temporaries.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "engine/atomic_file.hpp"
#include "engine/storage_calls.hpp"
#include "engine/unique_fd.hpp"

namespace vesk::rollback {

namespace fs = std::filesystem;

void remove_stale_temporaries(const fs::path& folder) {
    // A listing and a few files of one folder: one call to storage.
    storage::Call call;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path path = it->path();
        if (!atomic_file::is_temporary_name(path.filename().native())) continue;
        // O_NOFOLLOW makes a symlink fail to open, so it is skipped. O_NONBLOCK keeps a FIFO with
        // that name from blocking the open.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
        if (!fd.valid()) continue;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // The lock is held until fd closes at the end of this iteration, so it still covers the
        // unlink.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // still being written
        ::unlink(path.c_str());
    }
}

}  // namespace vesk::rollback
