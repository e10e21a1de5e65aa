/*
 * Exercises the bundle updater against real temporary folders: unpacking gzip tar archives within
 * a byte and entry budget, telling a marked bundle and an allowed place from anything else,
 * settling the user's files from a previous bundle into a new one, exchanging bundles with and
 * without rename flags, recovering what a cut-off update or install left, the per-place lock, a
 * sync failure on a FUSE share, and the privileged helper's argument checks. write_tar,
 * write_bundle and listing build and inspect the fixtures, and Staged sets up an installed bundle
 * beside a staging folder. The rename, lock-refusal and POSIX-lock switches are process-wide, so
 * each test that sets one resets it before its assertions or at its end.
 */
#include "support/core/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "engine/unique_fd.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/temp_dir.hpp"
#include "tests/common/unprivileged.hpp"

namespace vesk::updater::bundle {
namespace {

namespace fs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::TempDir;

// One archive member as write_tar writes it; type is a libarchive AE_IF* file type. When hard is
// set, link is written as a hard-link target and the symlink branch is skipped whatever type says.
struct Entry {
    std::string name;
    unsigned type = AE_IFREG;
    std::string content;
    std::string link;  // symlink target, or hard-link target when `hard`
    unsigned perm = 0644;
    bool hard = false;
};

// Folders carry no content or link and get mode 0755.
Entry dir(std::string name) {
    return {std::move(name), AE_IFDIR, "", "", 0755};
}
// The default content "data" gives a plain file a non-zero size, so its data block is written.
Entry file(std::string name, std::string content = "data", unsigned perm = 0644) {
    return {std::move(name), AE_IFREG, std::move(content), "", perm};
}
// Symlinks get mode 0777 and no content; target is stored as given, so relative, absolute and ".."
// targets all reach the archive unchanged.
Entry symlink(std::string name, std::string target) {
    return {std::move(name), AE_IFLNK, "", std::move(target), 0777};
}

// Writes entries as they are, hostile names included, into a gzip tar.
fs::path write_tar(const TempDir& tmp, const std::vector<Entry>& entries) {
    // The archive sits in the temp folder's root, beside "out", so an entry such as "../x" that
    // escaped "out" would appear as tmp/x, which the hostile-archive test checks for.
    const fs::path path = tmp / "update.tar.gz";
    // archive_write_free as the deleter frees the writer on every way out, including after a
    // failed EXPECT, which does not return.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              archive_write_free);
    archive_write_add_filter_gzip(a.get());
    // Restricted pax keeps long and odd names intact while still reading as ustar where it can.
    archive_write_set_format_pax_restricted(a.get());
    // EXPECT rather than ASSERT so the function still returns a path; a failure shows up in the
    // test's own checks too.
    EXPECT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        // A hard link is checked first, so an entry with hard set is never written as a symlink.
        if (e.hard) {
            archive_entry_set_hardlink(entry, e.link.c_str());
        } else if (e.type == AE_IFLNK) {
            archive_entry_set_symlink(entry, e.link.c_str());
        }
        // The size is the content's length, so folders, symlinks and hard links all get size 0.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        // The entry's name is printed with a failed header, to tell which member libarchive
        // rejected.
        EXPECT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK) << e.name;
        if (!e.content.empty()) archive_write_data(a.get(), e.content.data(), e.content.size());
        // Each entry is freed once its header and data are written, as the writer keeps no
        // reference to it.
        archive_entry_free(entry);
    }
    // Closing flushes the gzip trailer; without it the archive would read as truncated.
    archive_write_close(a.get());
    return path;
}

// Budget of 1 << 20 = 1048576 bytes and 1000 entries, far above anything good_bundle holds; the
// hostile cases instead use 4096 bytes and 16 entries.
constexpr UnpackBudget kRoomy{1 << 20, 1000};

// Six entries under one top-level folder: a set-uid bin/vesk, a file whose folder has no entry of
// its own, a symlink that stays inside, and a hard link naming its target by its full path in the
// archive.
std::vector<Entry> good_bundle() {
    return {dir("Vesk"),
            dir("Vesk/bin"),
            file("Vesk/bin/vesk", "new program", 04755),
            file("Vesk/share/readme.txt", "hello"),
            symlink("Vesk/lib/current", "../share"),
            Entry{"Vesk/bin/vesk-copy", AE_IFREG, "", "Vesk/bin/vesk", 0755, true}};
}

// 04755 on bin/vesk masked with 07777 must come out as 0755: the set-uid bit is dropped while the
// execute bits stay.
TEST(Unpack, ExtractsTheSingleTopLevelFolderWithoutSpecialBits) {
    TempDir tmp;
    const auto archive = write_tar(tmp, good_bundle());
    fs::create_directory(tmp / "out");
    // unpack returns the path of the single top-level folder it made inside "out".
    const auto top = unpack(archive, tmp / "out", kRoomy);
    ASSERT_TRUE(top.ok()) << top.error().display();
    EXPECT_EQ(*top, tmp / "out" / "Vesk");
    EXPECT_EQ(read_file(*top / "bin" / "vesk"), "new program");
    // The hard-link copy reads the same content as the file it names.
    EXPECT_EQ(read_file(*top / "bin" / "vesk-copy"), "new program");
    // readme.txt is reached through the symlink lib/current -> ../share, so the link must resolve
    // inside the bundle.
    EXPECT_EQ(read_file(*top / "lib" / "current" / "readme.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(::stat((*top / "bin" / "vesk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-uid dropped
}

TEST(Unpack, AcceptsDotSlashNames) {
    TempDir tmp;
    // A "./" entry for the archive root itself and names prefixed with "./" must both be taken as
    // the same top-level folder.
    const auto archive = write_tar(tmp, {dir("./"), dir("./Vesk/"), file("./Vesk/bin/vesk")});
    fs::create_directory(tmp / "out");
    const auto top = unpack(archive, tmp / "out", kRoomy);
    ASSERT_TRUE(top.ok()) << top.error().display();
    // holds_executable is asked of the unpacked top folder to confirm bin/vesk landed there.
    EXPECT_TRUE(holds_executable(*top));
}

TEST(Unpack, RefusesHostileOrMalformedArchives) {
    // Each case adds its entries after the good bundle's six, so the added entries alone make it
    // fail.
    const auto with = [](std::vector<Entry> extra) {
        auto entries = good_bundle();
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    // reason is a fragment that must appear in the error's display text; what names the case in
    // failure output.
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
    // Each case gets its own temp folder, so one case's leftovers cannot satisfy or break another.
    for (const auto& c : cases) {
        TempDir tmp;
        const auto archive = write_tar(tmp, c.entries);
        fs::create_directory(tmp / "out");
        // With 4096 bytes and 16 entries: the 5000-byte file is over the byte budget, and the good
        // bundle's 6 entries plus 11 added make 17, one over the entry budget.
        const auto top = unpack(archive, tmp / "out", {4096, 16});
        EXPECT_FALSE(top.ok()) << c.what;
        // The message is only inspected when unpack failed, as error() is only read on failure.
        if (!top.ok()) {
            EXPECT_NE(top.error().display().find(c.reason), std::string::npos) << c.what;
        }
        // "Vesk/../../x" and "../x" both resolve from tmp/out to tmp/x, so its absence shows
        // neither was written before refusal.
        EXPECT_FALSE(fs::exists(tmp / "x")) << c.what;
        // The absolute case's target is outside the temp folder, so it is checked by its full path
        // on every case.
        EXPECT_FALSE(fs::exists("/tmp/vesk-absolute-entry")) << c.what;
    }
}

TEST(Unpack, RefusesDamagedArchive) {
    TempDir tmp;
    // The bytes of a good archive, used as the source of the truncated copy.
    const auto good = read_file(write_tar(tmp, good_bundle()));
    // Half of the gzip stream: valid at its start, cut mid-way through the compressed data.
    const auto damaged = tmp.write("damaged.tar.gz", good.substr(0, good.size() / 2));
    const auto not_gzip = tmp.write("plain.tar.gz", "this is not an archive");
    // Both a truncated gzip stream and plain text named as a .tar.gz must fail.
    for (const auto& archive : {damaged, not_gzip}) {
        // "out" is emptied between archives so the second run cannot find the first's leftovers.
        fs::remove_all(tmp / "out");
        fs::create_directory(tmp / "out");
        EXPECT_FALSE(unpack(archive, tmp / "out", kRoomy).ok()) << archive;
    }
}

// A bundle as `make install` leaves it: its marker lists its own files.
void write_bundle(const TempDir& tmp, const std::string& rel,
                  const std::vector<std::string>& files) {
    // The marker is kMarkerHeader on its own line, then one relative path per line; each listed
    // file holds "own <path>", which later tests use to tell the bundle's files from the user's
    // "mine".
    std::string marker = std::string(kMarkerHeader) + "\n";
    for (const auto& f : files) {
        tmp.write(rel + "/" + f, "own " + f);
        marker += f + "\n";
    }
    // The marker is written after the files it lists.
    tmp.write(rel + "/" + std::string(kMarkerName), marker);
}

// Every path under root, relative to it and sorted, so comparisons ignore the order the folder is
// read in; folders appear as entries of their own, and symlinked folders are not descended into.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The installed bundle is accepted only when named directly by an absolute path free of "." and
// ".."; prefixes, unmarked folders, bad markers, links and system paths are all refused.
TEST(RequireBundle, OnlyAMarkedFolderOfItsOwnOutsideTheSystemTree) {
    TempDir tmp;
    // What `make install PREFIX=~/.local` leaves: the prefix is the user's, the bundle ours.
    write_bundle(tmp, "home/.local/lib/vesk", {"bin/vesk", "share/licenses/x.txt"});
    fs::create_directories(tmp / "home/.local/bin");
    // The link from the prefix's bin into the bundle, as an install into a shared prefix leaves
    // it.
    fs::create_symlink("../lib/vesk/bin/vesk", tmp / "home/.local/bin/vesk");
    tmp.write("home/.local/bin/other-tool", "theirs");
    tmp.write("home/.local/share/keyrings/login.keyring", "theirs");
    // An install of the old layout: bin/vesk straight in a folder that is not the program's.
    tmp.write("old/bin/vesk", "program");
    tmp.write("wrong-header/bin/vesk", "program");
    // A marker that lists files but lacks the header line.
    tmp.write("wrong-header/.vesk-bundle", "bin/vesk\n");
    write_bundle(tmp, "linked-marker/real", {"bin/vesk"});
    tmp.write("linked-marker/bundle/bin/vesk", "program");
    // The marker in "bundle" is a symlink to a real marker in a sibling folder.
    fs::create_symlink("../real/.vesk-bundle", tmp / "linked-marker/bundle/.vesk-bundle");
    write_bundle(tmp, "escaping", {"bin/vesk"});
    // The marker is rewritten to list a path that climbs out of the bundle.
    tmp.write("escaping/.vesk-bundle", std::string(kMarkerHeader) + "\nbin/vesk\n../../x\n");
    // A marked folder whose listed files do not include bin/vesk.
    write_bundle(tmp, "no-program", {"share/x"});
    // An absolute symlink to the installed bundle, which must be refused though it leads to a good
    // one.
    fs::create_directory_symlink(tmp / "home/.local/lib/vesk", tmp / "bundle-link");

    const struct {
        const char* what;
        fs::path path;
        bool ok;
    } cases[] = {
        {"the installed bundle", tmp / "home/.local/lib/vesk", true},
        {"the installed bundle, with a trailing slash", tmp / "home/.local/lib/vesk/", true},
        {"the prefix holding it", tmp / "home/.local", false},
        {"the home folder", tmp / "home", false},
        {"the old layout's prefix", tmp / "old", false},
        {"a marker without its first line", tmp / "wrong-header", false},
        {"a marker that is a link", tmp / "linked-marker/bundle", false},
        {"a marker naming a path outside", tmp / "escaping", false},
        {"no bin/vesk", tmp / "no-program", false},
        {"the bundle reached as a link", tmp / "bundle-link", false},
        {"missing", tmp / "missing", false},
        {"/", "/", false},
        {"a top-level folder", "/opt", false},
        {"the system's /usr", "/usr/lib/vesk", false},
        {"relative", "relative/vesk", false},
        {"with ..", tmp / "home/.local/lib/../lib/vesk", false},
        {"with .", tmp / "home/.local/lib/./vesk", false},
    };
    // Each path is checked by both require_bundle and is_replaceable_location.
    for (const auto& c : cases) {
        const auto result = require_bundle(c.path);
        EXPECT_EQ(result.ok(), c.ok) << c.what;
        // The two must agree on every case.
        EXPECT_EQ(is_replaceable_location(c.path), c.ok) << c.what;
        if (!result.ok()) {
            // Every refusal gives the same message, the given path followed by fixed advice,
            // whichever rule refused it.
            EXPECT_EQ(result.error().display(),
                      c.path.string() +
                          " is not a Vesk bundle; reinstall Vesk (make install, see its README) "
                          "to update it")
                << c.what;
        }
    }
}

// settle_at moves what the user added to the previous bundle into the fresh one, deletes only
// files its marker lists, and leaves behind what the fresh one already ships; it returns true only
// when the previous folder is gone as a whole.
TEST(Settle, TheUsersAdditionsMoveOverAndOnlyTheBundlesOwnFilesAreDeleted) {
    TempDir tmp;
    write_bundle(tmp, "stage/previous",
                 {"bin/vesk", "share/data.txt", "share/dropped.txt", "share/deep/old.txt"});
    tmp.write("stage/previous/share/notes.txt", "mine");     // in a folder of the bundle
    tmp.write("stage/previous/plugins/a/mine.txt", "mine");  // a folder of the user's
    tmp.write("stage/previous/share/conflict.txt", "mine");  // the new bundle ships this name
    // Not in the marker, so it counts as the user's and moves over.
    tmp.write("stage/previous/.vesk-install", "record");     // what make install noted
    // A symlink of the user's must move as a link, not as the file it names.
    fs::create_symlink("share/notes.txt", tmp / "stage/previous/notes-link");
    write_bundle(tmp, "apps/vesk", {"bin/vesk", "share/data.txt", "share/conflict.txt"});

    // settle_at and keep_beside work on folder descriptors plus names within them.
    const UniqueFd stage(::open((tmp / "stage").c_str(), O_RDONLY | O_DIRECTORY));
    const UniqueFd fresh(::open((tmp / "apps/vesk").c_str(), O_RDONLY | O_DIRECTORY));
    const UniqueFd apps(::open((tmp / "apps").c_str(), O_RDONLY | O_DIRECTORY));
    // false here because share/conflict.txt could not move: the fresh bundle already has that
    // name.
    EXPECT_FALSE(settle_at(stage.get(), "previous", fresh.get()));

    EXPECT_EQ(read_file(tmp / "apps/vesk/share/notes.txt"), "mine");
    EXPECT_EQ(read_file(tmp / "apps/vesk/plugins/a/mine.txt"), "mine");
    EXPECT_EQ(read_file(tmp / "apps/vesk/.vesk-install"), "record");
    EXPECT_EQ(fs::read_symlink(tmp / "apps/vesk/notes-link"), "share/notes.txt");
    // The fresh bundle's own file is not overwritten by the user's one of the same name.
    EXPECT_EQ(read_file(tmp / "apps/vesk/share/conflict.txt"), "own share/conflict.txt");
    // The fresh marker is unchanged; moved files of the user's are not added to it.
    EXPECT_EQ(read_file(tmp / "apps/vesk/.vesk-bundle"),
              std::string(kMarkerHeader) + "\nbin/vesk\nshare/data.txt\nshare/conflict.txt\n");
    // Only the user's file that had no place in the new bundle is left of the previous one.
    EXPECT_EQ(listing(tmp / "stage/previous"),
              (std::vector<std::string>{"share", "share/conflict.txt"}));

    // The leftover previous folder moves beside the bundle in apps under the returned name.
    EXPECT_EQ(keep_beside(stage.get(), "previous", apps.get(), "vesk"), "vesk.previous");
    EXPECT_EQ(read_file(tmp / "apps/vesk.previous/share/conflict.txt"), "mine");
    // Moving it beside leaves nothing of it in the stage.
    EXPECT_FALSE(fs::exists(tmp / "stage/previous"));

    // With nothing of the user's the previous bundle goes as a whole.
    write_bundle(tmp, "stage/previous", {"bin/vesk", "share/data.txt"});
    // true: nothing of the user's was there, so the previous folder went whole and the stage is
    // empty.
    EXPECT_TRUE(settle_at(stage.get(), "previous", fresh.get()));
    EXPECT_TRUE(fs::is_empty(tmp / "stage"));
}

// Without a marker nothing in the previous folder can be known as the bundle's, so nothing is
// moved or deleted and the fresh bundle stays as it was.
TEST(Settle, APreviousFolderWithoutAMarkerIsKeptWhole) {
    TempDir tmp;
    tmp.write("stage/previous/bin/vesk", "old");
    tmp.write("stage/previous/share/other-app/data", "theirs");
    write_bundle(tmp, "apps/vesk", {"bin/vesk"});
    const UniqueFd stage(::open((tmp / "stage").c_str(), O_RDONLY | O_DIRECTORY));
    const UniqueFd fresh(::open((tmp / "apps/vesk").c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_FALSE(settle_at(stage.get(), "previous", fresh.get()));
    EXPECT_EQ(listing(tmp / "stage/previous"),
              (std::vector<std::string>{"bin", "bin/vesk", "share", "share/other-app",
                                        "share/other-app/data"}));
    EXPECT_EQ(listing(tmp / "apps/vesk"),
              (std::vector<std::string>{".vesk-bundle", "bin", "bin/vesk"}));
}

// is_allowed_place follows symlinks and judges the resolved place, and accepts a path whose
// folders do not exist yet.
TEST(PlaceRule, IsJudgedWhereThePathLeads) {
    TempDir tmp;
    // A link from the temp folder into /usr, so a path through it leads into the system tree.
    fs::create_directory_symlink("/usr", tmp / "system");
    fs::create_directories(tmp / "home/.local/lib");
    fs::create_directory_symlink(tmp / "home", tmp / "home-link");
    const struct {
        const char* what;
        fs::path path;
        bool ok;
    } cases[] = {
        {"a prefix of the user's", tmp / "home/.local/lib/vesk", true},
        {"a prefix still to be made", tmp / "new/prefix/lib/vesk", true},
        {"through a link to a folder of the user's", tmp / "home-link/.local/lib/vesk", true},
        {"through a link into /usr", tmp / "system/lib/vesk", false},
        {"/usr/local", "/usr/local/lib/vesk", true},
    };
    // Only "/usr/local" among paths under /usr is expected to be allowed.
    for (const auto& c : cases) EXPECT_EQ(is_allowed_place(c.path), c.ok) << c.what;
    // PREFIX=/ on a system whose /lib is /usr/lib.
    if (fs::is_symlink("/lib") && fs::canonical("/lib") == "/usr/lib") {
        EXPECT_FALSE(is_allowed_place("/lib/vesk"));
    }
}

// A parent folder with an installed bundle and a staging folder holding a new one.
struct Staged {
    // tmp is declared first: members initialize in declaration order, so stage_path can use it.
    TempDir tmp;
    // Opened in the constructor, after the folders they name exist.
    UniqueFd apps, stage;
    fs::path stage_path = tmp / "apps/.vesk-update-test";

    Staged() {
        // The installed bundle, with two files of the user's in its share folder.
        write_bundle(tmp, "apps/vesk", {"bin/vesk", "share/data.txt"});
        tmp.write("apps/vesk/share/notes.txt", "mine");
        // The new bundle ships share/new.txt too, so this file of the user's cannot move into it
        // and must be kept beside.
        tmp.write("apps/vesk/share/new.txt", "mine too");
        write_bundle(tmp, "apps/.vesk-update-test/bundle",
                     {"bin/vesk", "share/data.txt", "share/new.txt"});
        // bin/vesk is overwritten so the new program can be told from the installed one; the
        // marker still lists it.
        tmp.write("apps/.vesk-update-test/bundle/bin/vesk", "new program");
        apps = UniqueFd(::open((tmp / "apps").c_str(), O_RDONLY | O_DIRECTORY));
        stage = UniqueFd(::open(stage_path.c_str(), O_RDONLY | O_DIRECTORY));
    }
};

TEST(Replace, ExchangesTheBundlesAndKeepsWhatTheNewOneAlsoShipsBeside) {
    Staged s;
    // Arguments are the parent folder, the bundle's name in it, the staging folder and its path,
    // the last used in messages.
    const auto replaced = replace_at(s.apps.get(), "vesk", s.stage.get(), s.stage_path);
    ASSERT_TRUE(replaced.ok()) << replaced.error().display();
    // kept names the folder beside the bundle that holds what could not be settled into the new
    // one.
    EXPECT_EQ(replaced->kept, "vesk.previous");
    EXPECT_EQ(read_file(s.tmp / "apps/vesk/bin/vesk"), "new program");
    EXPECT_EQ(read_file(s.tmp / "apps/vesk/share/notes.txt"), "mine");
    EXPECT_EQ(read_file(s.tmp / "apps/vesk.previous/share/new.txt"), "mine too");
    // clear_stage removes the staging folder, which the listing confirms is gone.
    clear_stage(s.apps.get(), ".vesk-update-test");
    // vesk.previous holds only the user's new.txt; every other file of the user's moved into the
    // new bundle.
    EXPECT_EQ(listing(s.tmp / "apps"),
              (std::vector<std::string>{
                  "vesk", "vesk.previous", "vesk.previous/share", "vesk.previous/share/new.txt",
                  "vesk/.vesk-bundle", "vesk/bin", "vesk/bin/vesk", "vesk/share",
                  "vesk/share/data.txt", "vesk/share/new.txt", "vesk/share/notes.txt"}));
}

// Where the file system refuses rename flags (NFS), the moves fall back to plain renames that
// still never replace what is at their target, and the exchange to three renames.
TEST(Rename, WithoutRenameFlagsNothingAtTheTargetIsReplaced) {
    // Each case builds "d/from" and maybe "d/to", then moves from onto to within d.
    const struct {
        const char* what;
        std::function<void(const TempDir&)> make;  // "from", and maybe "to", in the folder
        int result;                                // 0, or the error
    } cases[] = {
        {"a file to a free name", [](const TempDir& t) { t.write("d/from", "moved"); }, 0},
        {"a folder to a free name", [](const TempDir& t) { t.write("d/from/a", "moved"); }, 0},
        {"a file onto a file",
         [](const TempDir& t) {
             t.write("d/from", "moved");
             t.write("d/to", "kept");
         },
         EEXIST},
        {"a folder onto an empty folder, which a plain rename would replace",
         [](const TempDir& t) {
             t.write("d/from/a", "moved");
             fs::create_directories(t / "d/to");
         },
         EEXIST},
        {"a file onto a link",
         [](const TempDir& t) {
             t.write("d/from", "moved");
             fs::create_symlink("nowhere", t / "d/to");
         },
         EEXIST},
    };
    // Every case runs twice, with rename flags in use and with them refused, and must give the
    // same result.
    for (const bool refused : {false, true}) {
        // A process-wide switch making the moves act as where the file system refuses rename
        // flags.
        set_rename_flags_refused_for_tests(refused);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (refused ? ", flags refused" : ""));
            TempDir tmp;
            c.make(tmp);
            // The listing before the move, compared after a refused move to show nothing changed.
            const auto before = listing(tmp / "d");
            const UniqueFd d(::open((tmp / "d").c_str(), O_RDONLY | O_DIRECTORY));
            // move_noreplace_at returns 0 on success; otherwise errno holds the reason.
            const int moved = move_noreplace_at(d.get(), "from", d.get(), "to");
            // errno is only read after a failed move.
            EXPECT_EQ(moved == 0 ? 0 : errno, c.result);
            if (c.result == 0) {
                // symlink_status so a link at the name counts as present even when its target is
                // missing.
                EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "d/from")));
                EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / "d/to")));
            } else {
                // A refused move leaves the folder exactly as it was, including the empty "to"
                // folder.
                EXPECT_EQ(listing(tmp / "d"), before);
            }
        }
    }
    // Reset so later tests use rename flags again.
    set_rename_flags_refused_for_tests(false);
}

TEST(Replace, WithoutRenameFlagsTheExchangeIsMadeInStepsAndSettlesTheSame) {
    // Set before Staged is built and reset right after the replacement, before the ASSERT, so a
    // failing assertion cannot leave it set for later tests.
    set_rename_flags_refused_for_tests(true);
    Staged s;
    const auto replaced = replace_at(s.apps.get(), "vesk", s.stage.get(), s.stage_path);
    set_rename_flags_refused_for_tests(false);
    ASSERT_TRUE(replaced.ok()) << replaced.error().display();
    EXPECT_EQ(replaced->kept, "vesk.previous");
    EXPECT_EQ(read_file(s.tmp / "apps/vesk/bin/vesk"), "new program");
    EXPECT_EQ(read_file(s.tmp / "apps/vesk/share/notes.txt"), "mine");
    EXPECT_EQ(read_file(s.tmp / "apps/vesk.previous/share/new.txt"), "mine too");
    // Nothing is left in the staging folder under the name the steps use.
    EXPECT_FALSE(fs::exists(s.stage_path / std::string(kAsideName)));
}

TEST(Replace, FailsBeforeTheExchangeWithTheBundleUntouchedOrAfterItSayingWhereThingsAre) {
    {
        // Without a new bundle in the stage, the replacement fails before any exchange.
        Staged s;
        fs::remove_all(s.stage_path / "bundle");
        const auto replaced = replace_at(s.apps.get(), "vesk", s.stage.get(), s.stage_path);
        ASSERT_FALSE(replaced.ok());
        // The installed bundle's own and user's files are both untouched.
        EXPECT_EQ(read_file(s.tmp / "apps/vesk/share/data.txt"), "own share/data.txt");
        EXPECT_EQ(read_file(s.tmp / "apps/vesk/share/notes.txt"), "mine");
    }
    // Every name beside the bundle taken: the user's file cannot be kept there.
    Staged s;
    // With vesk.previous and vesk.previous-2 through -100 taken, 100 names in all, keeping the
    // user's file beside must fail with EEXIST.
    fs::create_directory(s.tmp / "apps/vesk.previous");
    for (int n = 2; n <= 100; ++n) {
        fs::create_directory(s.tmp / "apps" / ("vesk.previous-" + std::to_string(n)));
    }
    // Exchanged, so not a failure of the replacement: what is left where is said apart.
    const auto replaced = replace_at(s.apps.get(), "vesk", s.stage.get(), s.stage_path);
    // The exchange itself succeeded, so the result is ok and unsettled carries the message.
    ASSERT_TRUE(replaced.ok());
    // The message names the errno text and where the unsettled files still are.
    EXPECT_EQ(replaced->unsettled,
              "The new version is in place, but files you added to the previous one could not "
              "be moved beside it (File exists); they are still in " +
                  (s.stage_path / "bundle").string());
    EXPECT_EQ(read_file(s.tmp / "apps/vesk/bin/vesk"), "new program");
    // The user's new.txt is still in the stage's bundle folder, now the previous one.
    EXPECT_EQ(read_file(s.stage_path / "bundle/share/new.txt"), "mine too");
    // The staging folder stays with what is still in it, for the next start to settle.
    clear_stage(s.apps.get(), ".vesk-update-test");
    // clear_stage leaves the staging folder while it still holds the user's files.
    EXPECT_EQ(read_file(s.stage_path / "bundle/share/new.txt"), "mine too");
}

// The staging folder an update of the bundle `vesk` makes, as it names it.
constexpr const char* kStage = "apps/.vesk-update-0a1b2c3d4e5f.vesk";

TEST(Recover, WhatACutOffUpdateLeftBeforeTheExchangeIsUndoneAndEarlierLeftoversPutBack) {
    // The note recover gives when it undid an update before its exchange.
    const std::string undone =
        "An update that was cut off was undone; the app from before it is in place.";
    const std::string stage = kStage;
    const struct {
        const char* what;
        std::function<void(const TempDir&)> leave;
        std::vector<std::string> notes;
        // When held, the place's lock is taken before recover, as while an update is still
        // running.
        bool held = false;
    } cases[] = {
        {"cut off while downloading",
         [&](const TempDir& t) { t.write(stage + "/update.tar.gz", "partial"); },
         {}},
        {"cut off while unpacking",
         [&](const TempDir& t) {
             t.write(stage + "/update.tar.gz", "archive");
             t.write(stage + "/unpacked/vesk/bin/vesk", "new");
         },
         {}},
        {"cut off before the new bundle was synced",
         [&](const TempDir& t) { write_bundle(t, stage + "/bundle", {"bin/vesk"}); },
         {undone}},
        {"an install cut off before the new bundle was synced",
         [](const TempDir& t) {
             // The empty update stage made for every case is removed, so only the install stage
             // remains.
             fs::remove(t / kStage);
             // An install's staging folder, ending in the bundle's name.
             write_bundle(t, "apps/.vesk-install-abcd_123.vesk/bundle", {"bin/vesk"});
         },
         {"An install that was cut off was undone; the app from before it is in place."}},
        {"an update still running",
         [&](const TempDir& t) { write_bundle(t, stage + "/bundle", {"bin/vesk"}); },
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        // Every case starts from the same installed bundle with a file of the user's and a file of
        // another program beside it.
        write_bundle(tmp, "apps/vesk", {"bin/vesk", "share/data.txt"});
        tmp.write("apps/vesk/share/notes.txt", "mine");
        tmp.write("apps/other", "theirs");
        // Each case starts with an empty update stage, to which leave adds.
        fs::create_directories(tmp / stage);
        c.leave(tmp);
        const UniqueFd apps(::open((tmp / "apps").c_str(), O_RDONLY | O_DIRECTORY));
        // Empty unless the case holds the lock; the lock is let go when the iteration ends.
        std::optional<PlaceLock> lock;
        if (c.held) {
            lock = PlaceLock::take(apps.get(), "vesk");
            // The lock must really be held, or the case would not test a running update.
            ASSERT_EQ(lock->state(), PlaceLock::State::Held);
        }
        // recover returns the notes to show, in order; an empty vector means it had nothing to
        // say.
        EXPECT_EQ(recover(tmp / "apps/vesk"), c.notes);
        // The installed bundle and the user's file survive every case.
        EXPECT_EQ(read_file(tmp / "apps/vesk/share/data.txt"), "own share/data.txt");
        EXPECT_EQ(read_file(tmp / "apps/vesk/share/notes.txt"), "mine");
        EXPECT_EQ(read_file(tmp / "apps/other"), "theirs");
        std::vector<std::string> stages;
        for (const auto& e : fs::directory_iterator(tmp / "apps")) {
            // Every entry in apps starting with ".vesk-" is counted as left behind.
            if (e.path().filename().string().starts_with(".vesk-")) {
                stages.push_back(e.path().filename());
            }
        }
        // Only with the lock held does exactly one such entry remain; otherwise all are gone.
        EXPECT_EQ(stages.size(), c.held ? 1u : 0u) << ::testing::PrintToString(stages);
    }
}

// What earlier releases left, and staging folders whose bundle may hold the user's files: left
// as they are and named, whatever else is done.
TEST(Recover, WhatItCannotTellIsKeptAndNamed) {
    const struct {
        const char* what;
        std::string stage;
        std::function<void(const TempDir&, const fs::path&)> leave;
        std::string note;  // {stage} is the staging folder
    } cases[] = {
        {"an earlier release's update, between its two moves", "apps/.vesk-update-Ab12Cd",
         [](const TempDir& t, const fs::path& stage) {
             fs::create_directories(stage);
             // The installed bundle is moved into that stage, so apps/vesk no longer exists when
             // recover runs.
             fs::rename(t / "apps/vesk", stage / "previous");
         },
         "An update of an earlier version that was cut off left {stage}, which does not say "
         "which app it belongs to; it was left as it is."},
        {"an earlier release's install", "apps/.vesk-install-abcd1234",
         [](const TempDir& t, const fs::path& stage) {
             // tmp.write takes a path relative to the temp folder, so the stage's absolute path is
             // made relative.
             t.write(fs::relative(stage, t.path()) / "bundle/bin/vesk", "new");
         },
         "An install of an earlier version that was cut off left {stage}, which does not say "
         "which app it belongs to; it was left as it is."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_bundle(tmp, "apps/vesk", {"bin/vesk", "share/data.txt"});
        tmp.write("apps/vesk/share/notes.txt", "mine");
        c.leave(tmp, tmp / c.stage);
        // The listing before recover, which must equal the one after.
        const auto before = listing(tmp / "apps");
        std::string note = c.note;
        // "{stage}" is 7 characters, replaced by the stage's full path to form the expected note.
        note.replace(note.find("{stage}"), 7, (tmp / c.stage).string());
        EXPECT_EQ(recover(tmp / "apps/vesk"), std::vector<std::string>{note});
        // Nothing in apps was moved, made or deleted.
        EXPECT_EQ(listing(tmp / "apps"), before);
    }
}

TEST(Recover, AStagedBundleWithoutAReadableNoteGoesOnlyWhenNothingInItIsTheUsers) {
    // After the exchange the staged bundle is the previous one, with the user's files; without
    // the note of which folder is which, that cannot be told from the new one.
    const struct {
        const char* what;
        // Makes fresh-id in the stage missing, damaged or unreadable.
        std::function<void(const TempDir&)> fresh_id;
        // Whether the staged bundle holds files not listed in its marker.
        bool users_files;
        const char* note;  // when it goes
    } cases[] = {
        {"note lost", [](const TempDir&) {}, true, nullptr},
        {"note damaged",
         [](const TempDir& t) { t.write(std::string(kStage) + "/fresh-id", "12 x"); }, true,
         nullptr},
        {"note unreadable",
         [](const TempDir& t) { fs::create_directories(t / kStage / "fresh-id"); }, true, nullptr},
        {"note lost, only the bundle's own files", [](const TempDir&) {}, false,
         "An update that was cut off was undone; the app from before it is in place."},
        {"note damaged, only the bundle's own files",
         [](const TempDir& t) { t.write(std::string(kStage) + "/fresh-id", "garbage"); }, false,
         "An update that was cut off was cleared up."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_bundle(tmp, "apps/vesk", {"bin/vesk", "share/data.txt"});
        const std::string staged = std::string(kStage) + "/bundle";
        // The staged bundle lists the same files as the installed one, so only the added files of
        // the user's set it apart.
        write_bundle(tmp, staged, {"bin/vesk", "share/data.txt"});
        if (c.users_files) {
            tmp.write(staged + "/share/notes.txt", "mine");
            // A file the marker does not list counts as the user's, as notes.txt does.
            tmp.write(staged + "/.vesk-install", "record");
        }
        // The fresh-id note is damaged or made unreadable after the bundle is staged.
        c.fresh_id(tmp);
        const auto notes = recover(tmp / "apps/vesk");
        if (c.users_files) {
            // A staged bundle with the user's files and no readable note is left as it is, named
            // in a single note.
            EXPECT_EQ(notes, std::vector<std::string>{
                                 "An update that was cut off left " + (tmp / staged).string() +
                                 ", which holds files that are not the app's own; it was left "
                                 "as it is."});
            EXPECT_EQ(read_file(tmp / staged / "share/notes.txt"), "mine");
            EXPECT_EQ(read_file(tmp / staged / "share/data.txt"), "own share/data.txt");
            EXPECT_EQ(read_file(tmp / staged / ".vesk-install"), "record");
        } else {
            // With only the bundle's own files it goes, and the note differs: a lost note is taken
            // as undone, a damaged one as cleared up.
            EXPECT_EQ(notes, std::vector<std::string>{c.note});
            EXPECT_FALSE(fs::exists(tmp / kStage));
        }
        // The installed bundle is untouched whatever happened to the stage.
        EXPECT_EQ(read_file(tmp / "apps/vesk/share/data.txt"), "own share/data.txt");
    }
}

TEST(Recover, AStagingFolderIsOnlyItsOwnBundles) {
    // An update of `vesk` cut off after the exchange, beside the bundle `vesk-other`, which
    // lacks one of its files.
    TempDir tmp;
    write_bundle(tmp, "apps/vesk", {"bin/vesk"});
    write_bundle(tmp, "apps/vesk-other", {"bin/vesk", "share/data.txt"});
    // vesk-other lacks one of its listed files, so it is not an intact bundle either.
    fs::remove(tmp / "apps/vesk-other/share/data.txt");
    tmp.write("apps/vesk-other/share/notes.txt", "theirs");
    const std::string stage = kStage;
    write_bundle(tmp, stage + "/bundle", {"bin/vesk"});
    tmp.write(stage + "/bundle/share/notes.txt", "mine");
    {
        const UniqueFd apps(::open((tmp / "apps").c_str(), O_RDONLY | O_DIRECTORY));
        const UniqueFd fresh(::open((tmp / "apps/vesk").c_str(), O_RDONLY | O_DIRECTORY));
        const UniqueFd staged(::open((tmp / stage).c_str(), O_RDONLY | O_DIRECTORY));
        // folder_id of the installed vesk is written as the stage's fresh-id, marking vesk as the
        // fresh side of a finished exchange.
        const auto id = folder_id(apps.get(), "vesk");
        ASSERT_TRUE(id && write_fresh_id(staged.get(), *id));
    }
    const auto before = listing(tmp / "apps");
    // Recovering vesk-other must neither touch nor name the stage belonging to vesk.
    EXPECT_EQ(recover(tmp / "apps/vesk-other"), std::vector<std::string>{});
    EXPECT_EQ(listing(tmp / "apps"), before);

    // For vesk the exchange is recorded as done, so recover finishes it: the user's notes.txt
    // moves into vesk and the stage goes.
    EXPECT_EQ(recover(tmp / "apps/vesk"),
              std::vector<std::string>{"An update that was cut off was finished."});
    EXPECT_EQ(read_file(tmp / "apps/vesk/share/notes.txt"), "mine");
    EXPECT_FALSE(fs::exists(tmp / stage));
    EXPECT_EQ(read_file(tmp / "apps/vesk-other/share/notes.txt"), "theirs");
}

TEST(Recover, WhatAnotherUsersCommandLeftIsNamedWithTheCommandThatFinishesIt) {
    // Skipped unless running as root, since it must leave folders only root may change.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave what root's install leaves";
    // A `sudo make install` killed after its exchange, in a folder only root may change.
    TempDir tmp;
    // Mode 0755 on the temp folder: others may read and enter it but not write.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    write_bundle(tmp, "apps/vesk", {"bin/vesk"});
    const std::string stage = "apps/.vesk-install-0a1b2c.vesk";
    write_bundle(tmp, stage + "/bundle", {"bin/vesk"});
    const auto before = listing(tmp / "apps");
    // A user's start: it may not change root's folder, and says what finishes what is there.
    const auto skipped = vesk::testing::run_unprivileged([&] {
        EXPECT_EQ(recover(tmp / "apps/vesk"),
                  std::vector<std::string>{
                      "An install run by root was cut off and left " + (tmp / stage).string() +
                      "; sudo make install or sudo make uninstall (PREFIX=" + tmp.path().string() +
                      ") finishes it."});
    });
    // Skipped when no unprivileged run was possible.
    if (skipped) GTEST_SKIP() << *skipped;
    // The unprivileged recover changed nothing in root's folder.
    EXPECT_EQ(listing(tmp / "apps"), before);
}

TEST(Recover, WhereTheFileSystemRefusesLocksAStagingFolderIsLeftAndNamed) {
    TempDir tmp;
    write_bundle(tmp, "apps/vesk", {"bin/vesk"});
    write_bundle(tmp, std::string(kStage) + "/bundle", {"bin/vesk"});
    // Every lock attempt is refused, so recover cannot tell whether the update is running.
    set_lock_refusal_for_tests(LockRefusal::All);
    const auto notes = recover(tmp / "apps/vesk");
    // Reset before the assertions so a failure cannot leave the refusal set.
    set_lock_refusal_for_tests(LockRefusal::None);
    EXPECT_EQ(notes, std::vector<std::string>{
                         "An update left " + (tmp / kStage).string() +
                         ", which was left as it is: the file system there refuses file locks "
                         "(No locks available), so whether it is still running cannot be told."});
    // The staged bundle is left in place.
    EXPECT_TRUE(fs::exists(tmp / kStage / "bundle/bin/vesk"));
    // As NFS does for a descriptor not open for writing: the lock is taken all the same.
    set_lock_refusal_for_tests(LockRefusal::ReadOnly);
    EXPECT_EQ(recover(tmp / "apps/vesk"),
              std::vector<std::string>{
                  "An update that was cut off was undone; the app from before it is in place."});
    set_lock_refusal_for_tests(LockRefusal::None);
    // Recover went ahead, so the stage is gone.
    EXPECT_FALSE(fs::exists(tmp / kStage));
}

// Commands taking and letting go of one place's lock as fast as they can: each finds it held by
// another or holds it alone, never an error, and nothing of it stays once all have let go.
// On NFS, flock is emulated with POSIX locks, which belong to the process: a second open of the
// lock's file in it would take the lock again and its close drop it. A second taker in the same
// process finds the place busy, and when it ends the first still holds the lock.
TEST(PlaceLock, ASecondTakerInTheSameProcessFindsItBusyAndLeavesTheFirstHoldingIt) {
    TempDir tmp;
    fs::create_directories(tmp / "apps");
    const UniqueFd apps(::open((tmp / "apps").c_str(), O_RDONLY | O_DIRECTORY));
    // lock_file_name gives the lock file's name within the place's parent folder.
    const fs::path file = tmp / "apps" / lock_file_name("vesk");
    // Makes the lock use POSIX record locks, as flock does on NFS.
    set_posix_locks_for_tests(true);
    {
        const PlaceLock first = PlaceLock::take(apps.get(), "vesk");
        ASSERT_TRUE(first.held());
        {
            // A second taker in the same process sees Busy instead of taking the process's lock
            // again.
            const PlaceLock second = PlaceLock::take(apps.get(), "vesk");
            EXPECT_EQ(second.state(), PlaceLock::State::Busy);
        }
        // The second taker's end must not remove the lock file while the first still holds it.
        ASSERT_TRUE(fs::exists(file));
        // Another process finds it held.
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd = ::open(file.c_str(), O_RDWR);
            // A write lock starting at SEEK_SET with l_start and l_len zero covers the whole file.
            struct flock whole {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            ::_exit(fd >= 0 && ::fcntl(fd, F_SETLK, &whole) != 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child must have exited normally with 0, so the lock was really held.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Let go, it is taken again.
    EXPECT_TRUE(PlaceLock::take(apps.get(), "vesk").held());
    set_posix_locks_for_tests(false);
    // With every holder gone, the lock file is removed.
    EXPECT_FALSE(fs::exists(file));
}

TEST(PlaceLock, TakenAndLetGoByManyAtOnceIsHeldByOneAndOnlyEverBusyForTheOthers) {
    TempDir tmp;
    fs::create_directories(tmp / "apps");
    const UniqueFd apps(::open((tmp / "apps").c_str(), O_RDONLY | O_DIRECTORY));
    // holding counts threads holding the lock at once; overlaps counts each moment a second held
    // it too.
    std::atomic<int> holding{0};
    std::atomic<int> held{0};
    std::atomic<int> overlaps{0};
    // One error list per thread, so no two threads push to the same vector.
    std::vector<std::string> errors[4];
    std::vector<std::thread> takers;
    // Four threads, each taking and letting go of the lock 2000 times.
    for (auto& found : errors) {
        takers.emplace_back([&] {
            for (int round = 0; round < 2000; ++round) {
                PlaceLock lock = PlaceLock::take(apps.get(), "vesk");
                // A Refused state is recorded with its errno text; any entry fails the test.
                if (lock.state() == PlaceLock::State::Refused) {
                    found.push_back(std::strerror(lock.error()));
                    continue;
                }
                // Busy rounds are skipped; only a held lock counts.
                if (!lock.held()) continue;
                ++held;
                if (++holding > 1) ++overlaps;
                // Yielding while holding gives other threads a chance to take the lock during the
                // hold.
                std::this_thread::yield();
                // Decremented before the lock goes out of scope at the end of the round.
                --holding;
            }
        });
    }
    for (auto& t : takers) t.join();
    for (const auto& found : errors) EXPECT_EQ(found, std::vector<std::string>{});
    // No two threads ever held the lock at once.
    EXPECT_EQ(overlaps.load(), 0);
    // At least one round held the lock, so the test did not pass by every take being busy.
    EXPECT_GT(held.load(), 0);
    // Nothing of the lock is left once all threads have let go.
    EXPECT_FALSE(fs::exists(tmp / "apps" / lock_file_name("vesk")));
}

TEST(Sync, AFolderThatCannotBeListedFailsTheSyncBeforeTheExchange) {
#ifndef VESK_FAILING_FS
    // VESK_FAILING_FS names the FUSE file system program; without it the test cannot mount
    // anything.
    GTEST_SKIP() << "built without FUSE";
#else
    // A share mounted inside the new bundle, whose folder "cut" opens but cannot be listed.
    Staged s;
    // The mount point sits inside the new bundle, so syncing the bundle reaches the failing
    // folder.
    const fs::path mount = s.stage_path / "bundle/share/mounted";
    fs::create_directory(mount);
    const vesk::testing::FuseMount volume({VESK_FAILING_FS, mount.string()}, mount);
    // Skipped where FUSE is unavailable, instead of failing.
    if (!volume.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here";
    const UniqueFd cut(::open((mount / "cut").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(cut.get(), 0);
    // Syncing the folder that cannot be listed must fail with EIO.
    const auto synced = sync_tree_at(cut.get());
    ASSERT_FALSE(synced.ok());
    EXPECT_EQ(synced.error().display(), Error::from_errno(EIO).display());

    // The sync failure surfaces through replace_at before the exchange.
    const auto replaced = replace_at(s.apps.get(), "vesk", s.stage.get(), s.stage_path);
    ASSERT_FALSE(replaced.ok());
    EXPECT_EQ(replaced.error().display(),
              "Failed to move the new app into place: " + Error::from_errno(EIO).display());
    // The installed bundle is untouched.
    EXPECT_EQ(read_file(s.tmp / "apps/vesk/bin/vesk"), "own bin/vesk");
    EXPECT_EQ(read_file(s.tmp / "apps/vesk/share/notes.txt"), "mine");
    // No fresh-id was written, so the failure came before the exchange was recorded.
    EXPECT_FALSE(fs::exists(s.stage_path / "fresh-id"));
#endif
}

}  // namespace
}  // namespace vesk::updater::bundle

namespace vesk::updater::bundle {
namespace {

// Prepends a program name as argv[0] and calls privileged_swap_main with a null-terminated argv
// whose pointers point into args, which lives until the call returns.
int run_helper(std::vector<std::string> args) {
    args.insert(args.begin(), "vesk-update-helper");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // argc counts the program name but not the terminating null.
    return privileged_swap_main(static_cast<int>(args.size()), argv.data(), "");
}

// privileged_swap_main returns 2 on every argument list below and changes none of the files.
TEST(PrivilegedHelper, RefusesAnythingButABundleAnArchiveAndASignature) {
    TempDir tmp;
    write_bundle(tmp, "apps/Vesk", {"bin/vesk"});
    tmp.write("apps/Vesk/bin/vesk", "old");
    tmp.write("stage/update.tar.gz", "archive");
    // A folder with no marker and no program.
    tmp.write("stage/empty/readme", "");
    write_bundle(tmp, "open/Vesk", {"bin/vesk"});
    // What `make install PREFIX=~/.local` of the old layout left: not a folder of the program's.
    tmp.write("home/.local/bin/vesk", "old");
    tmp.write("home/.local/share/other-app/data", "theirs");
    // fs::perms::all sets mode 0777, making open/Vesk's parent writable by others.
    fs::permissions(tmp / "open", fs::perms::all);
    const std::string installed = (tmp / "apps/Vesk").string();
    const std::string archive = (tmp / "stage/update.tar.gz").string();
    // Wrong argument counts, system or relative paths, a path with "..", unmarked folders or
    // prefixes, a relative archive, an empty signature and a folder others may write.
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
        {(tmp / "home/.local").string(), archive, "c2ln"},
        {(tmp / "home").string(), archive, "c2ln"},
        {installed, "stage/update.tar.gz", "c2ln"},
        {installed, archive, ""},
        // A folder that others may write could have its contents swapped during the install.
        {(tmp / "open/Vesk").string(), archive, "c2ln"},
    };
    for (const auto& args : refused) {
        // 2 is the refusal status for each.
        EXPECT_EQ(run_helper(args), 2) << ::testing::PrintToString(args);
        // Neither the installed bundle nor the user's prefix is changed by any refused call.
        EXPECT_EQ(read_file(tmp / "apps/Vesk/bin/vesk"), "old");
        EXPECT_EQ(read_file(tmp / "home/.local/share/other-app/data"), "theirs");
        EXPECT_EQ(read_file(tmp / "home/.local/bin/vesk"), "old");
    }
}

}  // namespace
}  // namespace vesk::updater::bundle
