/*
 * Turns a picture coding label, written as dotted text with an optional "urn:smpte:ul:" prefix,
 * into a codec family and a display name. `family` first matches the third and fourth dotted
 * groups against fixed tables, then falls back to a substring search of the label's dictionary
 * symbol. `display_name` calls `family` and refines the result per family, from the last dotted
 * group, the registered symbol or the stream metadata. None of these functions keeps state.
 */
#include "engine/codec.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "engine/mxf/dictionary.hpp"

namespace vesk::codec {

namespace {

// Empty groups are kept and at least one group is always returned: "a..b" gives {"a", "", "b"} and
// "" gives {""}. For the last group, `substr` with npos takes the rest of the text.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// Families of compressed picture coding labels, by the leading characters of the fourth group.
std::optional<std::string> family_from_compressed(std::string_view g4) {
    if (g4.starts_with("71")) {
        // `family` only calls this with four or more characters, so this is always two. The range
        // test compares text, not numbers, so "0a" to "0f" also fall inside it; e.g. "7113…" gives
        // "13" and DNxHD.
        const std::string_view cls = g4.substr(2, 2);
        if (cls >= "01" && cls <= "13") return "DNxHD";
        static constexpr std::string_view hr[] = {"16", "18", "19", "1a", "24",
                                                  "25", "26", "27", "28"};
        if (std::find(std::begin(hr), std::end(hr), cls) != std::end(hr)) return "DNxHR";
        return "DNx";
    }
    static constexpr std::pair<std::string_view, std::string_view> rows[] = {
        {"013", "AVC"},
        {"014", "HEVC"},
        {"0110", "MPEG-1"},
        {"010", "MPEG-2"},
        {"0120", "MPEG-4"},
        {"02", "DV"},
        {"0301", "JPEG 2000"},
        {"0302", "TIFF/EP"},
        {"0303", "VC-2"},
        {"0304", "ACES"},
        {"0305", "VC-5"},
        {"0306", "ProRes"},
        {"0307", "DNx Uncompressed"},
        {"0308", "JPEG XS"},
        {"0309", "FFV1"},
        {"72", "VC-1"},
    };
    // The first matching prefix wins; no match returns nullopt, and `family` then falls back to
    // the symbol search.
    for (const auto& [prefix, name] : rows)
        if (g4.starts_with(prefix)) return std::string(name);
    return std::nullopt;
}

std::string family_from_symbol(std::string_view label) {
    // An unknown label gives an empty symbol. The search runs on an upper-cased copy, while the
    // original spelling is what gets returned.
    const std::string symbol = dictionary::label_name(label).value_or("");
    std::string upper = symbol;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Order matters: "DNXHR" and "DNXHD" come before "DNX", which is a substring of both, so a
    // symbol containing "DNxHR" maps to DNxHR, not DNx.
    static constexpr std::pair<std::string_view, std::string_view> rows[] = {
        {"DNXHR", "DNxHR"},   {"DNXHD", "DNxHD"},   {"VC-3", "DNx"},
        {"DNX", "DNx"},       {"AVC", "AVC"},       {"H.264", "AVC"},
        {"HEVC", "HEVC"},     {"H.265", "HEVC"},    {"PRORES", "ProRes"},
        {"MPEG-2", "MPEG-2"}, {"MPEG-4", "MPEG-4"}, {"JPEG 2000", "JPEG 2000"},
        {"VC-2", "VC-2"},     {"VC-1", "VC-1"},     {"UNCOMPRESSED", "Uncompressed"},
    };
    for (const auto& [needle, name] : rows)
        if (upper.find(needle) != std::string::npos) return std::string(name);
    // When nothing matches, the result is the symbol itself, or the label text when the dictionary
    // has no symbol.
    return symbol.empty() ? std::string(label) : symbol;
}

// "…Class50…", "…Class100…", "…Class200…" in the label's registered symbol.
std::optional<std::string_view> registered_intra_class(std::string_view label) {
    const auto symbol = dictionary::label_name(label);
    if (!symbol) return std::nullopt;
    for (const std::string_view cls : {"200", "100", "50"})
        if (symbol->find(fmt::format("Class{}", cls)) != std::string::npos) return cls;
    return std::nullopt;
}

std::string dnxhd_class(const MxfMetadata& m) {
    if (!m.bitrate) return "DNxHD";
    const double f = m.sample_rate && *m.sample_rate > 0 ? *m.sample_rate : 29.97;
    const double p = m.width && m.height && *m.width != 0 && *m.height != 0
                         ? static_cast<double>(*m.width) * static_cast<double>(*m.height)
                         : 2073600.0;
    // This is the bit rate in Mbit/s, scaled to 29.97 frames and the 2073600-pixel reference;
    // those same values stand in when the rate or raster is missing. E.g. 120 Mbit/s at 25 fps and
    // 1920×1080 gives 120 × 29.97 / 25 ≈ 143.9, which is "DNxHD 145", or "DNxHD 145x" at 10 bits
    // or more.
    const double r = (static_cast<double>(*m.bitrate) / 1000000.0) * (29.97 / f) * (2073600.0 / p);
    const char* x = m.component_depth && *m.component_depth >= 10 ? "x" : "";
    if (r >= 28 && r < 65) return fmt::format("DNxHD {}{}", "36", x);
    if (r >= 100 && r < 165) return fmt::format("DNxHD {}{}", "145", x);
    if (r >= 165 && r < 290) return fmt::format("DNxHD {}{}", "220", x);
    if (r >= 380 && r < 500) return "DNxHD 444";
    // Values in the gaps between bands, below 28, or from 500 up get the plain name, and "444"
    // never takes the "x".
    return "DNxHD";
}

}  // namespace

std::string family(std::string_view label) {
    std::string_view rest = label;
    if (rest.starts_with("urn:smpte:ul:")) rest.remove_prefix(13);
    const auto groups = split_dots(rest);
    // Only an eight-character third group is read from the label text. With just three groups the
    // fourth is empty, so a compressed label falls through to the symbol search.
    if (groups.size() >= 3 && groups[2].size() == 8) {
        const std::string_view g4 = groups.size() > 3 ? groups[3] : std::string_view{};
        if (groups[2] == "04010201") return "Uncompressed";
        if (groups[2] == "04010202" && g4.size() >= 4)
            if (auto f = family_from_compressed(g4)) return *f;
    }
    return family_from_symbol(label);
}

std::string display_name(std::string_view label, const MxfMetadata& m) {
    const std::string fam = family(label);
    const auto dot = label.rfind('.');
    // This is the last dotted group, or the whole label when it has no dot; ProRes and DNxHR read
    // fixed positions in it.
    const std::string_view g = dot == std::string_view::npos ? label : label.substr(dot + 1);
    if (fam == "AVC") {
        if (g.size() >= 4 && g.starts_with("0132")) {
            // The constrained intra labels name their class; the raster only guesses it, and
            // wrongly for 720p class 100 and 1080 class 200.
            if (const auto cls = registered_intra_class(label))
                return fmt::format("AVC-Intra {}", *cls);
            // This raster fallback applies when the symbol names no class. A width up to 1440
            // gives 50, from 3840 gives 200, and anything else, including a missing or zero width,
            // gives 100; e.g. 1920 gives "AVC-Intra 100".
            const char* cls = m.width && *m.width >= 1 && *m.width <= 1440 ? "50"
                              : m.width && *m.width >= 3840                ? "200"
                                                                           : "100";
            return fmt::format("AVC-Intra {}", cls);
        }
        return fam;
    }
    if (fam == "ProRes") {
        if (g.size() >= 6) {
            static constexpr std::pair<std::string_view, std::string_view> rows[] = {
                {"01", "ProRes 422 Proxy"}, {"02", "ProRes 422 LT"}, {"03", "ProRes 422"},
                {"04", "ProRes 422 HQ"},    {"05", "ProRes 4444"},   {"06", "ProRes 4444 XQ"},
            };
            for (const auto& [code, name] : rows)
                if (g.substr(4, 2) == code) return std::string(name);
        }
        return fam;
    }
    if (fam == "DNxHR") {
        if (g.size() >= 4) {
            static constexpr std::pair<std::string_view, std::string_view> rows[] = {
                {"24", "DNxHR 444"}, {"25", "DNxHR HQX"}, {"26", "DNxHR HQ"},
                {"27", "DNxHR SQ"},  {"28", "DNxHR LB"},
            };
            for (const auto& [code, name] : rows)
                if (g.substr(2, 2) == code) return std::string(name);
        }
        return fam;
    }
    if (fam == "DNxHD") return dnxhd_class(m);
    return fam;
}

}  // namespace vesk::codec
