#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "engine/convention.hpp"
#include "engine/error.hpp"

namespace vesk {

// Camera key -> (channel id -> label).
using AudioChannelLabels =
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>>;
// Detected camera id -> typed camera key.
using AudioCameraKeys = std::unordered_map<std::string, std::string>;

// The remembered settings of one project. Default-constructed, it holds the defaults.
struct ProjectSettings {
    std::string mode = "package_name";
    std::string pattern = "{prefix}_{date}_{camera}_{resolution}_{track}";
    std::string prefix;
    bool res_marker = true;
    bool in_place = true;
    std::string operation = "copy";
    std::string slash_mode = "combine";
    std::string slash_separator = " - ";
    bool slash_remembered = false;
    std::optional<NameConvention> convention;
    AudioChannelLabels audio_channel_labels;
    AudioCameraKeys audio_camera_keys;
    bool use_audio_labels = false;

    static ProjectSettings defaults() { return ProjectSettings{}; }

    // The thirteen keys in declared order; "convention" is null when there is none.
    nlohmann::ordered_json to_json() const;
    // Strict about presence and types, lenient about extra keys; also takes the 13-element
    // array form.
    static Result<ProjectSettings> from_json(const nlohmann::ordered_json& value);

    bool operator==(const ProjectSettings&) const = default;
};

namespace project_settings {

// One setting as it appears outside the record. The store's statements list the columns in
// the order they were added over the years, so each statement has its own place for it.
template <typename T>
struct Field {
    using Type = T;
    T ProjectSettings::*member;
    std::string_view key;     // JSON key
    std::string_view column;  // column of `projects`
    int select_place;         // in the column list of the read
    int insert_place;         // in the upsert's column list, after `project`
    int update_place;         // in the upsert's SET list
};

// Every setting, in declared order: the JSON form, the columns, the statements and the copies
// are all made from this list, so a new setting is one more line here (and its migration).
inline constexpr auto kFields = std::make_tuple(
    Field<std::string>{&ProjectSettings::mode, "mode", "mode", 0, 0, 0},
    Field<std::string>{&ProjectSettings::pattern, "pattern", "pattern", 1, 1, 1},
    Field<std::string>{&ProjectSettings::prefix, "prefix", "prefix", 2, 2, 2},
    Field<bool>{&ProjectSettings::res_marker, "res_marker", "res_marker", 3, 3, 3},
    Field<bool>{&ProjectSettings::in_place, "in_place", "in_place", 4, 4, 4},
    Field<std::string>{&ProjectSettings::operation, "operation", "operation", 5, 5, 5},
    Field<std::string>{&ProjectSettings::slash_mode, "slash_mode", "slash_mode", 6, 6, 6},
    Field<std::string>{&ProjectSettings::slash_separator, "slash_separator", "slash_separator", 7,
                       7, 7},
    Field<bool>{&ProjectSettings::slash_remembered, "slash_remembered", "slash_remembered", 11, 9,
                8},
    Field<std::optional<NameConvention>>{&ProjectSettings::convention, "convention", "convention",
                                         10, 8, 9},
    Field<AudioChannelLabels>{&ProjectSettings::audio_channel_labels, "audio_channel_labels",
                              "audio_labels", 8, 10, 10},
    Field<AudioCameraKeys>{&ProjectSettings::audio_camera_keys, "audio_camera_keys",
                           "audio_camera_keys", 12, 12, 12},
    Field<bool>{&ProjectSettings::use_audio_labels, "use_audio_labels", "use_audio_labels", 9, 11,
                11});

inline constexpr std::size_t kFieldCount = std::tuple_size_v<decltype(kFields)>;

// Calls `f(field)` for every setting in declared order.
template <typename F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... field) { (f(field), ...); }, kFields);
}

// The JSON value of one setting, as in the settings' JSON form (a missing convention is null).
nlohmann::ordered_json value_to_json(const std::string& value);
nlohmann::ordered_json value_to_json(bool value);
nlohmann::ordered_json value_to_json(const std::optional<NameConvention>& value);
nlohmann::ordered_json value_to_json(const AudioChannelLabels& value);
nlohmann::ordered_json value_to_json(const AudioCameraKeys& value);

// Reads one setting's JSON value into `out`; strict about the type.
Result<void> value_from_json(const nlohmann::ordered_json& value, std::string& out);
Result<void> value_from_json(const nlohmann::ordered_json& value, bool& out);
Result<void> value_from_json(const nlohmann::ordered_json& value,
                             std::optional<NameConvention>& out);
Result<void> value_from_json(const nlohmann::ordered_json& value, AudioChannelLabels& out);
Result<void> value_from_json(const nlohmann::ordered_json& value, AudioCameraKeys& out);

}  // namespace project_settings

}  // namespace vesk
