#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "support/core/updater.hpp"
#include "support/gui/about_page_shared.hpp"
#include "support/gui/theme.hpp"
#include "ui/node.hpp"

namespace vesk {

// The window: title, size, minimum size and the embedded icon.
shell::WindowConfig window_config();

// The theme given to the support library's components.
Theme app_theme();

// What the about page shows.
about_page_shared::AboutPageConfig about_config();

// The configuration of the update manager App creates on its first render; main sets it before
// the window opens (without it, the build's settings).
void set_updater_config(updater::UpdaterConfig config);

// What main found and did at start about updates of the running bundle that were cut off; the
// update window opens with it.
void set_update_recovery(std::vector<std::string> notes);

// The root component: builds the state, the event channel and its pump on its first render, and
// renders the header, the three columns, the dialogs and the status bar.
ui::Node App();

// The style text: the two Outfit font-face rules, a line break and the application style sheet,
// in one style element.
ui::Node AppStyle();

// "© {year} Dalvo Media Tools" with the UTC year of `now`.
std::string status_text(std::chrono::system_clock::time_point now);

// The clock the status bar reads; tests replace it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);

}  // namespace vesk
