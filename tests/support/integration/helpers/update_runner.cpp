// Runs one update of a bundle, or the start-up recovery, in a process of its own, so that a test
// can kill it part-way through.
// Usage: vesk_update_runner update <bundle> <archive> <signature> <public key>
//        vesk_update_runner download <bundle> <url> <signature> <public key> <ca file>
//        vesk_update_runner start <bundle>
// `update` is the privileged helper with the given key; `download` is the program's own install
// thread, from a release server; `start` is what the program does before its window opens.
// Each prints what it did, a line each.
#include <cstdio>
#include <string>
#include <string_view>

#include "support/core/bundle.hpp"
#include "support/core/updater.hpp"

int main(int argc, char** argv) {
    namespace bundle = vesk::updater::bundle;
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 6 && command == "update") {
        char* helper_argv[] = {argv[0], argv[2], argv[3], argv[4], nullptr};
        return bundle::privileged_swap_main(4, helper_argv, argv[5]);
    }
    if (argc == 7 && command == "download") {
        vesk::updater::Release release;
        release.version = "0.2.0";
        release.url = argv[3];
        release.signature = argv[4];
        release.format = "app";
        release.target = std::string(vesk::updater::target_name());
        release.public_key = argv[5];
        release.options.ca_file = argv[6];
        release.options.bundle_dir = argv[2];
        auto [tx, rx] = vesk::updater::channel<vesk::updater::UpdateInstallEvent>();
        vesk::updater::run_install(std::move(release), std::move(tx));
        std::optional<vesk::updater::UpdateInstallEvent> event;
        while (rx.try_recv(event) == vesk::updater::TryRecv::Value) {
            const auto* end =
                std::get_if<vesk::updater::UpdateInstallEvent::Finished>(&event->value);
            if (!end) continue;
            for (const auto& note : end->notes) std::printf("%s\n", note.c_str());
            if (end->error) {
                std::printf("%s\n", end->error->c_str());
                return 1;
            }
            return 0;
        }
        return 1;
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
