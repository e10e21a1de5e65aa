#pragma once

// `make uninstall`: removes what `make install` made, the bundle, its link, and the desktop's
// files in every data folder an install of it wrote into, and nothing of anyone else's. It takes
// the lock of the bundle's place and first finishes or undoes what a command before it left half
// done. Run by root in a prefix that one user owns, it works for that user: it only deletes,
// reaching everything by descriptors without following links.
#include <string_view>

namespace vesk::updater::bundle {

// As install_main: 0 removed, 1 refused or not all removed (what is left is said); a signal is
// acted on after the step it arrived in, and one in the last steps waits until they are done.
int uninstall_main(std::string_view prefix, std::string_view destdir);

}  // namespace vesk::updater::bundle
