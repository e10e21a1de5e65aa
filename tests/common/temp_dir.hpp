#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::testing {

// A fresh folder under the system temporary folder, removed with everything in it on exit.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

    // Writes `content` to `rel` (creating parent folders) and returns the full path.
    std::filesystem::path write(const std::filesystem::path& rel, std::string_view content) const;

  private:
    std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable for the lifetime of the guard.
class EnvGuard {
  public:
    EnvGuard(std::string name, const std::optional<std::string>& value);
    ~EnvGuard();
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

std::string read_file(const std::filesystem::path& path);

// Paths of the shared fixtures and of the build tree.
std::filesystem::path shared_dir();
std::filesystem::path build_dir();

}  // namespace vesk::testing
