#pragma once

#include <string>
#include <string_view>

#include "engine/mxf/types.hpp"

namespace vesk::codec {

// The codec family of a picture coding label: from the label bytes, else from its registered
// symbol, else the symbol or the label text itself.
std::string family(std::string_view label);

// The display name ("DNxHD 220x", "AVC-Intra 100", "ProRes 422 HQ"); the DNxHD class, the
// AVC-Intra class and the "x" use the bit rate, raster, rate and depth already in `metadata`.
std::string display_name(std::string_view label, const MxfMetadata& metadata);

}  // namespace vesk::codec
