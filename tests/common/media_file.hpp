#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/mxf/types.hpp"

namespace vesk::testing {

// An analysed file as the reader would give it, without a file on disk: its path, package name
// and track.
inline MxfFile media_file(const std::filesystem::path& path, const std::string& package,
                          bool audio = false, int track = 1) {
    MxfFile file;
    file.path = path;
    file.file_name = path.filename();
    file.metadata.package_name = package;
    file.track.is_audio = audio;
    file.track.number = static_cast<std::uint8_t>(track);
    return file;
}

}  // namespace vesk::testing
