// What scripts/install needs of the bundle code (make install runs it from the build folder):
//   vesk-bundle-tool check <bundle>           0 when a bundle may be placed there, else 1
//   vesk-bundle-tool recover <bundle>         finishes or undoes cut-off updates and installs
//   vesk-bundle-tool left <bundle>            names the bundle's staging folders still there
//   vesk-bundle-tool place <bundle> <stage>   puts <stage>/bundle in place of <bundle>
// Sentences for the user go to standard output, a line each. `place` exits with 0 when done, 1
// when the exchange was not made (the installed bundle is untouched), 3 when the new bundle is in
// place but the previous one could not be settled.
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/unique_fd.hpp"
#include "support/core/bundle.hpp"

namespace {

namespace fs = std::filesystem;
namespace bundle = vesk::updater::bundle;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
}

int place(const fs::path& target, const fs::path& stage) {
    const vesk::UniqueFd parent(
        ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const vesk::UniqueFd stage_fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() < 0 || stage_fd.get() < 0) {
        std::perror("vesk-bundle-tool");
        return 1;
    }
    auto replaced = bundle::replace_at(parent.get(), target.filename(), stage_fd.get(), stage);
    if (!replaced) {
        say(replaced.error().display() + ".");
        return 1;
    }
    if (replaced->unsettled) {
        say(*replaced->unsettled + ".");
        return 3;
    }
    if (replaced->kept) say(bundle::kept_note(target.parent_path() / *replaced->kept));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (argc == 3 && command == "check") return bundle::is_allowed_place(argv[2]) ? 0 : 1;
    if (argc == 3 && command == "recover") {
        for (const auto& note : bundle::recover(argv[2])) say(note);
        return 0;
    }
    if (argc == 3 && command == "left") {
        for (const auto& stage : bundle::stages_left(argv[2])) say(stage.string());
        return 0;
    }
    if (argc == 4 && command == "place") {
        const fs::path target = fs::path(argv[2]).lexically_normal();
        if (!bundle::is_allowed_place(target)) return 1;
        return place(target, argv[3]);
    }
    std::fputs("usage: vesk-bundle-tool check|recover|left <bundle> | place <bundle> <stage>\n",
               stderr);
    return 2;
}
