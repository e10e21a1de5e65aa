/*
 * Makes OP-Atom files with ffmpeg and reads them through the native MXF parser, checking what it
 * extracts: codec class, package name, rate, width, bit rate and package ids for each picture
 * variant, plus name, timecode and date texts, NTSC timecodes and audio files without picture
 * fields. Codec labels ffmpeg cannot write are produced by overwriting label bytes in a generated
 * file. Each test builds its inputs in a temporary folder and reads them through the read helper.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/mxf/parser.hpp"
#include "tests/common/mxf_fixtures.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

using testing::OpAtomCodec;
using testing::OpAtomOptions;

// Records a non-fatal failure carrying the parser's message and returns an empty MxfFile, so one
// unreadable fixture fails its own checks without ending the loop over the other cases.
MxfFile read(const std::filesystem::path& path) {
    auto file = parser::extract_metadata_native(path);
    if (!file) ADD_FAILURE() << path << ": " << file.error().display();
    return file ? *file : MxfFile{};
}

// Each row pairs encoder options with the class name the reader must report. A request for 120
// Mb/s is expected to read back as the 145 class, so the name has to come from the file, since the
// requested rate never reaches the reader.
TEST(MxfReader, FfmpegPictureFilesGiveTheirCodecClass) {
    testing::TempDir dir;
    const struct {
        const char* name;
        OpAtomOptions options;
        const char* codec;
        double rate;
    } cases[] = {
        {"DNxHD 120 at 25", {.codec = OpAtomCodec::DnxHd, .bitrate_mbps = 120}, "DNxHD 145", 25},
        {"DNxHD 36 at 25", {.codec = OpAtomCodec::DnxHd, .bitrate_mbps = 36}, "DNxHD 36", 25},
        {"DNxHD 185 10-bit at 25",
         {.codec = OpAtomCodec::DnxHd, .bitrate_mbps = 185, .ten_bit = true},
         "DNxHD 220x",
         25},
        {"DNxHD 145 at 29.97",
         {.codec = OpAtomCodec::DnxHd, .frame_rate = "30000/1001", .bitrate_mbps = 145},
         "DNxHD 145",
         30000.0 / 1001.0},
        {"DNxHR HQ",
         {.codec = OpAtomCodec::DnxHr, .width = 640, .height = 360, .dnxhr_profile = "dnxhr_hq"},
         "DNxHR HQ",
         25},
        {"DNxHR LB",
         {.codec = OpAtomCodec::DnxHr, .width = 640, .height = 360, .dnxhr_profile = "dnxhr_lb"},
         "DNxHR LB",
         25},
        {"AVC-Intra 100", {.codec = OpAtomCodec::AvcIntra}, "AVC-Intra 100", 25},
        // Narrower than 1441 pixels, yet its label says class 100.
        {"AVC-Intra 100 720p",
         {.codec = OpAtomCodec::AvcIntra, .width = 1280, .height = 720},
         "AVC-Intra 100",
         25},
    };
    // Each row is copied rather than referenced because the loop fills in the file name, package
    // name and frame count before writing.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.options.file_name = std::string("clip_V01.0000000a") + ".mxf";
        c.options.package_name = "SHOW_A_240115_10h20m30s-02";
        c.options.frames = 2;
        // dir / c.name gives each case its own subfolder, so the shared file name never collides
        // between cases.
        const auto path = testing::make_opatom(dir / c.name, c.options);
        const auto file = read(path);
        const auto& m = file.metadata;
        EXPECT_EQ(m.codec, c.codec);
        EXPECT_EQ(m.package_name, "SHOW_A_240115_10h20m30s-02");
        ASSERT_TRUE(m.sample_rate);
        EXPECT_DOUBLE_EQ(*m.sample_rate, c.rate);
        // Rows that give no width are compared against the default width in OpAtomOptions, the
        // same value that was handed to make_opatom.
        EXPECT_EQ(m.width, static_cast<std::uint32_t>(c.options.width));
        ASSERT_TRUE(m.bitrate);
        // Size in bits over two frames of duration.
        const auto size = std::filesystem::file_size(path);
        // The expected rate is file bits over the length of two frames. At 25 frames per second
        // two frames last 0.08 s, so a 100000-byte file gives 800000 / 0.08 = 10000000. The cast
        // drops any fraction before the exact comparison.
        EXPECT_EQ(*m.bitrate, static_cast<std::uint64_t>(size * 8.0 / (2.0 / c.rate)));
        EXPECT_TRUE(m.file_package_id.has_value());
        // The only referenced package id must be the file package id itself.
        EXPECT_EQ(m.referenced_package_ids, std::vector<std::string>{*m.file_package_id});
    }
}

TEST(MxfReader, FfmpegNamesTimecodeAndDate) {
    testing::TempDir dir;
    OpAtomOptions options{.codec = OpAtomCodec::DnxHd,
                          .file_name = "A001C002_V01.1234abcd.mxf",
                          .package_name = "SHOW_A_240115_10h20m30s-02",
                          .reel_name = "A001",
                          .timecode = "10:20:30:05",
                          .creation_time = "2024-01-15T10:20:30Z"};
    const auto file = read(testing::make_opatom(dir.path(), options));
    // The reel name is appended to the package name after " / ".
    EXPECT_EQ(file.metadata.package_name, "SHOW_A_240115_10h20m30s-02 / A001");
    // The timecode comes back as eight bare digits with the separators removed.
    EXPECT_EQ(file.metadata.start_timecode, "10203005");
    // The ISO creation time handed to ffmpeg comes back as date, a space, then time with
    // milliseconds.
    EXPECT_EQ(file.metadata.date, "2024-01-15 10:20:30.000");
    EXPECT_EQ(file.track.track_identifier(), "A00");
    EXPECT_EQ(file.track.file_id, "1234abcd");
    EXPECT_EQ(file.file_name, "A001C002_V01.1234abcd.mxf");
}

// Drop-frame timecodes, written with ';' before the frame field, must come out as the same bare
// eight digits as non-drop ones.
TEST(MxfReader, FfmpegNtscTimecodes) {
    testing::TempDir dir;
    const struct {
        const char* rate;
        const char* timecode;
        const char* text;
    } cases[] = {
        {"30000/1001", "01:00:00:00", "01000000"},
        {"24000/1001", "01:00:00:00", "01000000"},
        {"30000/1001", "00:00:59;29", "00005929"},
        {"30000/1001", "10:00:00;02", "10000002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " " + c.timecode);
        const OpAtomOptions options{.codec = OpAtomCodec::DnxHr,
                                    .package_name = "NTSC",
                                    .timecode = c.timecode,
                                    .frame_rate = c.rate,
                                    .width = 640,
                                    .height = 360};
        const auto file = read(testing::make_opatom(dir.path(), options));
        EXPECT_EQ(file.metadata.start_timecode, c.text);
    }
}

TEST(MxfReader, FfmpegSoundFileHasNoPictureFields) {
    testing::TempDir dir;
    OpAtomOptions options{.codec = OpAtomCodec::Pcm,
                          .file_name = "clip_A02.00000001.mxf",
                          .package_name = "SOUND_PKG",
                          .timecode = "01:00:00:00",
                          .frames = 5};
    const auto file = read(testing::make_opatom(dir.path(), options));
    EXPECT_EQ(file.metadata.package_name, "SOUND_PKG");
    // An audio file must report no codec, bit rate, sample rate or width, yet still keep its
    // package name and timecode.
    EXPECT_EQ(file.metadata.codec, std::nullopt);
    EXPECT_EQ(file.metadata.bitrate, std::nullopt);
    EXPECT_EQ(file.metadata.sample_rate, std::nullopt);
    EXPECT_EQ(file.metadata.width, std::nullopt);
    EXPECT_EQ(file.metadata.start_timecode, "01000000");
    EXPECT_TRUE(file.track.is_audio);
    // The expected track number 2 matches the A02 in the file name.
    EXPECT_EQ(file.track.number, 2);
}

// Labels ffmpeg cannot write are made by changing the label bytes of a generated file.
TEST(MxfReader, PatchedCodingLabelsGiveOtherFamilies) {
    // Every case starts from a DNxHR LB file, because bytes 9-16 of its label are known and can be
    // searched for.
    testing::TempDir dir;
    OpAtomOptions options{.codec = OpAtomCodec::DnxHr,
                          .package_name = "PATCHED",
                          .width = 640,
                          .height = 360,
                          .dnxhr_profile = "dnxhr_lb"};
    // Label bytes 9-16 of the DNxHR LB coding label (the version byte varies by writer).
    const std::string dnxhr_lb("\x04\x01\x02\x02\x71\x28\x00\x00", 8);
    const struct {
        std::string fourth_group;
        const char* codec;
    } cases[] = {
        {std::string("\x03\x06\x04\x00", 4), "ProRes 422 HQ"},
        {std::string("\x03\x06\x01\x00", 4), "ProRes 422 Proxy"},
        {std::string("\x71\x24\x00\x00", 4), "DNxHR 444"},
        {std::string("\x03\x09\x00\x00", 4), "FFV1"},
        // An AVC-Intra class 200 label on a narrow raster: the label's class counts.
        {std::string("\x01\x32\x32\x04", 4), "AVC-Intra 200"},
    };
    for (const auto& c : cases) {
        // The file is generated again each time, so the search finds the unpatched LB label and
        // not an earlier case's patch.
        const auto path = testing::make_opatom(dir.path(), options);
        const auto at = testing::find_bytes(path, dnxhr_lb);
        ASSERT_TRUE(at.has_value());
        // Offset 4 into the found bytes 9-16 is label byte 13, so the four-byte group replaces
        // bytes 13-16.
        testing::patch_bytes(path, *at + 4, c.fourth_group);
        // The AVC-Intra 200 row uses the 640-pixel raster of these options, so only the label can
        // yield class 200.
        EXPECT_EQ(read(path).metadata.codec, c.codec);
    }
}

}  // namespace
}  // namespace vesk
