#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/dialog.hpp"
#include "ui/host.hpp"

namespace vesk::bench {

// A host that keeps only the size of the last batch: the benchmarks time the C++ side (render,
// diff, batch) without a page.
class NullHost : public ui::Host {
  public:
    std::size_t bytes = 0;
    void send_batch(std::string batch) override { bytes = batch.size(); }
    void wake() override {}
    ui::TimerId start_timer(std::chrono::milliseconds, std::chrono::milliseconds,
                            std::function<void()>) override {
        return 0;
    }
    void stop_timer(ui::TimerId) override {}
    std::vector<std::filesystem::path> choose_folders(const ui::DialogOptions&, bool) override {
        return {};
    }
    std::optional<std::filesystem::path> save_file(const ui::DialogOptions&) override { return {}; }
    std::optional<std::filesystem::path> open_file(const ui::DialogOptions&) override { return {}; }
};

}  // namespace vesk::bench
