#include "support/core/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <vector>

#include "tests/common/temp_dir.hpp"

namespace vesk::updater::bundle {
namespace {

namespace fs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::TempDir;

struct Entry {
    std::string name;
    unsigned type = AE_IFREG;
    std::string content;
    std::string link;  // symlink target, or hard-link target when `hard`
    unsigned perm = 0644;
    bool hard = false;
};

Entry dir(std::string name) {
    return {std::move(name), AE_IFDIR, "", "", 0755};
}
Entry file(std::string name, std::string content = "data", unsigned perm = 0644) {
    return {std::move(name), AE_IFREG, std::move(content), "", perm};
}
Entry symlink(std::string name, std::string target) {
    return {std::move(name), AE_IFLNK, "", std::move(target), 0777};
}

// Writes entries as they are, hostile names included, into a gzip tar.
fs::path write_tar(const TempDir& tmp, const std::vector<Entry>& entries) {
    const fs::path path = tmp / "update.tar.gz";
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              archive_write_free);
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
    EXPECT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.hard) {
            archive_entry_set_hardlink(entry, e.link.c_str());
        } else if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.link.c_str());
        }
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        EXPECT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK) << e.name;
        if (!e.content.empty()) archive_write_data(a.get(), e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a.get());
    return path;
}

constexpr UnpackBudget kRoomy{1 << 20, 1000};

std::vector<Entry> good_bundle() {
    return {dir("Vesk"),
            dir("Vesk/bin"),
            file("Vesk/bin/vesk", "new program", 04755),
            file("Vesk/share/readme.txt", "hello"),
            symlink("Vesk/lib/current", "../share"),
            Entry{"Vesk/bin/vesk-copy", AE_IFREG, "", "Vesk/bin/vesk", 0755, true}};
}

TEST(Unpack, ExtractsTheSingleTopLevelFolderWithoutSpecialBits) {
    TempDir tmp;
    const auto archive = write_tar(tmp, good_bundle());
    fs::create_directory(tmp / "out");
    const auto top = unpack(archive, tmp / "out", kRoomy);
    ASSERT_TRUE(top.ok()) << top.error().display();
    EXPECT_EQ(*top, tmp / "out" / "Vesk");
    EXPECT_EQ(read_file(*top / "bin" / "vesk"), "new program");
    EXPECT_EQ(read_file(*top / "bin" / "vesk-copy"), "new program");
    EXPECT_EQ(read_file(*top / "lib" / "current" / "readme.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((*top / "bin" / "vesk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-uid dropped
}

TEST(Unpack, AcceptsDotSlashNames) {
    TempDir tmp;
    const auto archive = write_tar(tmp, {dir("./"), dir("./Vesk/"), file("./Vesk/bin/vesk")});
    fs::create_directory(tmp / "out");
    const auto top = unpack(archive, tmp / "out", kRoomy);
    ASSERT_TRUE(top.ok()) << top.error().display();
    EXPECT_TRUE(holds_executable(*top));
}

TEST(Unpack, RefusesHostileOrMalformedArchives) {
    const auto with = [](std::vector<Entry> extra) {
        auto entries = good_bundle();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    const struct {
        const char* what;
        std::vector<Entry> entries;
        const char* reason;
    } cases[] = {
        {"dot-dot", with({file("Vesk/../../x")}), "'..'"},
        {"leading dot-dot", with({file("../x")}), "'..'"},
        {"absolute", with({file("/tmp/vesk-absolute-entry")}), "'..'"},
        {"symlink out", with({symlink("Vesk/evil", "../../outside")}), "link outside"},
        {"absolute symlink", with({symlink("Vesk/etc", "/etc")}), "link outside"},
        {"symlink to the top's parent", with({symlink("Vesk/up", "..")}), "link outside"},
        {"hard link out", with({Entry{"Vesk/h", AE_IFREG, "", "/etc/passwd", 0644, true}}),
         "hard link outside"},
        {"fifo", with({Entry{"Vesk/fifo", AE_IFIFO, "", "", 0644}}), "not a file"},
        {"device", with({Entry{"Vesk/dev", AE_IFCHR, "", "", 0644}}), "not a file"},
        {"two top-level folders", with({dir("Other"), file("Other/x")}), "exactly one top-level"},
        {"top-level file", with({file("README")}), "not inside a folder"},
        {"no executable", {dir("Vesk"), file("Vesk/bin/other")}, "no bin/vesk"},
        {"executable is a link",
         {dir("Vesk"), symlink("Vesk/bin/vesk", "other"), file("Vesk/bin/other")},
         "no bin/vesk"},
        {"empty", {}, "exactly one top-level"},
        {"too large", {dir("Vesk"), file("Vesk/bin/vesk", std::string(5000, 'x'))}, "too large"},
        {"too many entries",
         with({dir("Vesk/d"), file("Vesk/d/0"), file("Vesk/d/1"), file("Vesk/d/2"),
               file("Vesk/d/3"), file("Vesk/d/4"), file("Vesk/d/5"), file("Vesk/d/6"),
               file("Vesk/d/7"), file("Vesk/d/8"), file("Vesk/d/9")}),
         "too many entries"},
        {"link climbing through a dot link",
         with({symlink("Vesk/s", "."), symlink("Vesk/root", "s/s/s/../../..")}), "link outside"},
        {"link climbing out of a name made later",
         with({symlink("Vesk/x", "later/.."), symlink("Vesk/later", ".")}), "link outside"},
        {"link climbing out of a name made later, through a link",
         with({symlink("Vesk/l", "later"), symlink("Vesk/x", "l/.."), symlink("Vesk/later", ".")}),
         "link outside"},
        {"link through a loop",
         with({symlink("Vesk/a", "b"), symlink("Vesk/b", "a"), symlink("Vesk/c", "a/..")}),
         "link outside"},
        {"folder replaced by a link",
         with({dir("Vesk/d"), symlink("Vesk/x", "d/.."), symlink("Vesk/d", ".")}), "made twice"},
        {"file replaced", with({file("Vesk/share/readme.txt", "again")}), "made twice"},
        {"entry through a link", with({symlink("Vesk/l", "share"), file("Vesk/l/x")}),
         "through a link"},
        {"hard link to a file made later",
         with({Entry{"Vesk/h", AE_IFREG, "", "Vesk/later", 0644, true}, file("Vesk/later")}),
         "hard link to no file"},
        {"hard link through a link",
         with({symlink("Vesk/l", "bin"), Entry{"Vesk/h", AE_IFREG, "", "Vesk/l/vesk", 0644, true}}),
         "hard link to no file"},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto archive = write_tar(tmp, c.entries);
        fs::create_directory(tmp / "out");
        const auto top = unpack(archive, tmp / "out", {4096, 16});
        EXPECT_FALSE(top.ok()) << c.what;
        if (!top.ok()) {
            EXPECT_NE(top.error().display().find(c.reason), std::string::npos) << c.what;
        }
        EXPECT_FALSE(fs::exists(tmp / "x")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/vesk-absolute-entry")) << c.what;
    }
}

TEST(Unpack, RefusesDamagedArchive) {
    TempDir tmp;
    const auto good = read_file(write_tar(tmp, good_bundle()));
    const auto damaged = tmp.write("damaged.tar.gz", good.substr(0, good.size() / 2));
    const auto not_gzip = tmp.write("plain.tar.gz", "this is not an archive");
    for (const auto& archive : {damaged, not_gzip}) {
        fs::remove_all(tmp / "out");
        fs::create_directory(tmp / "out");
        EXPECT_FALSE(unpack(archive, tmp / "out", kRoomy).ok()) << archive;
    }
}

TEST(Swap, ReplacesTheBundleAndRestoresItOnFailure) {
    TempDir tmp;
    tmp.write("app/Vesk/bin/vesk", "old");
    tmp.write("stage/new/bin/vesk", "new");
    fs::create_directory(tmp / "stage2");
    ASSERT_TRUE(swap(tmp / "app/Vesk", tmp / "stage/new", tmp / "stage/previous").ok());
    EXPECT_EQ(read_file(tmp / "app/Vesk/bin/vesk"), "new");
    EXPECT_EQ(read_file(tmp / "stage/previous/bin/vesk"), "old");

    // The new bundle is missing: the old one must stay where it was.
    const auto failed = swap(tmp / "app/Vesk", tmp / "stage2/missing", tmp / "stage2/previous");
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(read_file(tmp / "app/Vesk/bin/vesk"), "new");
    EXPECT_FALSE(fs::exists(tmp / "stage2/previous"));
}

TEST(Location, OnlyFoldersBelowATopLevelFolderOutsideUsr) {
    const struct {
        const char* path;
        bool ok;
    } cases[] = {
        {"/opt/vesk", true},
        {"/home/u/Apps/Vesk", true},
        {"/", false},
        {"/opt", false},
        {"/home", false},
        {"/usr/lib/vesk", false},
        {"/usr/local/vesk", false},
        {"relative/vesk", false},
        {"/opt/../usr/vesk", false},
        {"/opt/./vesk", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_replaceable_location(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace vesk::updater::bundle

namespace vesk::updater::bundle {
namespace {

int run_helper(std::vector<std::string> args) {
    args.insert(args.begin(), "vesk-update-helper");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return privileged_swap_main(static_cast<int>(args.size()), argv.data(), "");
}

TEST(PrivilegedHelper, RefusesAnythingButABundleAnArchiveAndASignature) {
    TempDir tmp;
    tmp.write("apps/Vesk/bin/vesk", "old");
    tmp.write("stage/update.tar.gz", "archive");
    tmp.write("stage/empty/readme", "");
    tmp.write("open/Vesk/bin/vesk", "old");
    fs::permissions(tmp / "open", fs::perms::all);
    const std::string installed = (tmp / "apps/Vesk").string();
    const std::string archive = (tmp / "stage/update.tar.gz").string();
    const std::vector<std::vector<std::string>> refused = {
        {},
        {installed},
        {installed, archive},
        {installed, archive, "c2ln", "extra"},
        {"/", archive, "c2ln"},
        {"/tmp", archive, "c2ln"},
        {"/usr/lib/vesk", archive, "c2ln"},
        {"apps/Vesk", archive, "c2ln"},
        {(tmp / "apps/../apps/Vesk").string(), archive, "c2ln"},
        {(tmp / "stage/empty").string(), archive, "c2ln"},
        {installed, "stage/update.tar.gz", "c2ln"},
        {installed, archive, ""},
        // A folder that others may write could have its contents swapped during the install.
        {(tmp / "open/Vesk").string(), archive, "c2ln"},
    };
    for (const auto& args : refused) {
        EXPECT_EQ(run_helper(args), 2) << ::testing::PrintToString(args);
        EXPECT_EQ(read_file(tmp / "apps/Vesk/bin/vesk"), "old");
    }
}

}  // namespace
}  // namespace vesk::updater::bundle
