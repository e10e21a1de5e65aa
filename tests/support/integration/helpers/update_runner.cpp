// Runs one update of a bundle, or the start-up recovery, in a process of its own, so that a test
// can kill it part-way through.
// Usage: vesk_update_runner update <bundle> <archive> <signature> <public key>
//        vesk_update_runner start <bundle>
// `update` is the privileged helper with the given key; `start` is what the program does before
// its window opens and prints what it did, a line each.
#include <cstdio>
#include <string>
#include <string_view>

#include "support/core/bundle.hpp"

int main(int argc, char** argv) {
    namespace bundle = vesk::updater::bundle;
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 6 && command == "update") {
        char* helper_argv[] = {argv[0], argv[2], argv[3], argv[4], nullptr};
        return bundle::privileged_swap_main(4, helper_argv, argv[5]);
    }
    if (argc == 3 && command == "start") {
        for (const auto& note : bundle::recover(argv[2])) std::printf("%s\n", note.c_str());
        return 0;
    }
    std::fputs(
        "usage: vesk_update_runner update <bundle> <archive> <signature> <key> | start "
        "<bundle>\n",
        stderr);
    return 2;
}
