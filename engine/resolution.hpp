#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk {

// Whether a file belongs to the full-quality or the proxy copy of its package.
class Resolution {
  public:
    enum Value : std::uint8_t { HiRes, LoRes, UnknownRes };

    constexpr Resolution(Value value = UnknownRes) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "HiRes", "LoRes", "UnknownRes": shown on the interface and used in new file names.
    std::string_view display() const;

    // First rule that decides: words in the name of the folder that holds the file, words in
    // the codec name, then the bit rate against `threshold_mbps`.
    static Resolution detect(const std::filesystem::path& folder,
                             const std::optional<std::string>& codec,
                             std::optional<std::uint64_t> bitrate, std::uint64_t threshold_mbps);

    // The rules of `detect` one at a time, for callers that judge many files of few folders
    // and codecs: absent where the rule decides nothing.
    static std::optional<Resolution> by_folder(const std::filesystem::path& folder);
    static std::optional<Resolution> by_codec(std::string_view codec);
    static Resolution by_bitrate(std::optional<std::uint64_t> bitrate,
                                 std::uint64_t threshold_mbps);

  private:
    Value value_;
};

}  // namespace vesk

template <>
struct fmt::formatter<vesk::Resolution> : fmt::formatter<std::string_view> {
    auto format(vesk::Resolution resolution, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(resolution.display(), ctx);
    }
};
