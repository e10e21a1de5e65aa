#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/error.hpp"

namespace vesk {

// The role of one delimiter-separated piece of a package name.
class SegmentRole {
  public:
    enum Value : std::uint8_t { Project, Series, Date, Camera, Rx, Timecode, Take, Ignore };

    constexpr SegmentRole(Value value = Project) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // The role after this one in declared order; `Ignore` wraps around to `Project`.
    SegmentRole next() const;
    // A first guess of a piece's role from its text and its position in the name.
    static SegmentRole guess(std::string_view segment, std::size_t index);

    // The variant name as written in JSON ("Project", …, "Ignore").
    std::string_view name() const;
    static std::optional<SegmentRole> from_name(std::string_view name);
    static constexpr std::array<Value, 8> all() {
        return {Project, Series, Date, Camera, Rx, Timecode, Take, Ignore};
    }

  private:
    Value value_;
};

// How the package names of one project are built: a delimiter and one role per piece.
struct NameConvention {
    char32_t delimiter = U'_';
    std::vector<SegmentRole> segments;

    // The convention of `sample` with these roles; absent when the sample has neither "-" nor
    // "_" or its piece count differs from the number of roles.
    static std::optional<NameConvention> from_sample(std::string_view sample,
                                                     std::vector<SegmentRole> segments);

    // The delimiter as UTF-8 text.
    std::string delimiter_text() const;

    bool operator==(const NameConvention&) const = default;
};

// What one name yields under a convention: one optional text per role except `Ignore`.
struct ConventionComponents {
    std::optional<std::string> project;
    std::optional<std::string> series;
    std::optional<std::string> date;
    std::optional<std::string> camera;
    std::optional<std::string> rx;
    std::optional<std::string> timecode;
    std::optional<std::string> take;

    bool operator==(const ConventionComponents&) const = default;
};

namespace convention {

// "-" when a name has more "-" than "_", "_" when it has any "_" or "-" otherwise, else none.
std::optional<char32_t> detect_delimiter(std::string_view name);

// The components of `name`; absent when its piece count differs from the convention's.
std::optional<ConventionComponents> parse_with_convention(std::string_view name,
                                                          const NameConvention& convention);

// JSON form: {"delimiter": "_", "segments": ["Project", ...]} with the keys in that order.
nlohmann::ordered_json to_json(const NameConvention& convention);
std::string to_json_compact(const NameConvention& convention);
std::string to_json_pretty(const NameConvention& convention);

// Strict readers: both keys required and given once, other keys skipped, a one-character
// delimiter, exact role names; the array [delimiter, segments] is accepted too.
Result<NameConvention> from_json(const nlohmann::ordered_json& value);
Result<NameConvention> from_json_text(std::string_view text);

}  // namespace convention

}  // namespace vesk
