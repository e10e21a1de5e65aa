// `make uninstall` (the build's bundle tool) against bundles and records that point elsewhere:
// it deletes what the install made and nothing else.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "support/core/bundle.hpp"
#include "support/core/bundle_desktop.hpp"
#include "tests/common/unprivileged.hpp"
#include "tests/support/integration/release_fixture.hpp"

namespace vesk::updater::bundle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vesk::testing::read_file;
using vesk::testing::TempDir;

// What an install into `prefix` leaves, made by hand: the bundle with its marker, the link, the
// desktop entry and an icon in the user's data folder, and the record naming them.
struct Installed {
    fs::path prefix, bundle, data, link, entry, icon;

    Installed(const TempDir& tmp, const std::string& prefix_rel) {
        prefix = tmp / prefix_rel;
        bundle = prefix / "lib/vesk";
        data = tmp / "home/.local/share";
        link = prefix / "bin/vesk";
        entry = data / "applications/vesk.desktop";
        icon = data / "icons/hicolor/48x48/apps/vesk.png";
        const std::vector<std::string> own = {"bin/vesk", "share/applications/vesk.desktop",
                                              "share/icons/hicolor/48x48/apps/vesk.png"};
        std::string marker = std::string(kMarkerHeader) + "\n";
        for (const auto& rel : own) {
            fs::create_directories((bundle / rel).parent_path());
            std::ofstream(bundle / rel) << "own " << rel;
            marker += rel + "\n";
        }
        std::ofstream(bundle / std::string(kMarkerName)) << marker;
        fs::create_directories(link.parent_path());
        fs::create_symlink("../lib/vesk/bin/vesk", link);
        fs::create_directories(entry.parent_path());
        std::ofstream(entry) << "[Desktop Entry]\nExec=" << (bundle / "bin/vesk").string()
                             << "\nX-Vesk-Bundle=" << bundle.string() << "\n";
        fs::create_directories(icon.parent_path());
        std::ofstream(icon) << "own share/icons/hicolor/48x48/apps/vesk.png";
        write_record({link.string(), entry.string(), icon.string()});
    }

    void write_record(const std::vector<std::string>& files) const {
        std::ofstream(bundle / ".vesk-install") << json{
            {"prefix", prefix.string()},
            {"bundle", bundle.string()},
            {"data", data.string()},
            {"files", files},
            {"folders", json::array()}}.dump();
    }

    // Runs the uninstall in `cwd`; returns its exit code, and what it said in `said`.
    int uninstall(const fs::path& cwd, std::string* said = nullptr,
                  const vesk::testing::Env& env = {}) const {
        int status = 0;
        const std::string output = vesk::testing::run(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1",
             fs::path(VESK_BUILD_DIR) / "support/vesk-bundle-tool", "uninstall", prefix.string()},
            env, &status, cwd);
        if (said) *said = output;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST(Uninstall, RemovesWhatTheInstallMadeAndNothingElse) {
    TempDir tmp;
    const Installed installed(tmp, "prefix");
    tmp.write("home/.local/share/applications/other.desktop", "theirs");
    tmp.write("prefix/lib/vesk/share/notes.txt", "mine");
    ASSERT_EQ(installed.uninstall(tmp.path()), 0);
    for (const auto& gone : {installed.link, installed.entry, installed.icon,
                             installed.bundle / "bin/vesk", installed.bundle / ".vesk-install"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
    }
    EXPECT_EQ(read_file(tmp / "home/.local/share/applications/other.desktop"), "theirs");
    // The user's file moved aside, so that the bundle's place is free for the next install.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.bundle)));
    EXPECT_EQ(read_file(installed.prefix / "lib/vesk.kept/share/notes.txt"), "mine");
}

TEST(Uninstall, WithoutTheRightsToDeleteItFailsAndSaysWhatIsLeftAndWhy) {
    // An install of root's, its link already gone, uninstalled by a user who may not change it.
    TempDir tmp;
    const Installed installed(tmp, "prefix");
    fs::remove(installed.link);
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    const auto before = vesk::testing::snapshot_owned(tmp.path());
    const auto skipped = vesk::testing::run_unprivileged([&] {
        std::string said;
        EXPECT_EQ(installed.uninstall("/", &said), 1) << said;
        EXPECT_EQ(said.find("removed Vesk"), std::string::npos) << said;
        // Without the rights to take its turn in the folder, it changes nothing, and gives the
        // command of the one who has them.
        EXPECT_EQ(said.find("uninstall: " + installed.prefix.string() + " belongs to root, and " +
                            (installed.prefix / "lib").string()),
                  0u)
            << said;
        EXPECT_NE(said.find(" may be changed by root alone; run sudo make uninstall PREFIX=" +
                            installed.prefix.string() + "; nothing was removed\n"),
                  std::string::npos)
            << said;
    });
    if (skipped) GTEST_SKIP() << *skipped;
    EXPECT_EQ(vesk::testing::snapshot_owned(tmp.path()), before);
}

TEST(Uninstall, DeletesNothingOutsideWhatTheInstallMade) {
    // Each case changes an install so that a path the uninstall reads leads to `victim`s.
    const struct {
        const char* what;
        std::function<std::vector<fs::path>(const TempDir&, const Installed&)> change;
    } cases[] = {
        {"a folder inside the bundle that links elsewhere",
         [](const TempDir& t, const Installed& i) {
             fs::remove_all(i.bundle / "share");
             t.write("elsewhere/applications/vesk.desktop", "theirs");
             t.write("elsewhere/icons/hicolor/48x48/apps/vesk.png", "theirs");
             fs::create_directory_symlink(t / "elsewhere", i.bundle / "share");
             return std::vector<fs::path>{t / "elsewhere/applications/vesk.desktop",
                                          t / "elsewhere/icons/hicolor/48x48/apps/vesk.png"};
         }},
        {"the bundle copied to a second prefix and uninstalled there",
         [](const TempDir& t, const Installed& i) {
             fs::create_directories(t / "second/lib");
             EXPECT_EQ(vesk::testing::run_tool(
                           {"cp", "-a", i.bundle.string(), (t / "second/lib/vesk").string()}),
                       0);
             fs::create_directories(t / "second/bin");
             fs::create_symlink("../lib/vesk/bin/vesk", t / "second/bin/vesk");
             return std::vector<fs::path>{i.link, i.entry, i.icon, i.bundle / "bin/vesk"};
         }},
        {"a relative entry in the record",
         [](const TempDir& t, const Installed& i) {
             t.write("victim.txt", "theirs");
             i.write_record({"victim.txt", i.entry.string()});
             return std::vector<fs::path>{t / "victim.txt"};
         }},
        {"an entry outside the data folder",
         [](const TempDir& t, const Installed& i) {
             t.write("outside/victim.txt", "theirs");
             i.write_record({(t / "outside/victim.txt").string()});
             return std::vector<fs::path>{t / "outside/victim.txt"};
         }},
        {"an entry that climbs out of the data folder",
         [](const TempDir& t, const Installed& i) {
             t.write("victim.txt", "theirs");
             i.write_record({(i.data / "../../../victim.txt").string()});
             return std::vector<fs::path>{t / "victim.txt"};
         }},
        {"an entry reached through a linked folder in the data folder",
         [](const TempDir& t, const Installed& i) {
             fs::remove_all(i.data / "icons");
             t.write("theme/hicolor/48x48/apps/vesk.png", "theirs");
             fs::create_directory_symlink(t / "theme", i.data / "icons");
             return std::vector<fs::path>{t / "theme/hicolor/48x48/apps/vesk.png"};
         }},
        {"a desktop entry of someone else's at the recorded place",
         [](const TempDir&, const Installed& i) {
             std::ofstream(i.entry) << "[Desktop Entry]\nExec=other\n";
             return std::vector<fs::path>{i.entry};
         }},
        {"a desktop entry naming another bundle",
         [](const TempDir& t, const Installed& i) {
             std::ofstream(i.entry)
                 << "[Desktop Entry]\nX-Vesk-Bundle=" << (t / "other/lib/vesk").string() << "\n";
             return std::vector<fs::path>{i.entry};
         }},
        {"a link of someone else's where the record names the program's link",
         [](const TempDir& t, const Installed& i) {
             fs::remove(i.link);
             t.write("tool", "theirs");
             fs::create_symlink(t / "tool", i.link);
             return std::vector<fs::path>{i.link, t / "tool"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const Installed installed(tmp, "prefix");
        const auto victims = c.change(tmp, installed);
        std::map<fs::path, std::string> before;
        for (const auto& v : victims) before[v] = read_file(v);
        const bool second = fs::exists(tmp / "second");
        int code = 0;
        if (second) {
            Installed copy = installed;
            copy.prefix = tmp / "second";
            copy.bundle = copy.prefix / "lib/vesk";
            code = copy.uninstall(tmp.path());
            EXPECT_FALSE(fs::exists(copy.bundle / "bin/vesk"));
        } else {
            code = installed.uninstall(tmp.path());
        }
        EXPECT_EQ(code, 0);
        for (const auto& v : victims) EXPECT_EQ(read_file(v), before[v]) << v;
    }
}

// The program's link is Vesk's when its text is what the record says an install wrote there,
// whatever it leads to now: such a one goes; anything else where it was is left and named, and
// the uninstall does not say it removed Vesk.
TEST(Uninstall, TellsTheProgramsLinkByTheTextTheInstallWrote) {
    const struct {
        const char* what;
        std::optional<std::string> recorded;  // the text the record keeps; none: an older record
        std::string text;                     // what the link holds now
        bool removed;
    } rows[] = {
        {"the recorded text, leading nowhere now", "/moved/lib/vesk/bin/vesk",
         "/moved/lib/vesk/bin/vesk", true},
        {"another text, though it leads to the program", "/moved/lib/vesk/bin/vesk",
         "../lib/vesk/bin/vesk", false},
        {"another tool's link, in a record that keeps no text", std::nullopt, "/bin/true", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir tmp;
        const Installed installed(tmp, "prefix");
        fs::remove(installed.link);
        fs::create_symlink(row.text, installed.link);
        if (row.recorded) {
            const fs::path record = installed.bundle / ".vesk-install";
            auto j = json::parse(read_file(record));
            j["links"] = {{installed.link.string(), {*row.recorded}}};
            std::ofstream(record) << j.dump();
        }
        std::string said;
        EXPECT_EQ(installed.uninstall(tmp.path(), &said), 0) << said;
        EXPECT_FALSE(fs::exists(installed.bundle));
        if (row.removed) {
            EXPECT_EQ(said, "uninstall: removed Vesk from " + installed.prefix.string() + "\n");
            EXPECT_FALSE(fs::exists(fs::symlink_status(installed.link)));
        } else {
            EXPECT_EQ(said, "uninstall: uninstalled Vesk from " + installed.prefix.string() +
                                ", all but " + installed.link.string() +
                                ": it is not the link an install of Vesk wrote there, so it was "
                                "left as it is\n");
            EXPECT_EQ(fs::is_symlink(installed.link) ? fs::read_symlink(installed.link).string()
                                                     : "(gone)",
                      row.text);
        }
    }
}

// Without a record (an install cut off before it wrote one), an entry is Vesk's only when it is
// what an install writes; one carrying the mark that the user changed stays, and is named.
TEST(Uninstall, WithoutARecordLeavesAnEntryTheUserChangedAndNamesIt) {
    TempDir tmp;
    const Installed installed(tmp, "prefix");
    fs::remove(installed.bundle / ".vesk-install");
    std::ofstream(installed.entry, std::ios::app) << "Name=Mine\nX-My-Field=1\n";
    const auto outside = [&] {
        return vesk::testing::snapshot_owned(
            tmp.path(), [](const std::string& rel) { return rel.starts_with("prefix"); });
    };
    const auto before = outside();
    std::string said;
    EXPECT_EQ(installed.uninstall(tmp.path(), &said,
                                  {{"HOME", (tmp / "home").string()},
                                   {"XDG_DATA_HOME", installed.data.string()},
                                   {"XDG_DATA_DIRS", "/usr/share"}}),
              0)
        << said;
    EXPECT_NE(said.find(installed.entry.string() + " was left as it is"), std::string::npos)
        << said;
    EXPECT_EQ(outside(), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.link)));
}

// A record as the release before kept it (digests, but not the way the user reaches each file)
// is still read: Vesk's files go, and an icon the user changed since stays and is named.
TEST(Uninstall, ReadsARecordWrittenBeforeTheWayToEachFileWasKept) {
    TempDir tmp;
    const Installed installed(tmp, "prefix");
    std::ofstream(installed.bundle / ".vesk-install") << json{
        {"prefix", installed.prefix.string()},
        {"bundle", installed.bundle.string()},
        {"data", installed.data.string()},
        {"data_folders", {installed.data.string()}},
        {"files", {installed.link.string(), installed.entry.string(), installed.icon.string()}},
        {"digests",
         {{installed.entry.string(), digest_of(read_file(installed.entry))},
          {installed.icon.string(), digest_of(read_file(installed.icon))}}},
        {"folders", json::array()}}.dump();
    std::ofstream(installed.icon) << "my own picture";
    std::string said;
    EXPECT_EQ(installed.uninstall(tmp.path(), &said), 0) << said;
    EXPECT_NE(said.find("removed Vesk from " + installed.prefix.string()), std::string::npos)
        << said;
    EXPECT_NE(said.find(installed.icon.string() + " was left as it is"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed.link)));
    EXPECT_FALSE(fs::exists(installed.entry));
    EXPECT_EQ(read_file(installed.icon), "my own picture");
}

}  // namespace
}  // namespace vesk::updater::bundle
