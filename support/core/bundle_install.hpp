#pragma once

// `make install`: the bundle at PREFIX/lib/vesk, the link PREFIX/bin/vesk to its program, and the
// desktop entry and icons where the desktop finds them. It takes the lock of the bundle's place
// and first finishes or undoes what a command before it left half done, with the same recovery
// as the program's start and its updates; every folder it writes in is found and checked before
// the bundle is exchanged, so that a refusal changes nothing.
#include <filesystem>
#include <string_view>

namespace vesk::updater::bundle {

// What it says goes to standard output and standard error a line each, and the result is the
// process's exit code: 0 done, 1 refused or failed (what is left is said). A signal that cuts it
// off (INT, TERM, HUP, unless ignored when the process started) is acted on after the step it
// arrived in, and the process then ends by it; one in its last step changes nothing.
int install_main(const std::filesystem::path& build, std::string_view prefix,
                 std::string_view destdir);

}  // namespace vesk::updater::bundle
