// The lifecycle commands that run from the build folder rather than from an installed bundle:
//   vesk-bundle-tool install <build folder> <prefix> [<destdir>]   make install
//   vesk-bundle-tool uninstall <prefix> [<destdir>]                make uninstall
// What they do is said a line each; the exit code is 0 when done, 1 otherwise, and a command cut
// off by a signal ends by that signal.
#include <cstdio>
#include <string_view>

#include "support/core/bundle_install.hpp"
#include "support/core/bundle_uninstall.hpp"

int main(int argc, char** argv) {
    namespace bundle = vesk::updater::bundle;
    const std::string_view command = argc > 1 ? argv[1] : "";
    if ((argc == 4 || argc == 5) && command == "install") {
        return bundle::install_main(argv[2], argv[3], argc == 5 ? argv[4] : "");
    }
    if ((argc == 3 || argc == 4) && command == "uninstall") {
        return bundle::uninstall_main(argv[2], argc == 4 ? argv[3] : "");
    }
    std::fputs(
        "usage: vesk-bundle-tool install <build folder> <prefix> [<destdir>]\n"
        "       vesk-bundle-tool uninstall <prefix> [<destdir>]\n",
        stderr);
    return 2;
}
