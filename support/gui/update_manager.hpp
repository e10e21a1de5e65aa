#pragma once

#include <cstdint>
#include <string>

#include "support/core/updater.hpp"
#include "support/gui/gui_update_manager.hpp"
#include "ui/node.hpp"
#include "ui/runtime.hpp"
#include "ui/signal.hpp"

// The update window: the update manager's status, the progress of an install, and the buttons
// that check, install and close.
namespace vesk::update_manager {

struct UpdateManagerWindowProps {
    ui::Signal<GuiUpdateManager> manager;
    // Equal: the same signal. Returns true when `next` is equal; otherwise takes it over.
    bool memoize(const UpdateManagerWindowProps& next);
};

struct UpdateManagerUiProps {
    ui::Signal<GuiUpdateManager> manager;
    bool memoize(const UpdateManagerUiProps& next);
};

struct UpdateProgressUiProps {
    updater::UpdateProgress progress;
    bool memoize(const UpdateProgressUiProps& next);
};

// The overlay and the box, while the manager's window is open; nothing otherwise.
ui::Node UpdateManagerWindow(const UpdateManagerWindowProps& props);
ui::Node UpdateManagerUi(const UpdateManagerUiProps& props);
ui::Node UpdateProgressUi(const UpdateProgressUiProps& props);

// The application's update poll task, on the current runtime: a tick every 500 ms, the first at
// once. The first tick arms the one automatic check; every later tick polls the manager and then
// lets it start the armed check, so that check starts on the second tick. The signal is written
// (and the window renders again) only when a tick changed the manager. Runs until the returned
// timer is dropped.
ui::Timer update_poll_task(ui::Signal<GuiUpdateManager> manager);

// "512 B", "1.5 KB", "12.3 MB", "1.25 GB".
std::string format_bytes(std::uint64_t n);

}  // namespace vesk::update_manager
