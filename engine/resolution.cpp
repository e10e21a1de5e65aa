/*
 * Classifies a media file as HiRes or LoRes from three sources tried in order: the name of the
 * folder that holds it, its codec name, then its bit rate. `detect` chains `by_folder`, `by_codec`
 * and `by_bitrate` and returns the first answer that decides. The first two look for fixed words
 * in a copy of the text with only ASCII letters case-folded. The bit rate is compared in whole
 * megabits per second. No state is kept between calls.
 */
#include "engine/resolution.hpp"

#include <algorithm>

#include "text/utf8.hpp"

namespace vesk {

namespace {

// The last named component of a folder path: "b" for "/a/b/" and "a/b/."; absent for "/",
// "." and a path ending in "..".
std::optional<std::string_view> last_component(const std::filesystem::path& folder) {
    // Splits on '/' only and skips empty parts and ".", so "/a/b/", "a//b" and "a/b/." all end
    // with "b"; for "/" or "." nothing is kept and `last` stays absent.
    std::string_view text = folder.native();
    std::optional<std::string_view> last;
    while (!text.empty()) {
        const auto slash = text.find('/');
        const auto part = text.substr(0, slash);
        text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        last = part;
    }
    // A path whose last part is "..", such as "a/b/..", is left undecided rather than resolved to
    // "a".
    if (last == "..") return std::nullopt;
    return last;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != text.npos; });
}

// Only ASCII case is changed: no other character folds onto a letter of the words we look for.
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace

std::string_view Resolution::display() const {
    switch (value_) {
        case HiRes:
            return "HiRes";
        case LoRes:
            return "LoRes";
        case UnknownRes:
            break;
    }
    return "UnknownRes";
}

std::optional<Resolution> Resolution::by_folder(const std::filesystem::path& folder) {
    // A folder name that `text::lossy` would alter decides nothing, so folder words are only
    // looked for in names that pass through it unchanged.
    if (auto name = last_component(folder); name && text::lossy(*name) == *name) {
        const auto lower = ascii_lower(std::string(*name));
        // Every high word is tried before any low word: "full_proxy" is HiRes.
        if (contains_any(lower, {"hires", "highres", "high", "full"})) return HiRes;
        if (contains_any(lower, {"lores", "lowres", "low", "proxy"})) return LoRes;
    }
    return std::nullopt;
}

std::optional<Resolution> Resolution::by_codec(std::string_view codec) {
    const auto upper = ascii_upper(std::string(codec));
    // Matching is by substring, so any codec name containing "AVC" or "H264" counts, whatever
    // surrounds it.
    if (contains_any(upper, {"AVC", "H264", "H.264"})) return HiRes;
    if (contains_any(upper, {"VC-3", "DNX"})) return LoRes;
    return std::nullopt;
}

Resolution Resolution::by_bitrate(std::optional<std::uint64_t> bitrate,
                                  std::uint64_t threshold_mbps) {
    // Integer division truncates: 45'999'999 bit/s becomes 45, which is LoRes with a threshold of
    // 45; only 46'000'000 or more is HiRes.
    if (bitrate) return *bitrate / 1'000'000 <= threshold_mbps ? LoRes : HiRes;
    return UnknownRes;
}

Resolution Resolution::detect(const std::filesystem::path& folder,
                              const std::optional<std::string>& codec,
                              std::optional<std::uint64_t> bitrate, std::uint64_t threshold_mbps) {
    // An absent codec or one with none of the words falls through to the bit rate, and without a
    // bit rate the result is UnknownRes.
    if (auto r = by_folder(folder)) return *r;
    if (codec)
        if (auto r = by_codec(*codec)) return *r;
    return by_bitrate(bitrate, threshold_mbps);
}

}  // namespace vesk
