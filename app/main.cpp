// The program entry: one window with the root component.
#include <sys/resource.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/worker.hpp"
#include "shell/shell.hpp"
#include "support/core/bundle.hpp"
#include "support/gui/update_config.hpp"
#include "version.hpp"

namespace {

// Jobs open many files; the soft limit some desktops start programs with is far below what the
// system allows. The analyses bound their own descriptors whatever the limit.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vesk;
    raise_open_file_limit();
    std::vector<std::string> args(argv + 1, argv + argc);

    shell::WindowConfig config = window_config();
    if (!shell::icon_decodes(config.icon_png)) {
        std::fputs("embedded vesk_icon.png must decode\n", stderr);
        return 1;
    }
    const shell::Options options = shell::parse_options(args);
    // Tests point the updater elsewhere; only a program started for automation listens to them.
    set_updater_config(site::updater_config(std::string(kVersion), options.allow_automation));
    // An update or install cut off halfway is finished or undone before anything else runs.
    if (const auto bundle = updater::bundle::running_bundle()) {
        set_update_recovery(updater::bundle::recover(*bundle));
    }
    int code = shell::run(
        config, [] { return App(); }, options);
    // Worker threads may still be running: they must not meet the engine's process-wide data
    // being torn down.
    return worker::end_of_program(code);
}
