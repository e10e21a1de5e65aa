#pragma once

#include "support/headless/update_manager.hpp"

namespace vesk {

// The update manager as the interface holds it; everything else is reached through `manager`.
class GuiUpdateManager {
  public:
    explicit GuiUpdateManager(updater::UpdaterConfig config) : manager(std::move(config)) {}

    void poll() { manager.poll(); }
    void maybe_startup_check() { manager.maybe_startup_check(); }

    UpdateManager manager;
};

}  // namespace vesk
