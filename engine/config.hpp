#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/convention.hpp"

namespace vesk {

// Channel id ("A03") to label ("MixL").
using ChannelLabels = std::unordered_map<std::string, std::string>;

// The naming settings handed to the engine.
struct NamingConfig {
    std::string mode = "package_name";  // "variables" or "package_name"
    std::optional<std::string> pattern;
    std::optional<std::string> prefix;
    std::string date_format = "YYMMDD";
    std::optional<std::string> package_regex;
    std::string slash_mode = "combine";  // "combine", "left" or "right"
    std::string slash_separator;
    std::optional<NameConvention> convention;
    // Camera key to its channel labels; only looked up.
    std::unordered_map<std::string, ChannelLabels> audio_channel_labels;
    // Detected camera to the key its labels are stored under; only looked up.
    std::unordered_map<std::string, std::string> audio_camera_keys;
    std::size_t original_head = 0;  // characters dropped from the start of "{original_8}"
    std::size_t original_tail = 0;  // characters dropped from its end
    bool resolution_variable = false;
    bool res_marker = false;
    bool use_audio_labels = false;
};

}  // namespace vesk
