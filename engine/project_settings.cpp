/*
 * Converts `ProjectSettings` to and from JSON by walking the `kFields` table. `to_json` writes
 * each field under its key through the `value_to_json` overload chosen by the member's type.
 * `from_json` reads through the matching `value_from_json` overloads. It takes either the object
 * form, where only the convention may be absent, or an array of exactly `kFieldCount` values in
 * declared order. The per-type overloads are the single place where a setting's JSON shape is
 * decided.
 */
#include "engine/project_settings.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "engine/json_strict.hpp"

namespace vesk {

namespace project_settings {

using Json = nlohmann::ordered_json;

namespace {

// Moves a successful value into `out` and passes an error through unchanged, leaving `out`
// untouched on failure.
template <typename T>
Result<void> assign(Result<T> result, T& out) {
    if (!result) return std::move(result).error();
    out = std::move(result).value();
    return {};
}

}  // namespace

Json value_to_json(const std::string& value) {
    return value;
}

Json value_to_json(bool value) {
    return value;
}

// A missing convention becomes JSON null, which `value_from_json` reads back as no convention.
Json value_to_json(const std::optional<NameConvention>& value) {
    return value ? convention::to_json(*value) : Json(nullptr);
}

// The maps are written in their iteration order.
Json value_to_json(const AudioChannelLabels& value) {
    Json out = Json::object();
    // `unordered_map` iteration order is unspecified, so equal settings may be written with their
    // keys in a different order.
    for (const auto& [camera, channels] : value) {
        Json inner = Json::object();
        for (const auto& [channel, label] : channels) inner[channel] = label;
        out[camera] = std::move(inner);
    }
    return out;
}

Json value_to_json(const AudioCameraKeys& value) {
    Json out = Json::object();
    for (const auto& [detected, key] : value) out[detected] = key;
    return out;
}

Result<void> value_from_json(const Json& value, std::string& out) {
    return assign(json_strict::get_string(value), out);
}

Result<void> value_from_json(const Json& value, bool& out) {
    return assign(json_strict::get_bool(value), out);
}

Result<void> value_from_json(const Json& value, std::optional<NameConvention>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    auto read = convention::from_json(value);
    if (!read) return std::move(read).error();
    out = std::move(read).value();
    return {};
}

// The entries are built in a local map and assigned to `out` only at the end, so a non-string
// value leaves `out` as it was; `insert_or_assign` lets a repeated key replace the earlier value.
Result<void> value_from_json(const Json& value, AudioCameraKeys& out) {
    if (!value.is_object()) return json_strict::invalid_type(value, "a map");
    AudioCameraKeys keys;
    for (const auto& [detected, key] : value.items()) {
        auto text = json_strict::get_string(key);
        if (!text) return std::move(text).error();
        keys.insert_or_assign(detected, std::move(text).value());
    }
    out = std::move(keys);
    return {};
}

Result<void> value_from_json(const Json& value, AudioChannelLabels& out) {
    if (!value.is_object()) return json_strict::invalid_type(value, "a map");
    AudioChannelLabels labels;
    for (const auto& [camera, channels] : value.items()) {
        // Each camera's channels have the same shape as the camera-key map.
        AudioCameraKeys inner;
        // The inner reader already returns `Result<void>`, so its error is returned as is; the
        // first bad camera aborts the whole map.
        if (auto r = value_from_json(channels, inner); !r) return r;
        labels.insert_or_assign(camera, std::move(inner));
    }
    out = std::move(labels);
    return {};
}

}  // namespace project_settings

namespace ps = project_settings;
using Json = nlohmann::ordered_json;

Json ProjectSettings::to_json() const {
    Json out = Json::object();
    // `this->*field.member` selects the member through the pointer stored in the table, and that
    // member's type picks the `value_to_json` overload.
    ps::for_each_field([&](const auto& field) {
        out[std::string(field.key)] = ps::value_to_json(this->*field.member);
    });
    return out;
}

Result<ProjectSettings> ProjectSettings::from_json(const Json& value) {
    ProjectSettings settings;
    // Reads the value of the field at `index` (declared order).
    auto read_field = [&](std::size_t index, const Json& member) {
        Result<void> result;
        std::size_t i = 0;
        ps::for_each_field([&](const auto& field) {
            if (i++ == index) result = ps::value_from_json(member, settings.*field.member);
        });
        return result;
    };
    // With thirteen table entries, an array of twelve reports "struct ProjectSettings with 13
    // elements" and one of fourteen reports "fewer elements in array".
    if (value.is_array()) {
        if (value.size() < ps::kFieldCount)
            return json_strict::invalid_length(
                value.size(),
                fmt::format("struct ProjectSettings with {} elements", ps::kFieldCount));
        if (value.size() > ps::kFieldCount)
            return json_strict::invalid_length(value.size(), "fewer elements in array");
        for (std::size_t i = 0; i < ps::kFieldCount; ++i) {
            if (auto r = read_field(i, value[i]); !r) return std::move(r).error();
        }
        return settings;
    }
    if (!value.is_object()) return json_strict::invalid_type(value, "struct ProjectSettings");
    // Keys and optionality are taken once from the table, so the lookup loop below works with
    // plain indexes.
    std::string_view keys[ps::kFieldCount];
    bool optional[ps::kFieldCount] = {};
    {
        std::size_t i = 0;
        ps::for_each_field([&](const auto& field) {
            keys[i] = field.key;
            // Only the convention may be left out: no convention.
            optional[i] = std::is_same_v<typename std::decay_t<decltype(field)>::Type,
                                         std::optional<NameConvention>>;
            ++i;
        });
    }
    bool seen[ps::kFieldCount] = {};
    // Document order, so that the first bad key in the text is the one reported.
    for (const auto& [key, member] : value.items()) {
        // A key that names no setting is ignored; a matching key is read into `settings` and
        // marked as seen.
        for (std::size_t i = 0; i < ps::kFieldCount; ++i) {
            if (key != keys[i]) continue;
            if (auto r = read_field(i, member); !r) return std::move(r).error();
            seen[i] = true;
        }
    }
    // Example: a document without "convention" passes with no convention, while one without
    // "prefix" fails with a missing-field error for "prefix"; the first missing key in declared
    // order is reported.
    for (std::size_t i = 0; i < ps::kFieldCount; ++i) {
        if (!seen[i] && !optional[i]) return json_strict::missing_field(keys[i]);
    }
    return settings;
}

}  // namespace vesk
