#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/grouping.hpp"
#include "engine/paths.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/mxf_fixtures.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::OpAtomCodec;
using testing::OpAtomOptions;

fs::path make(const fs::path& dir, OpAtomCodec codec, const std::string& package,
              const std::string& file_name, int bitrate_mbps = 120) {
    OpAtomOptions options;
    options.codec = codec;
    options.package_name = package;
    options.file_name = file_name;
    options.bitrate_mbps = bitrate_mbps;
    return testing::make_opatom(dir, options);
}

// Points every source clip of the file that refers to a package at an identifier no file has:
// the SourcePackageID item (local tag 1101, 32 bytes) gets its last byte changed.
void redirect_source_clips(const fs::path& file) {
    const std::string content = testing::read_file(file);
    const std::string tag("\x11\x01\x00\x20", 4);
    const std::string zero(32, '\0');
    int patched = 0;
    for (auto pos = content.find(tag); pos != std::string::npos; pos = content.find(tag, pos + 1)) {
        const auto id = content.substr(pos + 4, 32);
        if (id.size() != 32 || id == zero) continue;
        testing::patch_bytes(file, pos + 4 + 31, std::string(1, static_cast<char>(id[31] ^ 0x5A)));
        ++patched;
    }
    ASSERT_GT(patched, 0) << "no source clip found in " << file;
}

std::vector<std::string> describe(const std::vector<FileGroup>& groups, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
        std::string line = g.name + "/" + std::string(g.resolution.display()) + ":";
        for (const auto& f : g.files) line += " " + f.path.lexically_relative(base).string();
        out.push_back(line);
    }
    return out;
}

TEST(AnalysisEndToEnd, GroupsOpAtomMediaByPackageAndResolution) {
    testing::TempDir dir;
    const auto card = dir / "card";
    // Full-quality and proxy copies of one package, told apart by their folder names.
    make(card / "HiRes", OpAtomCodec::DnxHd, "SHOW_A_0315_10h", "SHOW_V01.1a2b3c4d.mxf");
    make(card / "HiRes", OpAtomCodec::Pcm, "SHOW_A_0315_10h", "SHOW_A01.1a2b3c4e.mxf");
    make(card / "Proxy", OpAtomCodec::DnxHd, "SHOW_A_0315_10h", "SHOW_V01.5e6f7a8b.mxf", 36);
    make(card / "Proxy", OpAtomCodec::Pcm, "SHOW_A_0315_10h", "SHOW_A01.5e6f7a8c.mxf");
    // Avid's own layout: the folders say nothing, the codecs decide and the sound files follow
    // the picture file of their own folder.
    make(card / "MXF/1", OpAtomCodec::AvcIntra, "CARD_B_0316_11h", "CARD_V01.0a0b0c0d.mxf");
    make(card / "MXF/1", OpAtomCodec::Pcm, "CARD_B_0316_11h", "CARD_A01.0a0b0c0e.mxf");
    make(card / "MXF/1", OpAtomCodec::Pcm, "CARD_B_0316_11h", "CARD_A02.0a0b0c0f.mxf");
    const auto proxy_video =
        make(card / "MXF/2", OpAtomCodec::DnxHd, "CARD_B_0316_11h", "CARD_V01.9a9b9c9d.mxf", 36);
    make(card / "MXF/2", OpAtomCodec::Pcm, "CARD_B_0316_11h", "CARD_A01.9a9b9c9e.mxf");
    redirect_source_clips(proxy_video);
    // Not media, and media that cannot be read.
    dir.write("card/notes.txt", "x");
    dir.write("card/MXF/2/broken_V02.mxf", std::string(4096, '\x55'));

    std::vector<std::size_t> done;
    const auto analysis = pipeline::analyze({card}, [&](std::size_t d, std::size_t total) {
        done.push_back(d);
        EXPECT_EQ(total, 10u);
    });
    EXPECT_EQ(done, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(analysis.failures.size(), 1u);
    EXPECT_EQ(analysis.failures[0].first, card / "MXF/2/broken_V02.mxf");
    EXPECT_TRUE(analysis.failures[0].second.starts_with("MXF native parse failed: "))
        << analysis.failures[0].second;
    ASSERT_EQ(analysis.files.size(), 9u);

    const auto groups = grouping::group_files(analysis.files, 100);
    EXPECT_EQ(describe(groups, card),
              (std::vector<std::string>{
                  "CARD_B_0316_11h/HiRes: MXF/1/CARD_A01.0a0b0c0e.mxf MXF/1/CARD_A02.0a0b0c0f.mxf "
                  "MXF/1/CARD_V01.0a0b0c0d.mxf",
                  "CARD_B_0316_11h/LoRes: MXF/2/CARD_A01.9a9b9c9e.mxf MXF/2/CARD_V01.9a9b9c9d.mxf",
                  "SHOW_A_0315_10h/HiRes: HiRes/SHOW_A01.1a2b3c4e.mxf HiRes/SHOW_V01.1a2b3c4d.mxf",
                  "SHOW_A_0315_10h/LoRes: Proxy/SHOW_A01.5e6f7a8c.mxf Proxy/SHOW_V01.5e6f7a8b.mxf",
              }));
    ASSERT_NE(groups[0].video_file(), nullptr);
    EXPECT_EQ(groups[0].video_file()->track.number, 1);

    // Only the redirected picture file refers to an essence that is not there.
    const auto gaps = grouping::missing_essences(groups, analysis.files);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].package_name, "CARD_B_0316_11h");
    EXPECT_EQ(gaps[0].resolution, Resolution::LoRes);
    ASSERT_EQ(gaps[0].missing_ids.size(), 1u);
    EXPECT_EQ(gaps[0].referenced, 2u);  // the redirected id and the sound file's own
    EXPECT_EQ(gaps[0].present, 1u);
    for (const auto& file : analysis.files)
        EXPECT_NE(file.metadata.file_package_id, gaps[0].missing_ids[0]);
}

// The scan finds a file whose name is not valid UTF-8; the reader refuses the name, and the
// failure keeps the exact path, shown with the bad byte replaced.
TEST(AnalysisEndToEnd, FileNamesThatAreNotTextAreStillReported) {
    testing::TempDir dir;
    const auto file = make(dir / "card", OpAtomCodec::Pcm, "P_C_D_T", "caf\xFF_A01.mxf");
    const auto analysis = pipeline::analyze({dir / "card"}, nullptr);
    EXPECT_TRUE(analysis.files.empty());
    ASSERT_EQ(analysis.failures.size(), 1u);
    EXPECT_EQ(analysis.failures[0].first, file);
    EXPECT_TRUE(analysis.failures[0].second.starts_with("Failed to parse metadata: "))
        << analysis.failures[0].second;
    EXPECT_TRUE(paths::display(analysis.failures[0].first).ends_with("/caf\xEF\xBF\xBD_A01.mxf"));
}

}  // namespace
}  // namespace vesk
