/*
 * Carries out renames that must not replace their target, and exchanges of two folders, through
 * renameat2, with fallbacks where a file system refuses its flags. move_noreplace_at tries
 * RENAME_NOREPLACE, and on refusal links and unlinks a file or checks and renames a folder.
 * exchange_at tries RENAME_EXCHANGE, and on refusal makes three such moves through the aside name,
 * with a crash point between steps.
 */
#include "support/core/bundle_rename.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "support/core/bundle_stage.hpp"

namespace vesk::updater::bundle {
namespace {

// While set, each flagged rename fails with EINVAL, so tests reach the fallbacks.
std::atomic<bool> g_flags_refused{false};

int rename_flagged(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    if (g_flags_refused.load()) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(from_dir, from, to_dir, to, flags);
}

// Any fstatat failure other than ENOENT also counts as present, so the move is refused rather than
// risked.
bool exists_at(int dir, const char* name) {
    struct stat st {};
    return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

}  // namespace

bool is_flag_refused(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

void set_rename_flags_refused_for_tests(bool refused) {
    g_flags_refused = refused;
}

int move_noreplace_at(int from_dir, const char* from, int to_dir, const char* to) {
    if (rename_flagged(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
    if (!is_flag_refused(errno)) return -1;
    struct stat st {};
    if (::fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (!S_ISDIR(st.st_mode)) {
        // A link fails on a name that is taken, whatever raced for it.
        if (::linkat(from_dir, from, to_dir, to, 0) == 0) {
            if (::unlinkat(from_dir, from, 0) == 0) return 0;
            // The unlink's error is kept; the new link goes so the file keeps only its old name.
            const int err = errno;
            ::unlinkat(to_dir, to, 0);
            errno = err;
            return -1;
        }
        if (errno != EPERM && errno != EOPNOTSUPP) return -1;
        // Some shares refuse hard links too (EPERM): checked, then renamed.
    }
    if (exists_at(to_dir, to)) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(from_dir, from, to_dir, to);
}

int exchange_at(int stage_dir, const char* staged, int parent_dir, const char* name) {
    if (rename_flagged(stage_dir, staged, parent_dir, name, RENAME_EXCHANGE) == 0) return 0;
    if (!is_flag_refused(errno)) return -1;
    const std::string aside(kAsideName);
    // When this first move fails nothing has changed yet, so -1 leaves both folders as they were.
    if (move_noreplace_at(parent_dir, name, stage_dir, aside.c_str()) != 0) return -1;
    ::fsync(stage_dir);
    crash_point("aside");
    if (move_noreplace_at(stage_dir, staged, parent_dir, name) != 0) {
        // The installed bundle returns from aside to the place, and the caller sees the staged
        // move's error.
        const int err = errno;
        (void)move_noreplace_at(stage_dir, aside.c_str(), parent_dir, name);
        errno = err;
        return -1;
    }
    ::fsync(parent_dir);
    crash_point("swapped");
    // What is left to do, recovery also does when this is cut off.
    (void)move_noreplace_at(stage_dir, aside.c_str(), stage_dir, staged);
    return 0;
}

}  // namespace vesk::updater::bundle
