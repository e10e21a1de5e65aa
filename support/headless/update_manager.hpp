#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/core/updater.hpp"

namespace vesk {

struct UpdateStatus {
    struct Idle {};
    struct Checking {};
    struct Available {
        updater::UpdateInfo info;
    };
    struct UpToDate {};
    struct CheckFailed {
        std::string message;
    };
    struct Installing {
        updater::UpdateProgress progress;
    };
    // What the user should know beyond the success (files kept beside the bundle, ...).
    struct Installed {
        std::vector<std::string> notes;
    };
    struct InstallFailed {
        std::string message;
    };
    std::variant<Idle, Checking, Available, UpToDate, CheckFailed, Installing, Installed,
                 InstallFailed>
        value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
};

// The update state machine between the updater's threads and the interface. Runs on the
// interface thread and never waits on its channels.
class UpdateManager {
  public:
    explicit UpdateManager(updater::UpdaterConfig config) : config(std::move(config)) {}

    void check_now();
    void maybe_startup_check();
    void start_install();
    void poll();

    bool busy() const;

    updater::UpdaterConfig config;
    UpdateStatus status{UpdateStatus::Idle{}};
    std::optional<updater::Receiver<updater::CheckResult>> check_rx;
    std::optional<updater::Receiver<updater::UpdateInstallEvent>> install_rx;
    bool manual_check = true;
    bool window_open = false;
    bool startup_check_pending = false;
    // What was found and done at start about updates that were cut off, a sentence each; the
    // update window shows them for the whole run.
    std::vector<std::string> recovered;
};

}  // namespace vesk
