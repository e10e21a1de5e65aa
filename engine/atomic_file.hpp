#pragma once

#include <filesystem>
#include <string_view>

#include "engine/error.hpp"

namespace vesk::atomic_file {

// Replaces `target` with `content` so that a crash at any moment leaves either the old file or
// the new one, never a torn one: the text goes to ".<name>.XXXXXX.tmp" in the same folder, is
// flushed to disk and renamed over the target, then the folder itself is flushed. An existing
// target keeps its permission bits. Failures are `Error::Io`; the temporary file is removed.
Result<void> write(const std::filesystem::path& target, std::string_view content);

// Whether a folder entry name is one of this writer's temporary files (a leftover of a crash).
bool is_temporary_name(std::string_view file_name);

}  // namespace vesk::atomic_file
