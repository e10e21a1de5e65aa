#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/node.hpp"

namespace vesk::shell {

// The one native window (without a menu bar). Sizes are logical pixels of its inner area.
struct WindowConfig {
    std::string title;
    int width = 1440;
    int height = 900;
    int min_width = 1100;
    int min_height = 700;
    // PNG bytes of the window icon; empty for none.
    std::string_view icon_png;
};

struct Options {
    // WebDriver may drive the window (only with the command-line flag below).
    bool allow_automation = false;
};

// The flag that allows WebDriver automation.
inline constexpr std::string_view kAutomationFlag = "--automation";

// Reads the shell's own flags from the command line.
Options parse_options(const std::vector<std::string>& args);

// True when `png` decodes as an image.
bool icon_decodes(std::string_view png);

// Opens the window with the root component and runs the interface on this thread until the
// window closes. Returns the process exit code (1 when the window could not be made).
int run(const WindowConfig& config, std::function<ui::Node()> root, const Options& options);

// Turns a text/uri-list into local paths; entries that are not local files are skipped.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list);

}  // namespace vesk::shell
