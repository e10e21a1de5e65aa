#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/mxf/types.hpp"
#include "engine/regex.hpp"
#include "engine/resolution.hpp"

namespace vesk {

// Turns an analysed file into its new file name. Immutable once made; keeps no state between
// calls.
class NamingEngine {
  public:
    enum class SlashMode { Combine, Left, Right };

    // Fails with `Error::InvalidPattern` on an unknown mode or slash mode, or a package
    // expression that does not compile.
    static Result<NamingEngine> create(NamingConfig config);

    const NamingConfig& config() const { return config_; }
    bool variables_mode() const { return variables_mode_; }
    SlashMode slash_mode() const { return slash_mode_; }

    // The new file name of `file`, whose group has `resolution`.
    Result<std::string> generate_filename(const MxfFile& file, Resolution resolution) const;

    // A package name with "/" reduced to one name: the last part in variables mode, else as the
    // slash mode says. Names without "/" (or with nothing but "/" and spaces) stay unchanged.
    std::string resolve_package_name(std::string_view package_name) const;

    // The camera found in a package name, before the camera-key mapping.
    std::optional<std::string> detected_camera(std::string_view package_name) const;
    // The detected camera mapped through `audio_camera_keys`.
    std::optional<std::string> resolve_camera(std::string_view package_name) const;
    std::optional<std::string> camera_for(const MxfFile& file) const;

    // "V01", "A03", or with learned labels in use "MixL_A03".
    std::string audio_track_identifier(const MxfFile& file) const;

  private:
    NamingEngine(NamingConfig config, std::optional<Regex> regex, bool variables_mode,
                 SlashMode slash_mode);

    std::string generate_variables_mode(const MxfFile& file, Resolution resolution) const;
    std::optional<std::string> regex_group(std::string_view name, std::string_view group) const;

    NamingConfig config_;
    std::optional<Regex> package_regex_;
    bool variables_mode_;
    SlashMode slash_mode_;
};

namespace naming {

// Fills "YYYY" and "YY" (only when a year is given), then "MM" and "DD".
std::string apply_date_format(std::string_view format, std::optional<std::string_view> year,
                              std::string_view month, std::string_view day);

// Replaces characters that file systems reject: ':' '/' '\' become '-', '*' '?' '<' '>' '|'
// become '_', '"' becomes '\''.
std::string sanitize_filename(std::string_view name);

}  // namespace naming

}  // namespace vesk
