#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/project_settings.hpp"

namespace vesk {

// One project's settings as carried between installations in a profile file.
struct ProjectProfile {
    // The format this program writes and the highest it reads.
    static constexpr std::uint32_t kVersion = 1;

    std::uint32_t version = kVersion;
    std::string project;
    ProjectSettings settings;

    // The profile file's text: pretty JSON with a two-space indent and no final line break.
    Result<std::string> to_json() const;
    // Refuses a newer version with `Error::Other` before reading; other faults are `Error::Json`.
    static Result<ProjectProfile> from_json(std::string_view text);

    // Replaces the file at `path` atomically with `to_json()`.
    Result<void> save(const std::filesystem::path& path) const;
    // Reads a UTF-8 profile file; an unreadable or non-UTF-8 file is `Error::Io`.
    static Result<ProjectProfile> load(const std::filesystem::path& path);

    bool operator==(const ProjectProfile&) const = default;
};

}  // namespace vesk
