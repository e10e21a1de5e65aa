#include "engine/input_file.hpp"
#include "engine/profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vesk::testing::TempDir;

TEST(InputFile, ReadsRegularFilesUpToTheCapAndRefusesTheRest) {
    TempDir dir;
    dir.write("small", "0123456789");
    dir.write("empty", "");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // no writer: opening must not wait
    std::ofstream(dir / "sparse") << "x";
    fs::resize_file(dir / "sparse", 1u << 30);  // a gigabyte of nothing on disk
    fs::create_symlink(dir / "small", dir / "link");

    const struct {
        const char* name;
        fs::path path;
        std::uintmax_t cap;
        std::optional<std::string> content;  // absent: an Io error containing `message`
        const char* message;
    } cases[] = {
        {"small file", dir / "small", 100, "0123456789", ""},
        {"exactly at the cap", dir / "small", 10, "0123456789", ""},
        {"empty file", dir / "empty", 10, "", ""},
        {"link to a file", dir / "link", 100, "0123456789", ""},
        {"one byte over", dir / "small", 9, std::nullopt, "small is too large for a test file"},
        {"sparse giant", dir / "sparse", 1u << 20, std::nullopt, "too large for a test file"},
        {"pipe", dir / "pipe", 100, std::nullopt, "pipe is not a regular file"},
        {"device", "/dev/zero", 100, std::nullopt, "/dev/zero is not a regular file"},
        {"folder", dir / "folder", 100, std::nullopt, "Is a directory"},
        {"missing", dir / "missing", 100, std::nullopt, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = input_file::read(c.path, c.cap, "test file");
        if (c.content) {
            ASSERT_TRUE(read.ok()) << read.error().display();
            EXPECT_EQ(*read, *c.content);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().kind(), Error::Kind::Io);
            EXPECT_THAT(read.error().message(), HasSubstr(c.message));
        }
    }
}

TEST(InputFile, ProfilesFromAPipeOrOfGiantSizeFailWithoutHanging) {
    TempDir dir;
    // A pipe nobody writes to: opening it for reading used to wait for ever.
    ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    std::ofstream(dir / "giant.json") << "{";
    fs::resize_file(dir / "giant.json", 100u << 20);  // sparse, over the profile cap
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"pipe.json", "pipe.json is not a regular file"},
        {"giant.json", "giant.json is too large for a profile"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = ProjectProfile::load(dir / c.name);
        ASSERT_FALSE(loaded.ok());
        EXPECT_EQ(loaded.error().kind(), Error::Kind::Io);
        EXPECT_THAT(loaded.error().display(), HasSubstr(c.message));
    }
}

}  // namespace
}  // namespace vesk
