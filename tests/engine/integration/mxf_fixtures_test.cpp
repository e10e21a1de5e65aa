/*
 * Checks the MXF fixture helper: make_opatom is run for each codec variant and the result must
 * start with a fixed key and hold the OP-Atom label bytes and the package and reel names in UTF-16
 * big-endian. A bit rate ffmpeg refuses must come back as a runtime_error that names ffmpeg.
 */
#include "tests/common/mxf_fixtures.hpp"

#include <gtest/gtest.h>

#include "tests/common/temp_dir.hpp"

namespace vesk::testing {
namespace {

// Widens ASCII to UTF-16 big-endian by putting a zero byte before each character, so "AB" becomes
// the four bytes 0, 'A', 0, 'B'. Only correct for ASCII input.
std::string utf16be(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

// Every codec variant the helper offers must come out as an OP-Atom file carrying the names.
TEST(MxfFixtures, EveryCodecWritesAnOpAtomFileWithItsNames) {
    TempDir dir;
    const std::string partition_key("\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01\x01\x02", 14);
    // OP-Atom operational pattern label bytes 13-14.
    const std::string op_atom("\x0d\x01\x02\x01\x10", 5);
    for (auto codec :
         {OpAtomCodec::DnxHd, OpAtomCodec::DnxHr, OpAtomCodec::AvcIntra, OpAtomCodec::Pcm}) {
        OpAtomOptions options;
        options.codec = codec;
        // The enum's number goes into the file name, so each codec writes its own file in the
        // shared folder.
        options.file_name = "fixture_" + std::to_string(static_cast<int>(codec)) + ".mxf";
        options.package_name = "SHOW_A_240115_10h20m30s-02";
        options.reel_name = "REEL7";
        const auto path = make_opatom(dir.path(), options);
        SCOPED_TRACE(path.string());
        // Offset 0: the file must begin with this key, not merely contain it somewhere.
        EXPECT_EQ(find_bytes(path, partition_key), 0u);
        EXPECT_TRUE(find_bytes(path, op_atom).has_value());
        EXPECT_TRUE(find_bytes(path, utf16be(*options.package_name)).has_value());
        EXPECT_TRUE(find_bytes(path, utf16be("REEL7")).has_value());
    }
}

TEST(MxfFixtures, FailingFfmpegReportsItsMessage) {
    TempDir dir;
    OpAtomOptions options;
    options.codec = OpAtomCodec::DnxHd;
    options.bitrate_mbps = 3;  // no DNxHD class has this rate
    try {
        make_opatom(dir.path(), options);
        FAIL() << "expected ffmpeg to refuse the bit rate";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("ffmpeg failed"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace vesk::testing
