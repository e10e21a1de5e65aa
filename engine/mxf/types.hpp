#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace vesk {

// What the engine keeps of one file's header metadata. Every text is trimmed.
struct MxfMetadata {
    std::string package_name;
    std::optional<std::string> codec;
    std::optional<std::string> date;            // "2024-01-15 10:20:30.000"
    std::optional<std::string> start_timecode;  // "10203005"
    std::optional<std::string> file_package_id;
    std::vector<std::string> referenced_package_ids;
    std::optional<std::uint64_t> bitrate;
    std::optional<double> sample_rate;
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::optional<std::uint32_t> component_depth;

    bool operator==(const MxfMetadata&) const = default;
};

// What a file's name says about it.
struct TrackInfo {
    bool is_audio = false;
    std::uint8_t number = 0;
    std::optional<std::string> file_id;

    // "V01", "A12": the kind letter and the number with two digits.
    std::string track_identifier() const;

    bool operator==(const TrackInfo&) const = default;
};

// One analysed media file.
struct MxfFile {
    std::filesystem::path path;
    MxfMetadata metadata;
    TrackInfo track;
    std::string file_name;

    bool operator==(const MxfFile&) const = default;
};

// The '_'-separated parts of a package name.
struct PackageComponents {
    std::string package_prefix;
    std::string camera;
    std::optional<std::string> date;
    std::optional<std::string> timecode;
    std::optional<std::string> take;

    // The timecode part without its lower-case 'h', 'm' and 's' ("10h20m30s05" -> "10203005").
    std::optional<std::string> clean_timecode() const;

    bool operator==(const PackageComponents&) const = default;
};

namespace types {

// Splits "PREFIX_CAMERA_DATE_TIMECODE[-TAKE[-...]][_...]"; absent with fewer than four parts.
std::optional<PackageComponents> parse_package_components_from(std::string_view package_name);

// The ASCII digits of a text in their order ("01:02:03.04" -> "01020304").
std::string digit_filter(std::string_view text);

}  // namespace types

namespace mxf {

// Track kind and number from the first "V"/"A" followed by two digits, and the file id from the
// hexadecimal digits in front of a closing ".mxf".
Result<TrackInfo> parse_track_from_filename(std::string_view file_name);

}  // namespace mxf

}  // namespace vesk
