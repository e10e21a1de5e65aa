#include "engine/json_strict.hpp"

#include <fmt/format.h>

#include <set>
#include <vector>

namespace vesk::json_strict {

Result<Json> parse(std::string_view text) {
    std::vector<std::set<std::string>> keys;
    std::string duplicate;
    auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case Json::parse_event_t::object_end:
                if (!keys.empty()) keys.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!keys.empty() && duplicate.empty() &&
                    !keys.back().insert(parsed.get<std::string>()).second) {
                    duplicate = parsed.get<std::string>();
                }
                break;
            default:
                break;
        }
        return true;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), callback);
        if (!duplicate.empty()) return duplicate_field(duplicate);
        return value;
    } catch (const Json::exception& e) {
        std::string message = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (auto pos = message.find("] ");
            message.starts_with("[json.exception") && pos != std::string::npos) {
            message.erase(0, pos + 2);
        }
        return Error::Json(message);
    }
}

std::string describe(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return fmt::format("string {}", value.dump());
        case Json::value_t::number_unsigned:
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.dump());
        case Json::value_t::null:
            return "null";
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error invalid_type(const Json& value, std::string_view expected) {
    return Error::Json(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const Json& value, std::string_view expected) {
    return Error::Json(fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return Error::Json(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view field) {
    return Error::Json(fmt::format("missing field `{}`", field));
}

Error duplicate_field(std::string_view field) {
    return Error::Json(fmt::format("duplicate field `{}`", field));
}

Error unknown_variant(std::string_view variant, std::initializer_list<std::string_view> expected) {
    std::string list;
    for (auto name : expected) {
        if (!list.empty()) list += ", ";
        list += fmt::format("`{}`", name);
    }
    return Error::Json(fmt::format("unknown variant `{}`, expected one of {}", variant, list));
}

Result<std::string> get_string(const Json& value) {
    if (!value.is_string()) return invalid_type(value, "a string");
    return value.get<std::string>();
}

Result<bool> get_bool(const Json& value) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean");
    return value.get<bool>();
}

Result<std::uint64_t> get_unsigned(const Json& value, std::uint64_t max,
                                   std::string_view type_name) {
    if (!value.is_number_integer()) return invalid_type(value, type_name);
    if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
        return invalid_value(value, type_name);
    auto n = value.get<std::uint64_t>();
    if (n > max) return invalid_value(value, type_name);
    return n;
}

}  // namespace vesk::json_strict
