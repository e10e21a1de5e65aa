#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "tests/common/mxf_fixtures.hpp"

namespace vesk::bench {

// The two small OP-Atom files the analysis benchmarks link their media to.
struct MediaSources {
    std::filesystem::path video;
    std::filesystem::path sound;
};

inline MediaSources make_sources(const std::filesystem::path& folder) {
    testing::OpAtomOptions video;
    video.codec = testing::OpAtomCodec::DnxHd;
    video.bitrate_mbps = 36;
    video.package_name = "SHOW_A_0315_10h20m30s";
    video.file_name = "V01.mxf";
    auto sound = video;
    sound.codec = testing::OpAtomCodec::Pcm;
    sound.file_name = "A01.mxf";
    return {testing::make_opatom(folder, video), testing::make_opatom(folder, sound)};
}

// `files` hard links in `folder`, named as Avid names them: packages of one picture file and
// three sound files. Avid keeps at most 5,000 files in one numbered folder: with `numbered` they
// go to MXF/1, MXF/2, ...
inline void link_media(const MediaSources& sources, const std::filesystem::path& folder, int files,
                       bool numbered) {
    for (int i = 0; i < files; ++i) {
        const auto at = numbered ? folder / "MXF" / std::to_string(1 + i / 5000) : folder;
        if (i % 5000 == 0) std::filesystem::create_directories(at);
        const int track = i % 4;
        std::filesystem::create_hard_link(
            track == 0 ? sources.video : sources.sound,
            at / fmt::format("SHOW{:05}{}{:02}.{:08x}.mxf", i / 4, track == 0 ? 'V' : 'A',
                             track == 0 ? 1 : track, i));
    }
}

}  // namespace vesk::bench
