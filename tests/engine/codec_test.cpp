/*
 * Table-driven tests of codec::family and codec::display_name. family maps a label string to a
 * family name from known label values, otherwise from a registered symbol, otherwise returns the
 * input text unchanged. display_name refines that family using MxfMetadata fields: width, bit
 * rate, sample rate, raster and component depth. Each check streams its label or inputs into the
 * failure message, so a failing row can be found in the table.
 */
#include "engine/codec.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

constexpr const char* kDnxhd = "urn:smpte:ul:060e2b34.0401010a.04010202.71130000";

// Builds labels that share one fixed prefix and differ only in the last dotted group passed in.
std::string label(const char* fourth) {
    return std::string("urn:smpte:ul:060e2b34.0401010d.04010202.") + fourth;
}

TEST(CodecFamily, ByLabelBytes) {
    const struct {
        std::string label;
        const char* family;
    } cases[] = {
        {"urn:smpte:ul:060e2b34.04010101.04010201.01020100", "Uncompressed"},
        {label("71010000"), "DNxHD"},
        {label("710a0000"), "DNxHD"},
        {label("71130000"), "DNxHD"},
        {label("71140000"), "DNx"},
        {label("71160000"), "DNxHR"},
        {label("711a0000"), "DNxHR"},
        {label("71280000"), "DNxHR"},
        {label("71200000"), "DNx"},
        {label("01320106"), "AVC"},
        {label("01410000"), "HEVC"},
        {label("01100000"), "MPEG-1"},
        {label("01040000"), "MPEG-2"},
        {label("01200000"), "MPEG-4"},
        {label("02010000"), "DV"},
        {label("03010000"), "JPEG 2000"},
        {label("03020000"), "TIFF/EP"},
        {label("03030000"), "VC-2"},
        {label("03040000"), "ACES"},
        {label("03050000"), "VC-5"},
        {label("03060400"), "ProRes"},
        {label("03070000"), "DNx Uncompressed"},
        {label("03080000"), "JPEG XS"},
        {label("03090000"), "FFV1"},
        {label("72000000"), "VC-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(codec::family(c.label), c.family) << c.label;
}

TEST(CodecFamily, ByRegisteredSymbolElseTheText) {
    const struct {
        const char* label;
        const char* family;
    } cases[] = {
        // Outside the byte tables: the symbol decides, upper-cased only for the tests.
        {"urn:smpte:ul:060e2b34.0401010d.0d010301.021e0000", "DNx"},
        {"urn:smpte:ul:060e2b34.0401010d.0d010301.021c0000", "ProRes"},
        {"urn:smpte:ul:060e2b34.0401010a.0d010301.02110100", "MXFGCFrameWrappedVC3Pictures"},
        // Unknown to the register: the text as read.
        {"urn:smpte:ul:060e2b34.04010101.7f7f7f7f.7f7f7f7f",
         "urn:smpte:ul:060e2b34.04010101.7f7f7f7f.7f7f7f7f"},
        {"urn:smpte:ul:060e2b34.0401010d.04010202.7f00",
         "urn:smpte:ul:060e2b34.0401010d.04010202.7f00"},
        {"garbage", "garbage"},
    };
    // The last rows show that input outside both sources, even a short last group or a non-label
    // string, comes back as given instead of failing.
    for (const auto& c : cases) EXPECT_EQ(codec::family(c.label), c.family) << c.label;
}

// For the plain intra label the width picks the class. A width of 1920, a missing width or a zero
// width gives 100, so zero counts as no width rather than a narrow raster. A width of 1440 or 1
// gives 50, and 3840 gives 200.
TEST(CodecDisplayName, RefinesAvcProResAndDnxhr) {
    const struct {
        std::string label;
        std::optional<std::uint32_t> width;
        const char* name;
    } cases[] = {
        {label("01320106"), 1920, "AVC-Intra 100"},
        {label("01320106"), 1440, "AVC-Intra 50"},
        {label("01320106"), 1, "AVC-Intra 50"},
        {label("01320106"), 3840, "AVC-Intra 200"},
        {label("01320106"), 0, "AVC-Intra 100"},
        {label("01320106"), std::nullopt, "AVC-Intra 100"},
        {label("01310000"), 1920, "AVC"},
        // Labels whose registered symbol names the class: the class wins over the raster.
        {label("01323109"), 1280, "AVC-Intra 100"},
        {label("01323100"), 1440, "AVC-Intra 100"},
        {label("01323204"), 1920, "AVC-Intra 200"},
        {label("01322108"), 1920, "AVC-Intra 50"},
        {label("01322100"), 3840, "AVC-Intra 50"},
        // An unconstrained intra label names none: the raster decides.
        {label("01323001"), 1920, "AVC-Intra 100"},
        {label("01323001"), 1280, "AVC-Intra 50"},
        {label("03060100"), {}, "ProRes 422 Proxy"},
        {label("03060200"), {}, "ProRes 422 LT"},
        {label("03060300"), {}, "ProRes 422"},
        {label("03060400"), {}, "ProRes 422 HQ"},
        {label("03060500"), {}, "ProRes 4444"},
        {label("03060600"), {}, "ProRes 4444 XQ"},
        {label("03060700"), {}, "ProRes"},
        {label("71240000"), {}, "DNxHR 444"},
        {label("71250000"), {}, "DNxHR HQX"},
        {label("71260000"), {}, "DNxHR HQ"},
        {label("71270000"), {}, "DNxHR SQ"},
        {label("71280000"), {}, "DNxHR LB"},
        {label("71160000"), {}, "DNxHR"},
        {label("03020000"), {}, "TIFF/EP"},
    };
    // A fresh MxfMetadata for each case keeps an earlier row's fields from carrying over, so only
    // the width differs between runs.
    for (const auto& c : cases) {
        MxfMetadata m;
        m.width = c.width;
        EXPECT_EQ(codec::display_name(c.label, m), c.name) << c.label;
    }
}

// The bit rate is scaled to 29.97 frames per second at 1920x1080 before a band is chosen. For
// example, 120 Mbit/s at 25/s becomes 120 * 29.97 / 25, which is about 143.9 and lands in the 145
// band. At depth 10 the 220 and 36 bands carry an x suffix. Rates between or above the bands, or
// no bit rate at all, give plain DNxHD.
TEST(CodecDisplayName, DnxhdClassFromTheNormalisedBitRate) {
    const struct {
        std::optional<std::uint64_t> bitrate;
        std::optional<double> rate;
        std::optional<std::uint32_t> width, height, depth;
        const char* name;
    } cases[] = {
        {145000000, 30000.0 / 1001.0, 1920, 1080, 8, "DNxHD 145"},
        {120000000, 25.0, 1920, 1080, 8, "DNxHD 145"},  // normalises to about 143.9
        {220000000, 29.97, 1920, 1080, 10, "DNxHD 220x"},
        {36000000, 29.97, 1920, 1080, 10, "DNxHD 36x"},
        {440000000, 29.97, 1920, 1080, 10, "DNxHD 444"},
        {80000000, 29.97, 1920, 1080, 8, "DNxHD"},  // between the 36 and 145 bands
        {300000000, 29.97, 1920, 1080, 8, "DNxHD"},
        {std::nullopt, 29.97, 1920, 1080, 8, "DNxHD"},
        // A 1280x720 raster at 50/s: 90 Mbit/s is 90 * 0.5994 * 2.25 = about 121.4.
        {90000000, 50.0, 1280, 720, 8, "DNxHD 145"},
        // Missing rate and raster fall back to 29.97 and 1920x1080.
        {145000000, std::nullopt, 0, 1080, std::nullopt, "DNxHD 145"},
        {145000000, 0.0, std::nullopt, std::nullopt, 9, "DNxHD 145"},
    };
    for (const auto& c : cases) {
        MxfMetadata m;
        m.bitrate = c.bitrate;
        m.sample_rate = c.rate;
        m.width = c.width;
        m.height = c.height;
        // In the last two rows, a zero width and a zero rate count as missing and fall back to the
        // defaults. Depth 9 still yields DNxHD 145 without a suffix.
        m.component_depth = c.depth;
        // The message prints the bit rate and the rate, with 0 and -1 standing in where they are
        // absent.
        EXPECT_EQ(codec::display_name(kDnxhd, m), c.name)
            << (c.bitrate ? *c.bitrate : 0) << " at " << c.rate.value_or(-1);
    }
}

}  // namespace
}  // namespace vesk
