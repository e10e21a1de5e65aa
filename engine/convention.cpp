/*
 * Sorts the delimiter-separated pieces of package names into roles, splits names by a convention,
 * and converts conventions to and from JSON. `SegmentRole` maps each enum value to its name in
 * `kRoleNames` by index, so the array must follow the enum's declared order. `guess` offers a
 * first role for each piece. `from_sample` and `detect_delimiter` choose the delimiter, and
 * `parse_with_convention` puts each piece into the field for its role. `to_json` writes the
 * delimiter and then the segments. `from_json` reads that object, or a two-element array, back and
 * reports failures as `Result` errors built by the json_strict helpers.
 */
#include "engine/convention.hpp"

#include <algorithm>

#include "engine/json_strict.hpp"
#include "text/utf8.hpp"

namespace vesk {

namespace {

// `name()` and `from_name` index this array by `SegmentRole::Value`, so its order must match the
// enum. `read_segments` lists the same eight names again for its unknown-variant error.
constexpr std::array<std::string_view, 8> kRoleNames = {"Project", "Series",   "Date", "Camera",
                                                        "Rx",      "Timecode", "Take", "Ignore"};

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// This is true for an empty view, so callers check the size before they pass a suffix, as `guess`
// does with `size() > 1`.
bool all_ascii_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), is_ascii_digit);
}

}  // namespace

// Relies on the enum values running from 0 with `Ignore` last, so `value_ + 1` is always a valid
// role.
SegmentRole SegmentRole::next() const {
    return SegmentRole(value_ == Ignore ? Project : static_cast<Value>(value_ + 1));
}

std::string_view SegmentRole::name() const {
    return kRoleNames[value_];
}

// A linear scan with an exact, case-sensitive match, so "project" gives no role.
std::optional<SegmentRole> SegmentRole::from_name(std::string_view name) {
    for (std::size_t i = 0; i < kRoleNames.size(); ++i)
        if (kRoleNames[i] == name) return SegmentRole(static_cast<Value>(i));
    return std::nullopt;
}

// The rules run top to bottom and the first match wins. For example "s01" gives Series, "ep3"
// gives Rx, "C2" gives Camera, "01h02m03s" gives Timecode and "123456" gives Date.
SegmentRole SegmentRole::guess(std::string_view segment, std::size_t index) {
    // Only ASCII letters are upper-cased, and only the prefix tests use this copy. The later tests
    // read the original `segment`.
    std::string upper(segment);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    std::string_view u = upper;

    // "S" alone fails the size test and falls through to the later rules. At index 0 it becomes
    // Project, and elsewhere it becomes Camera as a short letter-only piece.
    if (u.starts_with('S') && u.size() > 1 && all_ascii_digits(u.substr(1))) return Series;
    if ((u.starts_with("RX") || u.starts_with("EP")) && u.size() > 2 &&
        all_ascii_digits(u.substr(2))) {
        return Rx;
    }
    if (u.starts_with('C') && u.size() > 1 && all_ascii_digits(u.substr(1))) return Camera;
    // Any piece holding a lowercase h, m and s, in any order, is a timecode. "01H02M03S" does not
    // match here, because this test reads the original case.
    if (segment.find('h') != std::string_view::npos &&
        segment.find('m') != std::string_view::npos &&
        segment.find('s') != std::string_view::npos) {
        return Timecode;
    }
    bool has_digit = std::any_of(segment.begin(), segment.end(), is_ascii_digit);
    bool timecode_chars = std::all_of(segment.begin(), segment.end(), [](char c) {
        return is_ascii_digit(c) || c == '.' || c == ':';
    });
    // A piece made only of digits, dots and colons, with at least one digit, is a Timecode if it
    // has a dot or a colon ("12:30", "12.5") and a Date otherwise ("123456").
    if (has_digit && timecode_chars) {
        return segment.find_first_of(".:") != std::string_view::npos ? Timecode : Date;
    }
    // This is reached only when no pattern matched. "Alpha" gives Project at index 0 but Ignore at
    // index 1. "AB" gives Camera at index 1, yet Project at index 0, because this test comes
    // first.
    if (index == 0) return Project;
    if (segment.size() <= 2 && std::all_of(segment.begin(), segment.end(), is_ascii_letter))
        return Camera;
    return Ignore;
}

std::string NameConvention::delimiter_text() const {
    return text::encode(delimiter);
}

// The sample only fixes the delimiter and checks the piece count; the roles come from the caller.
// For example, "Proj_S01_C2" with three roles gives `'_'`, and with two roles it gives nothing.
std::optional<NameConvention> NameConvention::from_sample(std::string_view sample,
                                                          std::vector<SegmentRole> segments) {
    auto delimiter = convention::detect_delimiter(sample);
    if (!delimiter) return std::nullopt;
    auto pieces = text::split(sample, text::encode(*delimiter));
    if (pieces.size() != segments.size()) return std::nullopt;
    return NameConvention{*delimiter, std::move(segments)};
}

namespace convention {

// Only "-" and "_" are counted, and a tie goes to "_". So "a-b_c" gives `'_'` and "a-b-c_d" gives
// `'-'`.
std::optional<char32_t> detect_delimiter(std::string_view name) {
    auto dashes = std::count(name.begin(), name.end(), '-');
    auto underscores = std::count(name.begin(), name.end(), '_');
    if (dashes == 0 && underscores == 0) return std::nullopt;
    return dashes > underscores ? U'-' : U'_';
}

// The roles are not checked beyond their count. A role listed twice keeps its later piece,
// `Ignore` pieces are dropped, and roles absent from the convention stay empty.
std::optional<ConventionComponents> parse_with_convention(std::string_view name,
                                                          const NameConvention& convention) {
    auto pieces = text::split(name, convention.delimiter_text());
    if (pieces.size() != convention.segments.size()) return std::nullopt;
    ConventionComponents components;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::optional<std::string>* slot = nullptr;
        switch (convention.segments[i]) {
            case SegmentRole::Project:
                slot = &components.project;
                break;
            case SegmentRole::Series:
                slot = &components.series;
                break;
            case SegmentRole::Date:
                slot = &components.date;
                break;
            case SegmentRole::Camera:
                slot = &components.camera;
                break;
            case SegmentRole::Rx:
                slot = &components.rx;
                break;
            case SegmentRole::Timecode:
                slot = &components.timecode;
                break;
            case SegmentRole::Take:
                slot = &components.take;
                break;
            case SegmentRole::Ignore:
                break;
        }
        // The piece is copied into an owned string.
        if (slot) *slot = std::string(pieces[i]);
    }
    return components;
}

// `ordered_json` keeps insertion order, so "delimiter" is always written before "segments".
nlohmann::ordered_json to_json(const NameConvention& convention) {
    nlohmann::ordered_json segments = nlohmann::ordered_json::array();
    for (auto role : convention.segments) segments.push_back(role.name());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["delimiter"] = convention.delimiter_text();
    out["segments"] = std::move(segments);
    return out;
}

std::string to_json_compact(const NameConvention& convention) {
    return to_json(convention).dump();
}

// The same JSON as `to_json_compact`, indented by two spaces per level.
std::string to_json_pretty(const NameConvention& convention) {
    return to_json(convention).dump(2);
}

namespace {

// The value must be a JSON string of exactly one code point. A number is a type error, while "" or
// "__" is a value error. The type check must come before `get_ref`, which throws on a non-string.
Result<char32_t> read_delimiter(const json_strict::Json& value) {
    if (!value.is_string()) return json_strict::invalid_type(value, "a character");
    auto chars = text::decode(value.get_ref<const std::string&>());
    if (chars.size() != 1) return json_strict::invalid_value(value, "a character");
    return chars.front();
}

// Stops at the first non-string item or unknown name. An empty array is accepted and gives a
// convention with no roles.
Result<std::vector<SegmentRole>> read_segments(const json_strict::Json& value) {
    if (!value.is_array()) return json_strict::invalid_type(value, "a sequence");
    std::vector<SegmentRole> roles;
    for (const auto& item : value) {
        if (!item.is_string()) return json_strict::invalid_type(item, "variant identifier");
        const auto& name = item.get_ref<const std::string&>();
        auto role = SegmentRole::from_name(name);
        if (!role) {
            return json_strict::unknown_variant(
                name, {"Project", "Series", "Date", "Camera", "Rx", "Timecode", "Take", "Ignore"});
        }
        roles.push_back(*role);
    }
    return roles;
}

}  // namespace

Result<NameConvention> from_json(const nlohmann::ordered_json& value) {
    constexpr std::string_view kExpected = "struct NameConvention";
    constexpr std::string_view kExpectedElements = "struct NameConvention with 2 elements";
    // Array form: the delimiter comes first and the segments second. Too few and too many elements
    // report different length messages.
    if (value.is_array()) {
        if (value.size() < 2) return json_strict::invalid_length(value.size(), kExpectedElements);
        if (value.size() > 2)
            return json_strict::invalid_length(value.size(), "fewer elements in array");
        auto delimiter = read_delimiter(value[0]);
        if (!delimiter) return std::move(delimiter).error();
        auto segments = read_segments(value[1]);
        if (!segments) return std::move(segments).error();
        return NameConvention{*delimiter, std::move(*segments)};
    }
    if (!value.is_object()) return json_strict::invalid_type(value, kExpected);

    std::optional<char32_t> delimiter;
    std::optional<std::vector<SegmentRole>> segments;
    // Keys may come in any order, and keys other than the two known ones are skipped.
    for (const auto& [key, member] : value.items()) {
        if (key == "delimiter") {
            auto read = read_delimiter(member);
            if (!read) return std::move(read).error();
            delimiter = *read;
        } else if (key == "segments") {
            auto read = read_segments(member);
            if (!read) return std::move(read).error();
            segments = std::move(*read);
        }
    }
    // A bad value in either key has already returned inside the loop. Of the two missing keys,
    // "delimiter" is reported first.
    if (!delimiter) return json_strict::missing_field("delimiter");
    if (!segments) return json_strict::missing_field("segments");
    return NameConvention{*delimiter, std::move(*segments)};
}

// Parse failures are returned as `json_strict::parse` reports them.
Result<NameConvention> from_json_text(std::string_view text) {
    auto value = json_strict::parse(text);
    if (!value) return std::move(value).error();
    return from_json(*value);
}

}  // namespace convention

}  // namespace vesk
