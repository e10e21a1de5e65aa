#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/mxf/types.hpp"
#include "engine/resolution.hpp"

namespace vesk {

// The files of one package at one resolution.
struct FileGroup {
    std::string name;
    std::vector<MxfFile> files;  // in input order
    Resolution resolution;

    // The first picture file of the group; null for a group of sound files only.
    const MxfFile* video_file() const;

    bool operator==(const FileGroup&) const = default;
};

// A package that refers to essences no analysed file provides.
struct EssenceGap {
    std::string package_name;
    std::vector<std::string> missing_ids;  // in first-reference order
    std::size_t referenced = 0;
    std::size_t present = 0;
    Resolution resolution;

    bool operator==(const EssenceGap&) const = default;
};

namespace grouping {

// The resolution of a file judged by the folder that holds it, its codec and its bit rate.
Resolution file_resolution(const MxfFile& file, std::uint64_t threshold_mbps);

// Groups files by (package name, resolution). Sound files and undecided picture files take the
// resolution of a decided picture file of their package, preferring one in their own folder.
// Groups come sorted by name (bytes), then resolution.
std::vector<FileGroup> group_files(const std::vector<MxfFile>& files, std::uint64_t threshold_mbps);

// Packages whose files refer to source packages that none of `files` has as its own.
std::vector<EssenceGap> missing_essences(const std::vector<FileGroup>& groups,
                                         const std::vector<MxfFile>& files);

}  // namespace grouping

}  // namespace vesk
