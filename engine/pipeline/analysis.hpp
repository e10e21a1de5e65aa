#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/error.hpp"
#include "engine/mxf/types.hpp"

namespace vesk::pipeline {

// The result of analysing one job: every file found lands in exactly one of the two lists,
// once per time it was found, in scan order.
struct Analysis {
    std::vector<MxfFile> files;
    // The file and the display text of its error.
    std::vector<std::pair<std::filesystem::path, std::string>> failures;

    bool operator==(const Analysis&) const = default;
};

// Called after every file with the number done (from 1) and the number found.
using AnalyzeProgress = std::function<void(std::size_t done, std::size_t total)>;
using FileReader = std::function<Result<MxfFile>(const std::filesystem::path&)>;

// Every regular file whose extension is "mxf" (any case) at or below `path`, following
// symbolic links without looping, skipping whatever cannot be read, sorted component by
// component. Never fails.
std::vector<std::filesystem::path> collect_mxf_files(const std::filesystem::path& path);

// Scans every path in order (a file found twice is read twice) and reads each file found with
// the MXF reader, reporting progress after each. Never fails as a whole.
Analysis analyze(const std::vector<std::filesystem::path>& paths, AnalyzeProgress progress);

// The same with another reader of one file.
Analysis analyze(const std::vector<std::filesystem::path>& paths, AnalyzeProgress progress,
                 const FileReader& read);

}  // namespace vesk::pipeline
