#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "engine/error.hpp"
#include "engine/mxf/dictionary.hpp"
#include "engine/mxf/types.hpp"

namespace vesk::parser {

// The process's register dictionary lives with the registers; the reader uses it.
using dictionary::build_dictionary;
using dictionary::shared_dictionary;
using dictionary::SharedDictionary;

// Reads one file: its header metadata through the RegXML converter, then its name.
Result<MxfFile> extract_metadata_native(const std::filesystem::path& path);

// The same with a given dictionary (the shared one is used by the function above).
Result<MxfFile> extract_metadata_native(const std::filesystem::path& path,
                                        const SharedDictionary& dict);

// Walks a RegXML document; `file_size` enters only the bit rate.
Result<MxfMetadata> parse_regxml(std::string_view document, std::uint64_t file_size);

// Text of the first child element with that local name, trimmed; absent when empty.
std::optional<std::string> child_text(const pugi::xml_node& element, std::string_view local_name);

// `child_text` as an unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32_field(const pugi::xml_node& element,
                                             std::string_view local_name);

// "n/d" or a plain number; absent for a zero denominator or anything that is not a number.
std::optional<double> parse_rational(std::string_view text);

// Registered symbol of a label URN in the shared labels register.
std::optional<std::string> label_name(std::string_view label_urn);

// Local name of an element (the part after any prefix); empty for other nodes.
std::string_view local(const pugi::xml_node& node);

// Start timecode of the first usable Timecode component under a package of `package_kind`.
std::optional<std::string> find_timecode(const pugi::xml_node& root, std::string_view package_kind);

// "HHMMSSFF" for a start in frames of `fps`, rescaled when the track runs at another rate
// (not at the rounded base of an NTSC rate) and shown with drop-frame numbering when flagged.
std::string format_timecode(std::uint64_t start, std::uint64_t fps, double edit_rate,
                            bool drop_frame = false);

}  // namespace vesk::parser
