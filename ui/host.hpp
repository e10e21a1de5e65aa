#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialog.hpp"

namespace vesk::ui {

using TimerId = std::uint64_t;

// What the runtime needs from its host (the desktop shell, or TestRuntime).
class Host {
  public:
    virtual ~Host() = default;
    // One batch of patch operations for the page (interface thread).
    virtual void send_batch(std::string batch) = 0;
    // Any thread: asks the host to call Runtime::on_wake on the interface thread soon.
    virtual void wake() = 0;
    // A repeating timer on the interface thread; the first tick comes after `first`.
    virtual TimerId start_timer(std::chrono::milliseconds first, std::chrono::milliseconds period,
                                std::function<void()> tick) = 0;
    virtual void stop_timer(TimerId id) = 0;
    // Modal native dialogs; cancel gives nothing.
    virtual std::vector<std::filesystem::path> choose_folders(const DialogOptions& options,
                                                              bool multiple) = 0;
    virtual std::optional<std::filesystem::path> save_file(const DialogOptions& options) = 0;
    virtual std::optional<std::filesystem::path> open_file(const DialogOptions& options) = 0;
};

}  // namespace vesk::ui
