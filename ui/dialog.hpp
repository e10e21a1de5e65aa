#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::ui {

struct FileFilter {
    std::string name{};
    std::vector<std::string> patterns{};  // e.g. "*.json"
};

struct DialogOptions {
    std::string title{};
    std::optional<std::filesystem::path> start_folder{};
    // Save dialogs: the proposed file name.
    std::string proposed_name{};
    std::optional<FileFilter> filter{};
};

// Native dialogs from handlers; without a runtime they give nothing.
std::vector<std::filesystem::path> pick_folders(const DialogOptions& options = {});
std::optional<std::filesystem::path> pick_folder(const DialogOptions& options = {});
std::optional<std::filesystem::path> save_file(const DialogOptions& options);
std::optional<std::filesystem::path> open_file(const DialogOptions& options);

}  // namespace vesk::ui
