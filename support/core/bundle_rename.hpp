#pragma once

// Renames that must not replace what is at their target, and the exchange of two folders, with
// a fallback for file systems that refuse rename flags: the Linux NFS client answers every
// renameat2 flag with EINVAL.
#include <string_view>

namespace vesk::updater::bundle {

// Moves `from` in `from_dir` to `to` in `to_dir` unless something is there (EEXIST). Where the
// flag is refused, a file is linked to its new name and unlinked from the old one, and a folder
// is renamed once nothing is found at its target: the commands that do so hold the lock of the
// bundle's place, and the folders they work in are writable by nobody else.
int move_noreplace_at(int from_dir, const char* from, int to_dir, const char* to);

// While the flags are refused, the exchange moves the installed bundle aside to this name in the
// staging folder, then the staged one in, then the installed one to the staged one's name.
// Recovery finds a cut between those steps by this name.
inline constexpr std::string_view kAsideName = "previous";

// Exchanges the folder `staged` in `stage_dir` with `name` in `parent_dir`: in one step, or where
// the flag is refused in the three above. Returns 0 once `name` holds what was staged, -1 with
// errno set and nothing changed otherwise.
int exchange_at(int stage_dir, const char* staged, int parent_dir, const char* name);

// Whether the error is a file system's refusal of a rename flag rather than a failed rename.
bool is_flag_refused(int err);

// Tests stand in for a file system that refuses the flags.
void set_rename_flags_refused_for_tests(bool refused);

}  // namespace vesk::updater::bundle
