#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace vesk::updater::bundle {

// The install folder of the running program (`<bundle>/bin/vesk`), read from /proc/self/exe when
// the process started; absent when the executable does not sit in such a folder.
std::optional<std::filesystem::path> running_bundle();

// A bundle is a folder that only the program owns: `make install` puts it at
// `<prefix>/lib/vesk` (with `<prefix>/bin/vesk` linking to its program) and a release archive
// holds one as its top-level folder. Its marker file, written when the bundle is built, names it
// as a bundle on its first line and lists the bundle's own files, one relative path a line.
inline constexpr std::string_view kMarkerName = ".vesk-bundle";
inline constexpr std::string_view kMarkerHeader = "Dalvo | Vesk bundle 1";

// The files a bundle owns, from the marker read through the open bundle folder; fails when the
// marker is missing, a link, not a marker, or names a path outside the bundle.
Result<std::vector<std::string>> owned_files_at(int bundle_fd);

// Succeeds for a bundle that may be replaced: an absolute, normal path below a top-level folder
// (outside /usr, /usr/local excepted, also once the links of its parents are resolved) to a
// real folder holding its marker and bin/vesk. Fails
// with "<path> is not a Vesk bundle; reinstall ..." otherwise.
Result<void> require_bundle(const std::filesystem::path& bundle);
// The place part of that rule alone, for a bundle that is still to be made.
bool is_allowed_place(const std::filesystem::path& bundle);
bool is_replaceable_location(const std::filesystem::path& bundle);

// The bundle holds its executable as a regular file at bin/vesk.
bool holds_executable(const std::filesystem::path& bundle);

// The text of the refusal for a folder that is not a bundle.
Error not_a_bundle(const std::filesystem::path& bundle);

}  // namespace vesk::updater::bundle
