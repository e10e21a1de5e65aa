#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/grouping.hpp"
#include "engine/resolution.hpp"

namespace vesk {
namespace {

constexpr std::uint64_t kThreshold = 100;

struct FileFields {
    std::string path;
    std::string package;
    bool audio = false;
    std::optional<std::string> codec = std::nullopt;
    std::optional<std::uint64_t> bitrate = std::nullopt;
    std::optional<std::string> own_id = std::nullopt;
    std::vector<std::string> refs = {};
};

MxfFile make_file(const FileFields& s) {
    MxfFile file;
    file.path = s.path;
    file.file_name = file.path.filename().string();
    file.metadata.package_name = s.package;
    file.metadata.codec = s.codec;
    file.metadata.bitrate = s.bitrate;
    file.metadata.file_package_id = s.own_id;
    file.metadata.referenced_package_ids = s.refs;
    file.track.is_audio = s.audio;
    file.track.number = 1;
    return file;
}

std::vector<MxfFile> make_files(const std::vector<FileFields>& fields) {
    std::vector<MxfFile> files;
    for (const auto& s : fields) files.push_back(make_file(s));
    return files;
}

// "name/Res: path, path" per group, for compact comparison.
std::vector<std::string> describe(const std::vector<FileGroup>& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) {
        std::string line = g.name + "/" + std::string(g.resolution.display()) + ":";
        for (const auto& f : g.files) line += " " + f.path.string();
        out.push_back(line);
    }
    return out;
}

TEST(Resolution, DetectTakesTheFirstRuleThatDecides) {
    struct Case {
        const char* folder;
        std::optional<std::string> codec;
        std::optional<std::uint64_t> bitrate;
        Resolution expected;
    };
    const Case cases[] = {
        // Folder words beat the codec.
        {"/m/HiRes", "DNxHD 36", std::nullopt, Resolution::HiRes},
        {"/m/Proxy", "AVC-Intra 100", std::nullopt, Resolution::LoRes},
        {"/m/full_proxy", std::nullopt, std::nullopt, Resolution::HiRes},
        {"/m/Lowlights", std::nullopt, std::nullopt, Resolution::LoRes},
        {"/m/Highlights", std::nullopt, std::nullopt, Resolution::HiRes},
        {"/m/LOWRES/", std::nullopt, std::nullopt, Resolution::LoRes},
        {"/m/Proxy/.", std::nullopt, std::nullopt, Resolution::LoRes},
        {"/m/Proxy/..", "AVC-Intra 100", std::nullopt, Resolution::HiRes},
        // Only the folder that directly holds the file counts.
        {"/m/Proxy/1", std::nullopt, std::nullopt, Resolution::UnknownRes},
        // A folder name that is not valid text is not read for words.
        {"/m/proxy\xFF", std::nullopt, std::nullopt, Resolution::UnknownRes},
        {".", "AVC-Intra 100", std::nullopt, Resolution::HiRes},
        {"/m/1", "h.264", std::nullopt, Resolution::HiRes},
        {"/m/1", "DNxHD 36", std::nullopt, Resolution::LoRes},
        {"/m/1", "DNxHR HQX", 900'000'000, Resolution::LoRes},
        {"/m/1", "VC-3", std::nullopt, Resolution::LoRes},
        // Codec without words: the bit rate decides; the boundary lies at 101 Mbit/s.
        {"/m/1", "ProRes 422 HQ", 147'000'000, Resolution::HiRes},
        {"/m/1", "ProRes 422 HQ", 45'000'000, Resolution::LoRes},
        {"/m/1", std::nullopt, 100'999'999, Resolution::LoRes},
        {"/m/1", std::nullopt, 101'000'000, Resolution::HiRes},
        {"/m/1", "ProRes 422", std::nullopt, Resolution::UnknownRes},
        {"/", std::nullopt, std::nullopt, Resolution::UnknownRes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        EXPECT_EQ(Resolution::detect(c.folder, c.codec, c.bitrate, kThreshold), c.expected);
    }
    EXPECT_EQ(fmt::format("{}|{}|{}", Resolution(Resolution::HiRes), Resolution(Resolution::LoRes),
                          Resolution()),
              "HiRes|LoRes|UnknownRes");
}

TEST(Grouping, SplitsOnePackageIntoHiResAndProxyFolders) {
    auto groups = grouping::group_files(make_files({
                                            {"/m/MXF/Proxy/v.mxf", "PKG", false, "AVC-Intra 100"},
                                            {"/m/MXF/Proxy/a.mxf", "PKG", true},
                                            {"/m/MXF/HiRes/v.mxf", "PKG", false, "DNxHD 36"},
                                            {"/m/MXF/HiRes/a.mxf", "PKG", true},
                                        }),
                                        kThreshold);
    EXPECT_EQ(describe(groups), (std::vector<std::string>{
                                    "PKG/HiRes: /m/MXF/HiRes/v.mxf /m/MXF/HiRes/a.mxf",
                                    "PKG/LoRes: /m/MXF/Proxy/v.mxf /m/MXF/Proxy/a.mxf",
                                }));
}

TEST(Grouping, SoundFilesInheritFromThePictureOfTheirOwnFolder) {
    auto groups = grouping::group_files(
        make_files({
            {"/m/MXF/1/v.mxf", "PKG", false, "AVC-Intra 100"},
            {"/m/MXF/2/v.mxf", "PKG", false, "DNxHD 36"},
            {"/m/MXF/2/a1.mxf", "PKG", true},
            {"/m/MXF/1/a1.mxf", "PKG", true},
            // Same folder spelled with a doubled separator.
            {"/m/MXF//2/a2.mxf", "PKG", true},
            // No picture in its own folder: the package's first decided picture wins.
            {"/m/other/a3.mxf", "PKG", true},
            // An undecided picture file inherits as well.
            {"/m/MXF/2/v2.mxf", "PKG", false, "ProRes 422"},
        }),
        kThreshold);
    EXPECT_EQ(describe(groups),
              (std::vector<std::string>{
                  "PKG/HiRes: /m/MXF/1/v.mxf /m/MXF/1/a1.mxf /m/other/a3.mxf",
                  "PKG/LoRes: /m/MXF/2/v.mxf /m/MXF/2/a1.mxf /m/MXF//2/a2.mxf /m/MXF/2/v2.mxf",
              }));
}

TEST(Grouping, SortsByNameBytesThenResolution) {
    auto groups = grouping::group_files(make_files({
                                            {"/m/Proxy/b.mxf", "B", false},
                                            {"/m/1/a.mxf", "A", true},
                                            {"/m/HiRes/a.mxf", "A2", false},
                                            {"/m/HiRes/a2.mxf", "A", false},
                                            {"/m/x/e.mxf", "\xC3\xA9", true},
                                            {"/m/x/z.mxf", "z", true},
                                            {"/m/x/s.mxf", "Snd", true},
                                        }),
                                        kThreshold);
    // "A" has a HiRes picture in another folder, so its sound file inherits HiRes; only a
    // package without any decided picture stays UnknownRes.
    EXPECT_EQ(describe(groups), (std::vector<std::string>{
                                    "A/HiRes: /m/1/a.mxf /m/HiRes/a2.mxf",
                                    "A2/HiRes: /m/HiRes/a.mxf",
                                    "B/LoRes: /m/Proxy/b.mxf",
                                    "Snd/UnknownRes: /m/x/s.mxf",
                                    "z/UnknownRes: /m/x/z.mxf",
                                    "\xC3\xA9/UnknownRes: /m/x/e.mxf",
                                }));
    EXPECT_EQ(groups[3].video_file(), nullptr);
    ASSERT_NE(groups[0].video_file(), nullptr);
    EXPECT_EQ(groups[0].video_file()->path, "/m/HiRes/a2.mxf");
}

TEST(Grouping, EveryResolutionOfOnePackageIsItsOwnGroup) {
    auto groups = grouping::group_files(make_files({
                                            {"/m/Proxy/v.mxf", "A", false},
                                            {"/m/x/v.mxf", "A", true},
                                            {"/m/HiRes/v.mxf", "A", false},
                                            {"y.mxf", "A", false},
                                        }),
                                        kThreshold);
    // A relative file without a folder inherits the first decided entry.
    EXPECT_EQ(describe(groups), (std::vector<std::string>{
                                    "A/HiRes: /m/HiRes/v.mxf",
                                    "A/LoRes: /m/Proxy/v.mxf /m/x/v.mxf y.mxf",
                                }));
    EXPECT_TRUE(grouping::group_files({}, kThreshold).empty());
}

TEST(MissingEssences, ReportsReferencedIdsNoFileProvides) {
    const auto files = make_files({
        {"/m/1/v.mxf", "PKG", false, "AVC-Intra 100", std::nullopt, "id-v", {"id-v", "id-a1"}},
        {"/m/1/a1.mxf", "PKG", true, std::nullopt, std::nullopt, "id-a1", {"id-a2", "id-v"}},
        // Another package's own id counts as present.
        {"/m/1/o.mxf", "OTHER", false, "AVC-Intra 100", std::nullopt, "id-x", {"id-a3", "id-x"}},
        // A package without any own id is never reported.
        {"/m/1/n.mxf", "NOID", false, "AVC-Intra 100", std::nullopt, std::nullopt, {"gone"}},
        // A package without references is never reported.
        {"/m/1/r.mxf", "NOREF", false, "AVC-Intra 100", std::nullopt, "id-r", {}},
        {"/m/1/c.mxf", "COMPLETE", false, "AVC-Intra 100", std::nullopt, "id-a3", {"id-a3"}},
    });
    const auto groups = grouping::group_files(files, kThreshold);
    const auto gaps = grouping::missing_essences(groups, files);
    const std::vector<EssenceGap> expected = {
        {"PKG", {"id-a2"}, 3, 2, Resolution::HiRes},
    };
    EXPECT_EQ(gaps, expected);
}

TEST(MissingEssences, MissingIdsFollowFirstReferenceAcrossFiles) {
    const auto files = make_files({
        {"/m/Proxy/a.mxf", "PKG", true, std::nullopt, std::nullopt, std::nullopt, {"z", "m"}},
        {"/m/Proxy/v.mxf", "PKG", false, std::nullopt, std::nullopt, "own", {"a", "z", "own"}},
    });
    const auto gaps = grouping::missing_essences(grouping::group_files(files, kThreshold), files);
    const std::vector<EssenceGap> expected = {
        {"PKG", {"z", "m", "a"}, 4, 1, Resolution::LoRes},
    };
    EXPECT_EQ(gaps, expected);
}

}  // namespace
}  // namespace vesk
