#include <gtest/gtest.h>

#include "engine/mxf/types.hpp"

namespace vesk {
namespace {

struct TrackCase {
    const char* name;
    bool ok;
    bool is_audio;
    int number;
    std::optional<std::string> file_id;
    const char* error;
};

TEST(TrackParsing, ReadsKindNumberAndFileId) {
    const TrackCase cases[] = {
        // The leftmost "A"/"V" with two digits wins, wherever it stands.
        {"A001C002_V01.5E9A3B2C.mxf", true, true, 0, "5E9A3B2C", nullptr},
        {"clipV03.1234abcd.mxf", true, false, 3, "1234abcd", nullptr},
        // Thirteen hex digits: the last eleven make the id.
        {"clipV03.1234ABCDEF012.mxf", true, false, 3, "34ABCDEF012", nullptr},
        {"clipV03.MXF", true, false, 3, std::nullopt, nullptr},
        {"clipV03.1234abc.mxf", true, false, 3, std::nullopt, nullptr},
        {"clipV03.1234abcd.mxf.bak", true, false, 3, std::nullopt, nullptr},
        // The id must end the name: a final line break is not the end.
        {"V01.12345678.mxf\n", true, false, 1, std::nullopt, nullptr},
        {"PKG_A12.0a1b2c3d4e.mxf", true, true, 12, "0a1b2c3d4e", nullptr},
        {"V99x", true, false, 99, std::nullopt, nullptr},
        {"clip.mxf", false, false, 0, std::nullopt,
         "Failed to parse metadata: Cannot parse track info from filename: clip.mxf"},
        {"v01a02.mxf", false, false, 0, std::nullopt,
         "Failed to parse metadata: Cannot parse track info from filename: v01a02.mxf"},
        // Arabic-Indic digits match `\d` but are not a number.
        {"clipV\u0660\u0661.mxf", false, false, 0, std::nullopt,
         "Failed to parse metadata: Invalid track number: invalid digit found in string"},
        // One ASCII and one Devanagari digit.
        {"clipA1\u0967.mxf", false, false, 0, std::nullopt,
         "Failed to parse metadata: Invalid track number: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto track = mxf::parse_track_from_filename(c.name);
        ASSERT_EQ(track.ok(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(track.error().kind(), Error::Kind::Metadata);
            EXPECT_EQ(track.error().display(), c.error);
            continue;
        }
        EXPECT_EQ(track->is_audio, c.is_audio);
        EXPECT_EQ(track->number, c.number);
        EXPECT_EQ(track->file_id, c.file_id);
    }
}

TEST(TrackParsing, IdentifierIsKindAndTwoDigits) {
    EXPECT_EQ((TrackInfo{true, 7, std::nullopt}.track_identifier()), "A07");
    EXPECT_EQ((TrackInfo{false, 12, std::nullopt}.track_identifier()), "V12");
    EXPECT_EQ((TrackInfo{false, 0, std::nullopt}.track_identifier()), "V00");
    EXPECT_EQ((TrackInfo{true, 123, std::nullopt}.track_identifier()), "A123");
}

TEST(PackageComponents, SplitsUnderscoreFields) {
    struct Case {
        const char* name;
        std::optional<PackageComponents> expected;
        std::optional<std::string> clean;
    };
    const Case cases[] = {
        {"SHOW_A_240115_10h20m30s-02-X",
         PackageComponents{"SHOW", "A", "240115", "10h20m30s", "02"}, "102030"},
        {"SHOW_A_240115", std::nullopt, std::nullopt},
        {"SHOW_A_240115_", PackageComponents{"SHOW", "A", "240115", "", std::nullopt}, ""},
        {"P_C_D_T-", PackageComponents{"P", "C", "D", "T", ""}, "T"},
        {"___", PackageComponents{"", "", "", "", std::nullopt}, ""},
        {"P_C_D_10h20m30s05_extra_more",
         PackageComponents{"P", "C", "D", "10h20m30s05", std::nullopt}, "10203005"},
        // Only lower-case h, m and s are dropped.
        {"P_C_D_10H20M", PackageComponents{"P", "C", "D", "10H20M", std::nullopt}, "10H20M"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto components = types::parse_package_components_from(c.name);
        EXPECT_EQ(components, c.expected);
        if (components) {
            EXPECT_EQ(components->clean_timecode(), c.clean);
        }
    }
}

TEST(DigitFilter, KeepsOnlyAsciiDigits) {
    EXPECT_EQ(types::digit_filter("01:02:03.04"), "01020304");
    EXPECT_EQ(types::digit_filter("abc"), "");
    EXPECT_EQ(types::digit_filter("\u0661\u0662x3"), "3");
}

TEST(ErrorDisplay, EveryVariantHasItsText) {
    struct Case {
        Error error;
        const char* text;
    };
    const Case cases[] = {
        {Error::Io("disk gone"), "IO error: disk gone"},
        {Error::Json("bad"), "JSON parsing error: bad"},
        {Error::Memory("locked"), "Project memory database error: locked"},
        {Error::Metadata("m"), "Failed to parse metadata: m"},
        {Error::MxfNative("x"), "MXF native parse failed: x"},
        {Error::InvalidPattern("p"), "Invalid naming pattern: p"},
        {Error::MissingField("PackageName"), "Missing required metadata field: PackageName"},
        {Error::FileOperation("f"), "File operation failed: f"},
        {Error::Other("alone"), "alone"},
        {Error::from_errno(2), "IO error: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace vesk
