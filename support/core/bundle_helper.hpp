#pragma once

#include <string_view>

namespace vesk::updater::bundle {

// The privileged helper: `<helper> <installed bundle> <archive> <signature>`, the signature as
// the base64 text of its minisign file. Finishes updates of the bundle that were cut off, copies
// the archive into a folder of its own beside the installed bundle, verifies it there with
// `public_key`, unpacks it with the default budgets and replaces the bundle. What was done
// beyond the replacement goes to standard output, a sentence a line. Returns the process exit
// code: 0 done, 1 failed with the bundle untouched, 2 refused arguments, 3 the new bundle is in
// place but the previous one could not be settled (standard output says where it is).
int privileged_swap_main(int argc, char** argv, std::string_view public_key);

}  // namespace vesk::updater::bundle
