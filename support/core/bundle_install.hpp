#pragma once

// `make install` and `make uninstall`: the bundle at PREFIX/lib/vesk, the link PREFIX/bin/vesk
// to its program, and the desktop entry and icons where the desktop finds them. Both take the
// lock of the bundle's place and first finish or undo what a command before them left half
// done, with the same recovery as the program's start and its updates.
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vesk::updater::bundle {

// PREFIX as given, checked and resolved once to the real path of the folder it names (or would
// name, for the part still to be made): refused when relative, when it starts with `~` (a shell
// that does not expand it after `=`), or when it holds what a desktop entry's Exec line or
// cmake cannot carry.
Result<std::filesystem::path> resolve_prefix(std::string_view text);

// The commands; what they say goes to standard output and standard error a line each, and the
// result is the process's exit code: 0 done, 1 refused or failed (what is left is said). A
// signal that cuts them off (INT, TERM, HUP, unless ignored when the process started) is acted
// on after the step it arrived in, and the process then ends by it.
int install_main(const std::filesystem::path& build, std::string_view prefix,
                 std::string_view destdir);
int uninstall_main(std::string_view prefix, std::string_view destdir);

}  // namespace vesk::updater::bundle
