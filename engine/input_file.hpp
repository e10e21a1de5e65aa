#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error.hpp"

// Reading files that come from outside the program (a journal that travelled with its media, a
// profile the user picked): only regular files, never blocking on a pipe or a device, and never
// more than a fixed number of bytes. Failures are `Error::Io` with a text that names the file.
namespace vesk::input_file {

// The whole content of the regular file at `path`. A file over `max_bytes` fails with
// "{path} is too large for a {kind}".
Result<std::string> read(const std::filesystem::path& path, std::uintmax_t max_bytes,
                         std::string_view kind);

}  // namespace vesk::input_file
