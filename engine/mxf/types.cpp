/*
 * Derives track and package facts from file and package names: the short track label, a package
 * name's underscore-separated parts with a cleaned timecode, only the ASCII digits of a text, and
 * a track's kind, number and hexadecimal file id read from a file name. Both regular expressions
 * are compiled on first use and kept in function statics, so every later call reuses them.
 */
#include "engine/mxf/types.hpp"

#include <fmt/format.h>

#include "engine/regex.hpp"
#include "text/utf8.hpp"

namespace vesk {

std::string TrackInfo::track_identifier() const {
    // Made for every row of a plan on every change: no formatting machinery.
    std::string id(1, is_audio ? 'A' : 'V');
    // Pads to two digits: 7 gives "A07"; numbers of 100 and up keep all three digits, as in
    // "V123".
    if (number < 10) id += '0';
    id += std::to_string(number);
    return id;
}

std::optional<std::string> PackageComponents::clean_timecode() const {
    if (!timecode) return std::nullopt;
    std::string out;
    for (char c : *timecode)
        if (c != 'h' && c != 'm' && c != 's') out.push_back(c);
    return out;
}

namespace {

const Regex& track_pattern() {
    // The dereference assumes this fixed pattern always compiles.
    static const Regex regex = *Regex::compile(R"(([VA])(\d{2}))");
    return regex;
}

const Regex& file_id_pattern() {
    static const Regex regex = *Regex::compile(R"(([0-9A-Fa-f]{8,11})\.mxf$)");
    return regex;
}

}  // namespace

namespace types {

std::optional<PackageComponents> parse_package_components_from(std::string_view package_name) {
    auto parts = text::split(package_name, "_");
    if (parts.size() < 4) return std::nullopt;
    PackageComponents components;
    components.package_prefix = std::string(parts[0]);
    components.camera = std::string(parts[1]);
    components.date = std::string(parts[2]);
    // The fourth part holds the timecode, optionally followed by '-' and a take; pieces after the
    // second and parts after the fourth are dropped.
    auto pieces = text::split(parts[3], "-");
    components.timecode = std::string(pieces[0]);
    if (pieces.size() > 1) components.take = std::string(pieces[1]);
    return components;
}

std::string digit_filter(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

}  // namespace types

namespace mxf {

Result<TrackInfo> parse_track_from_filename(std::string_view file_name) {
    auto match = track_pattern().search(file_name);
    if (!match) {
        return Error::Metadata(fmt::format("Cannot parse track info from filename: {}", file_name));
    }
    TrackInfo track;
    track.is_audio = *match->group(1) == "A";
    // `\d` matches digits of every script; only ASCII digits make a number.
    std::string_view digits = *match->group(2);
    // For example, Arabic-Indic digits matched by `\d` fail here with an error instead of
    // producing a wrong number.
    if (digits.size() != 2 || !(digits[0] >= '0' && digits[0] <= '9') ||
        !(digits[1] >= '0' && digits[1] <= '9')) {
        return Error::Metadata("Invalid track number: invalid digit found in string");
    }
    track.number = static_cast<std::uint8_t>((digits[0] - '0') * 10 + (digits[1] - '0'));

    // A file name without a trailing hexadecimal id still succeeds, with `file_id` left empty.
    if (auto id = file_id_pattern().search(file_name)) track.file_id = std::string(*id->group(1));
    return track;
}

}  // namespace mxf

}  // namespace vesk
