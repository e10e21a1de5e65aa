/*
 * Exercises atomic_file::write in a temporary folder: first creation, replacement with empty and
 * large contents, keeping the file's permissions, and failures that must leave the old file and no
 * stray temporary names. It also checks the predicate that recognises those temporary names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/atomic_file.hpp"
#include "tests/common/temp_dir.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// Sorted, so the comparisons below don't depend on the order the directory iterator yields
// entries.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, CreatesAndReplacesLeavingNoTemporaryFile) {
    testing::TempDir dir;
    auto target = dir / "rollback.vesk";
    ASSERT_TRUE(atomic_file::write(target, "first"));
    EXPECT_EQ(testing::read_file(target), "first");
    ::chmod(target.c_str(), 0640);
    ASSERT_TRUE(atomic_file::write(target, ""));
    EXPECT_EQ(testing::read_file(target), "");
    ASSERT_TRUE(atomic_file::write(target, std::string(100000, 'x')));
    EXPECT_EQ(testing::read_file(target).size(), 100000u);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Only the target remains, so no temporary file outlives a successful write.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"rollback.vesk"});
}

TEST(AtomicFile, FailureKeepsTheOldFile) {
    testing::TempDir dir;
    auto target = dir / "p.json";
    ASSERT_TRUE(atomic_file::write(target, "old"));
    auto missing = atomic_file::write(dir / "no-such-folder" / "p.json", "new");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
    EXPECT_EQ(missing.error().display(), "IO error: No such file or directory (os error 2)");

    if (::geteuid() != 0) {  // root writes into read-only folders anyway
        ::chmod(dir.path().c_str(), 0500);
        auto denied = atomic_file::write(target, "new");
        ::chmod(dir.path().c_str(), 0700);
        ASSERT_FALSE(denied);
        EXPECT_EQ(testing::read_file(target), "old");
    }
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directory(dir / "sub");
    EXPECT_FALSE(atomic_file::write(dir / "sub", "x"));
    // Neither failed write left a temporary file behind next to the real entries.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"p.json", "sub"}));
}

TEST(AtomicFile, RecognisesItsTemporaryNames) {
    EXPECT_TRUE(atomic_file::is_temporary_name(".rollback.vesk.a1B2c3.tmp"));
    EXPECT_FALSE(atomic_file::is_temporary_name("rollback.vesk"));
    EXPECT_FALSE(atomic_file::is_temporary_name("rollback-1.vesk"));
    // A .tmp ending alone is not enough: the name must also have the leading-dot form accepted
    // above.
    EXPECT_FALSE(atomic_file::is_temporary_name("notes.tmp"));
}

}  // namespace
}  // namespace vesk
