#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace vesk::updater {

// A semantic version (major.minor.patch[-pre][+build]).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;    // dot-separated identifiers, empty when absent
    std::string build;  // dot-separated identifiers, empty when absent

    // Fails with the parser's message (without any prefix).
    static Result<Version> parse(std::string_view text);
    std::string to_string() const;

    // Major, minor, patch, then pre-release (a release ranks above its pre-releases), then
    // build metadata (none ranks below any).
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

}  // namespace vesk::updater
