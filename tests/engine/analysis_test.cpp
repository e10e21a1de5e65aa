#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/paths.hpp"
#include "engine/pipeline/analysis.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/unprivileged.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Paths = std::vector<fs::path>;

// Paths relative to `base`, as text, in the order given.
std::vector<std::string> relative(const Paths& found, const fs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : found) out.push_back(p.lexically_relative(base).string());
    return out;
}

TEST(CollectMxfFiles, KeepsMxfFilesSortedByComponent) {
    TempDir dir;
    for (const char* rel : {"B.MXF", "a.mxf", "c.mxf.txt", "sub/x.mxf", "A B/C.mxf", "A/Z.mxf",
                            ".mxf", "d.Mxf", "noext", "e.mxf.bak/inner.txt"})
        dir.write(rel, "x");
    fs::create_directories(dir / "y.mxf");
    // A name that is not valid UTF-8 is still found.
    dir.write("caf\xFF.mxf", "x");

    EXPECT_EQ(relative(pipeline::collect_mxf_files(dir.path()), dir.path()),
              (std::vector<std::string>{"A/Z.mxf", "A B/C.mxf", "B.MXF", "a.mxf", "caf\xFF.mxf",
                                        "d.Mxf", "sub/x.mxf"}));
    EXPECT_EQ(paths::display(dir / "caf\xFF.mxf").substr(dir.path().native().size()),
              "/caf\xEF\xBF\xBD.mxf");
}

TEST(CollectMxfFiles, FollowsLinksWithoutLooping) {
    TempDir dir;
    const auto root = dir / "card";
    dir.write("card/clip/V01.mxf", "x");
    dir.write("other/media/A01.mxf", "x");
    dir.write("other/file.mxf", "x");
    fs::create_directory_symlink(dir / "other/media", root / "clip/linked");
    // Back to an ancestor, and to the start itself.
    fs::create_directory_symlink(root, root / "clip/up");
    fs::create_directory_symlink("..", root / "clip/parent");
    fs::create_symlink(dir / "other/file.mxf", root / "alias.mxf");
    fs::create_symlink(dir / "missing.mxf", root / "broken.mxf");

    EXPECT_EQ(relative(pipeline::collect_mxf_files(root), root),
              (std::vector<std::string>{"alias.mxf", "clip/V01.mxf", "clip/linked/A01.mxf"}));

    // A link given as the starting path is followed too.
    fs::create_directory_symlink(root, dir / "start");
    EXPECT_EQ(pipeline::collect_mxf_files(dir / "start").size(), 3u);
}

TEST(CollectMxfFiles, SingleFilesAndMissingPaths) {
    TempDir dir;
    const auto mxf = dir.write("V01.abcd1234.mxf", "x");
    const auto txt = dir.write("notes.txt", "x");
    EXPECT_EQ(pipeline::collect_mxf_files(mxf), Paths{mxf});
    EXPECT_TRUE(pipeline::collect_mxf_files(txt).empty());
    EXPECT_TRUE(pipeline::collect_mxf_files(dir / "gone").empty());
    EXPECT_TRUE(pipeline::collect_mxf_files("").empty());
}

TEST(CollectMxfFiles, SkipsUnreadableFolders) {
    // Root reads a folder of mode 000, so the scan runs as an unprivileged user.
    auto skipped = testing::run_unprivileged([] {
        TempDir dir;
        dir.write("open/a.mxf", "x");
        dir.write("locked/b.mxf", "x");
        fs::permissions(dir / "locked", fs::perms::none);
        if (DIR* probe = ::opendir((dir / "locked").c_str())) {
            ::closedir(probe);
            GTEST_SKIP() << "this user can read a folder with mode 000, so an unreadable folder "
                            "cannot be made here";
        }
        EXPECT_EQ(relative(pipeline::collect_mxf_files(dir.path()), dir.path()),
                  (std::vector<std::string>{"open/a.mxf"}));
    });
    if (skipped) GTEST_SKIP() << *skipped;
}

// Reads nothing from disk: files named "bad*" fail, every other one succeeds.
Result<MxfFile> fake_reader(const fs::path& path) {
    if (path.filename().string().starts_with("bad"))
        return Error::Metadata("Cannot parse track info from filename: " +
                               path.filename().string());
    MxfFile file;
    file.path = path;
    file.file_name = path.filename().string();
    return file;
}

TEST(Analyze, ReportsEveryFileInScanOrderWithProgress) {
    TempDir dir;
    for (const char* rel : {"f01.mxf", "bad02.mxf", "f03.mxf", "f04.mxf", "bad05.mxf", "f06.mxf",
                            "f07.mxf", "sub/bad08.mxf", "sub/f09.mxf", "sub/f10.mxf"})
        dir.write(rel, "x");

    std::vector<std::pair<std::size_t, std::size_t>> calls;
    auto analysis = pipeline::analyze(
        {dir.path()}, [&](std::size_t done, std::size_t total) { calls.emplace_back(done, total); },
        fake_reader);

    ASSERT_EQ(calls.size(), 10u);
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], std::make_pair(i + 1, std::size_t{10}));

    std::vector<std::string> read;
    for (const auto& f : analysis.files) read.push_back(f.file_name);
    EXPECT_EQ(read, (std::vector<std::string>{"f01.mxf", "f03.mxf", "f04.mxf", "f06.mxf", "f07.mxf",
                                              "f09.mxf", "f10.mxf"}));
    ASSERT_EQ(analysis.failures.size(), 3u);
    EXPECT_EQ(analysis.failures[0].first, dir / "bad02.mxf");
    EXPECT_EQ(analysis.failures[1].first, dir / "bad05.mxf");
    EXPECT_EQ(analysis.failures[2].first, dir / "sub/bad08.mxf");
    EXPECT_EQ(analysis.failures[2].second,
              "Failed to parse metadata: Cannot parse track info from filename: bad08.mxf");
}

TEST(Analyze, RepeatsFilesFoundUnderSeveralPaths) {
    TempDir dir;
    dir.write("top.mxf", "x");
    dir.write("sub/inner.mxf", "x");
    std::size_t last_total = 0;
    auto analysis = pipeline::analyze(
        {dir.path(), dir / "sub", dir / "missing"},
        [&](std::size_t, std::size_t total) { last_total = total; }, fake_reader);
    EXPECT_EQ(last_total, 3u);
    std::vector<fs::path> read;
    for (const auto& f : analysis.files) read.push_back(f.path);
    EXPECT_EQ(read, (Paths{dir / "sub/inner.mxf", dir / "top.mxf", dir / "sub/inner.mxf"}));
}

TEST(Analyze, EmptyFolderNeverCallsProgress) {
    TempDir dir;
    dir.write("readme.txt", "x");
    bool called = false;
    auto analysis = pipeline::analyze(
        {dir.path()}, [&](std::size_t, std::size_t) { called = true; }, fake_reader);
    EXPECT_FALSE(called);
    EXPECT_EQ(analysis, pipeline::Analysis{});
}

}  // namespace
}  // namespace vesk
