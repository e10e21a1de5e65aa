// `make install` and `make uninstall` (the build's bundle tool): the PREFIX values they refuse
// before writing anything and the spellings of one PREFIX they treat as one, two of them started
// together, and root refusing a prefix that another user may write.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/unique_fd.hpp"
#include "support/core/bundle.hpp"
#include "tests/common/unprivileged.hpp"
#include "tests/support/integration/release_fixture.hpp"

namespace vesk::updater::bundle {
namespace {

namespace fs = std::filesystem;
using vesk::testing::AclEntry;
using vesk::testing::Env;
using vesk::testing::grant_write;
using vesk::testing::read_file;
using vesk::testing::set_acl;
using vesk::testing::snapshot_owned;
using vesk::testing::TempDir;
using vesk::testing::TempGroup;

// Rounds of each pair of commands started together.
constexpr int kRounds = 20;

std::string tool() {
    return (fs::path(VESK_BUILD_DIR) / "support/vesk-bundle-tool").string();
}

// The bundle's own files, as the real build lays them out, but small: the tests run the tool
// a hundred times.
const std::map<std::string, std::string> kBundleFiles = {
    {"bin/vesk", "#!/bin/sh\necho \"vesk $*\"\n"},
    {"share/applications/vesk.desktop",
     "[Desktop Entry]\nType=Application\nName=Vesk\nExec=vesk %F\nIcon=vesk\n"},
    {"share/icons/hicolor/48x48/apps/vesk.png", "png"},
    {"share/icons/hicolor/scalable/apps/vesk.svg", "<svg/>"},
};

// A build folder as make install reads it: a cmake_install.cmake that installs that bundle.
struct Build {
    TempDir dir;
    fs::path path = dir / "build";

    Build() {
        const fs::path bundle = dir / "bundle";
        std::string marker = std::string(kMarkerHeader) + "\n";
        for (const auto& [rel, content] : kBundleFiles) {
            dir.write(fs::path("bundle") / rel, content);
            marker += rel + "\n";
        }
        fs::permissions(bundle / "bin/vesk",
                        fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add);
        dir.write(fs::path("bundle") / std::string(kMarkerName), marker);
        dir.write("build/cmake_install.cmake",
                  "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}\" TYPE DIRECTORY "
                  "USE_SOURCE_PERMISSIONS FILES \"" +
                      bundle.string() + "/\")\n");
        // Other users install from it too.
        fs::permissions(dir.path(),
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::add);
    }
};

struct Ran {
    std::string ended;  // "exit N" or the signal
    std::string said;   // standard output and error
};

// The tool through a shell that sends its standard error into its output.
std::vector<std::string> run_argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Ran run_in(const std::vector<std::string>& args, const Env& env, const fs::path& cwd) {
    int status = 0;
    Ran ran;
    ran.said = vesk::testing::run(run_argv(args), env, &status, cwd);
    ran.ended = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                  : std::string("SIG") + sigabbrev_np(WTERMSIG(status));
    return ran;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A temporary home for every run: HOME and the desktop's data folder in it, and an empty folder
// to run in, where a PREFIX taken as relative would land.
struct Home {
    TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    fs::path home = root / "home";
    fs::path data = home / ".local/share";
    fs::path cwd = root / "cwd";
    Env env{
        {"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}, {"XDG_DATA_DIRS", "/usr/share"}};

    Home() {
        fs::create_directories(home);
        fs::create_directories(cwd);
    }

    Ran install(const Build& build, const std::string& prefix) const {
        return run_in({tool(), "install", build.path.string(), prefix}, env, cwd);
    }
    Ran uninstall(const std::string& prefix) const {
        return run_in({tool(), "uninstall", prefix}, env, cwd);
    }
    std::map<std::string, std::string> state() const { return snapshot_owned(root); }
    // Another user may reach the folders inside (but not write there).
    void let_others_in() const {
        fs::permissions(root,
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::add);
    }
};

// What an install into `prefix` makes, and whether all of it, or none of it, is there.
struct Made {
    fs::path prefix, bundle, link, entry;
    std::vector<fs::path> icons;

    Made(const fs::path& prefix_path, const fs::path& data)
        : prefix(prefix_path),
          bundle(prefix / "lib/vesk"),
          link(prefix / "bin/vesk"),
          entry(data / "applications/vesk.desktop") {
        for (const auto& [rel, content] : kBundleFiles) {
            if (rel.starts_with("share/icons/")) {
                icons.push_back(data / "icons" / rel.substr(std::string("share/icons/").size()));
            }
        }
    }

    // Empty when the whole install is there, else what is missing.
    std::string missing() const {
        std::string out;
        for (const auto& [rel, content] : kBundleFiles) {
            if (!fs::exists(fs::symlink_status(bundle / rel))) out += " " + rel;
        }
        for (const char* own : {".vesk-bundle", ".vesk-install"}) {
            if (!fs::is_regular_file(fs::symlink_status(bundle / own)))
                out += std::string(" ") + own;
        }
        if (!fs::is_symlink(link) || fs::weakly_canonical(link) != bundle / "bin/vesk") {
            out += " the link";
        }
        if (!fs::is_regular_file(entry) ||
            !contains(read_file(entry), "\nX-Vesk-Bundle=" + bundle.string() + "\n")) {
            out += " the desktop entry";
        }
        for (const auto& icon : icons) {
            if (!fs::is_regular_file(icon)) out += " " + icon.string();
        }
        return out;
    }

    // Empty when nothing of the install is there, else what is left.
    std::string left() const {
        std::string out;
        for (const auto& path : std::vector<fs::path>{bundle, link, entry}) {
            if (fs::exists(fs::symlink_status(path))) out += " " + path.string();
        }
        for (const auto& icon : icons) {
            if (fs::exists(fs::symlink_status(icon))) out += " " + icon.string();
        }
        return out;
    }

    // Staging folders and the lock beside the bundle.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        if (!fs::is_directory(prefix / "lib")) return found;
        for (const auto& e : fs::directory_iterator(prefix / "lib")) {
            if (e.path().filename().string().starts_with(".vesk")) {
                found.push_back(e.path().filename());
            }
        }
        return found;
    }
};

class InstallRules : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { build_ = new Build(); }
    static void TearDownTestSuite() {
        delete build_;
        build_ = nullptr;
    }
    static const Build& build() { return *build_; }

    // Given only where a row says so.
    vesk::testing::EnvGuard no_destdir_{"DESTDIR", std::nullopt};

  private:
    static Build* build_;
};
Build* InstallRules::build_ = nullptr;

// ---- PREFIX ----------------------------------------------------------------------------------

TEST_F(InstallRules, PrefixValuesThatCannotBeInstalledAreRefusedBeforeAnythingIsWritten) {
    Home h;
    // A live install where a PREFIX of ~/.local would lead once expanded, and which an uninstall
    // given a DESTDIR must leave alone.
    const fs::path live = h.home / ".local";
    const Ran first = h.install(build(), live.string());
    ASSERT_EQ(first.ended, "exit 0") << first.said;
    ASSERT_EQ(Made(live, h.data).missing(), "");
    // A link to a folder whose real path holds what cannot be carried.
    fs::create_directories(h.root / "50%");
    fs::create_directory_symlink(h.root / "50%", h.root / "percent-link");

    const std::string at = h.root.string();
    const struct {
        const char* what;
        std::string prefix;
        std::string said;
        std::optional<std::string> destdir_arg = std::nullopt, destdir_env = std::nullopt;
    } rows[] = {
        {"relative", "rel/prefix", "PREFIX rel/prefix is not an absolute path"},
        {"a dot", ".", "PREFIX . is not an absolute path"},
        {"empty", "", "PREFIX is empty"},
        {"~/.local unexpanded", "~/.local", "PREFIX ~/.local starts with ~"},
        {"~ alone", "~", "PREFIX ~ starts with ~"},
        {"a %", at + "/50%/prefix",
         "PREFIX " + at + "/50%/prefix holds '%', which a desktop entry or cmake cannot carry"},
        {"a % once the link is resolved", at + "/percent-link/prefix",
         "PREFIX " + at + "/percent-link/prefix leads to " + at +
             "/50%/prefix, which holds '%' that a desktop entry or cmake cannot carry"},
        {"a backslash", at + "/a\\b", "holds '\\', which a desktop entry or cmake cannot carry"},
        {"a ;", at + "/a;b", "holds ';', which a desktop entry or cmake cannot carry"},
        {"a newline", at + "/a\nb",
         "holds the control character 0x0a, which a desktop entry or cmake cannot carry"},
        {"DESTDIR as an argument", live.string(), "DESTDIR (" + at + "/stage) is not supported",
         at + "/stage", std::nullopt},
        {"DESTDIR in the environment", live.string(), "DESTDIR (" + at + "/stage) is not supported",
         std::nullopt, at + "/stage"},
    };
    for (const auto& row : rows) {
        for (const std::string command : {"install", "uninstall"}) {
            SCOPED_TRACE(command + " with PREFIX " + row.what);
            const auto before = h.state();
            std::vector<std::string> argv = {tool(), command};
            if (command == "install") argv.push_back(build().path.string());
            argv.push_back(row.prefix);
            if (row.destdir_arg) argv.push_back(*row.destdir_arg);
            Env env = h.env;
            if (row.destdir_env) env.emplace_back("DESTDIR", *row.destdir_env);
            const Ran ran = run_in(argv, env, h.cwd);
            EXPECT_EQ(ran.ended, "exit 1") << ran.said;
            EXPECT_TRUE(contains(ran.said, command + ": ")) << ran.said;
            EXPECT_TRUE(contains(ran.said, row.said)) << ran.said;
            EXPECT_TRUE(contains(
                ran.said, command == "install" ? "nothing was installed" : "nothing was removed"))
                << ran.said;
            EXPECT_EQ(h.state(), before);
        }
    }

    // One install reached by two spellings: through a link to its folder, or to a folder above
    // it that is still to be made. The program's link goes through PREFIX as it was named.
    const struct {
        const char* what;
        const char* install_via;
        const char* uninstall_via;
        const char* real;
        const char* named;
    } spellings[] = {
        {"installed through the link, removed by the real path", "link/prefix", "real/prefix",
         "real/prefix", "link/prefix"},
        {"installed by the real path, removed through the link", "real/prefix", "link/prefix",
         "real/prefix", "real/prefix"},
        {"made below a linked folder", "link/new/prefix", "real/new/prefix", "real/new/prefix",
         "link/new/prefix"},
        {"made below a linked folder, removed through it", "real/new/prefix", "link/new/prefix",
         "real/new/prefix", "real/new/prefix"},
        {"written with a dot and a trailing slash", "link/./prefix/", "real/prefix/.",
         "real/prefix", "link/prefix"},
    };
    for (const auto& s : spellings) {
        SCOPED_TRACE(s.what);
        Home w;
        w.tmp.write("real/prefix/bin/other-tool", "theirs");
        w.tmp.write("home/.local/share/applications/other.desktop", "theirs");
        fs::create_directory_symlink(w.root / "real", w.root / "link");
        // The desktop's folder through a link too: the record keeps where it really is.
        fs::create_directory_symlink(w.home, w.root / "home-link");
        w.env = {{"HOME", w.home.string()},
                 {"XDG_DATA_HOME", (w.root / "home-link/.local/share").string()},
                 {"XDG_DATA_DIRS", "/usr/share"}};
        const auto before = w.state();
        const fs::path prefix = w.root / s.real;
        const Made made(prefix, w.data);

        const Ran installed = w.install(build(), (w.root / s.install_via).string());
        ASSERT_EQ(installed.ended, "exit 0") << installed.said;
        EXPECT_EQ(made.missing(), "") << installed.said;
        EXPECT_EQ(fs::read_symlink(made.link), w.root / s.named / "lib/vesk/bin/vesk");
        // The desktop starts the program where it really is.
        EXPECT_TRUE(
            contains(read_file(made.entry), "\nExec=" + (made.bundle / "bin/vesk").string() + "\n"))
            << read_file(made.entry);
        const auto record = nlohmann::json::parse(read_file(made.bundle / ".vesk-install"));
        EXPECT_EQ(record.at("prefix"), prefix.string());
        EXPECT_EQ(record.at("bundle"), made.bundle.string());
        EXPECT_EQ(record.at("data"), w.data.string());
        std::vector<std::string> paths;
        for (const char* key : {"files", "folders"}) {
            for (const auto& p : record.at(key)) paths.push_back(p.get<std::string>());
        }
        EXPECT_TRUE(std::find(paths.begin(), paths.end(), made.link.string()) != paths.end());
        EXPECT_TRUE(std::find(paths.begin(), paths.end(), made.entry.string()) != paths.end());
        for (const auto& p : paths) {
            EXPECT_TRUE(p.starts_with(w.root.string() + "/")) << p;
            EXPECT_FALSE(contains(p, "/link/") || contains(p, "/home-link/")) << p;
        }

        const Ran removed = w.uninstall((w.root / s.uninstall_via).string());
        EXPECT_EQ(removed.ended, "exit 0") << removed.said;
        EXPECT_TRUE(contains(removed.said, "uninstall: removed Vesk from " + prefix.string()))
            << removed.said;
        EXPECT_EQ(made.left(), "");
        // Also the folders it made on the way, and nothing of anyone else's.
        EXPECT_EQ(w.state(), before);
    }
}

// ---- two at once -----------------------------------------------------------------------------

TEST_F(InstallRules, TwoCommandsStartedTogetherTakeTurnsOrSayAnotherIsRunning) {
    Home h;
    // Made by the first install and cleared by an uninstall, so that the commands also race over
    // the folders on the way.
    const fs::path prefix = h.root / "prefix";
    const Made made(prefix, h.data);
    const std::string busy = busy_note(made.bundle);
    const std::string not_installed =
        "uninstall: Vesk is not installed in " + prefix.string() + "; nothing was removed\n";
    const auto argv = [&](const std::string& command) {
        return command == "install"
                   ? std::vector<std::string>{tool(), "install", build().path.string(),
                                              prefix.string()}
                   : std::vector<std::string>{tool(), "uninstall", prefix.string()};
    };
    const auto one = [&](const std::string& command) {
        const Ran ran = run_in(argv(command), h.env, h.cwd);
        EXPECT_EQ(ran.ended, "exit 0") << command << ": " << ran.said;
    };

    // The place's lock held here, as by a command still running: each refuses, changing nothing.
    one("install");
    {
        const UniqueFd lib(::open((prefix / "lib").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        auto lock = PlaceLock::take(lib.get(), "vesk");
        ASSERT_TRUE(lock.held());
        const auto before = h.state();
        for (const std::string command : {"install", "uninstall"}) {
            const Ran ran = run_in(argv(command), h.env, h.cwd);
            EXPECT_EQ(ran.ended, "exit 1") << ran.said;
            EXPECT_EQ(ran.said, command + ": " + busy + "\n");
            EXPECT_EQ(h.state(), before) << command;
        }
    }
    EXPECT_EQ(made.missing(), "");
    EXPECT_EQ(made.leftovers(), std::vector<std::string>{});

    const struct {
        std::string first, second;
    } pairs[] = {{"install", "install"},
                 {"install", "uninstall"},
                 {"uninstall", "install"},
                 {"uninstall", "uninstall"}};
    bool installed = true;
    for (const auto& pair : pairs) {
        for (int round = 0; round < kRounds; ++round) {
            // Two uninstalls from nothing would only both say so.
            const bool from =
                round % 2 == 0 || (pair.first == "uninstall" && pair.second == "uninstall");
            SCOPED_TRACE(pair.first + " and " + pair.second + ", round " + std::to_string(round) +
                         (from ? ", installed" : ", not installed"));
            if (installed != from) one(from ? "install" : "uninstall");
            installed = from;

            const auto a = vesk::testing::spawn(run_argv(argv(pair.first)), h.env, h.cwd);
            // Started a little apart, so that each meets the other at another step.
            std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 5)));
            const auto b = vesk::testing::spawn(run_argv(argv(pair.second)), h.env, h.cwd);
            int status_a = 0, status_b = 0;
            const std::string said_a = vesk::testing::finish(a, &status_a);
            const std::string said_b = vesk::testing::finish(b, &status_b);

            bool did_install = false, did_uninstall = false, any = false;
            for (const auto& [command, status, said] :
                 {std::tuple{pair.first, status_a, said_a},
                  std::tuple{pair.second, status_b, said_b}}) {
                const bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
                any = any || done;
                (command == "install" ? did_install : did_uninstall) |= done;
                if (done) continue;
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1)
                    << command << " ended with wait status " << status << ": " << said;
                // Refused because the other held the lock, or, for an uninstall that came
                // second, because the other had already removed it.
                EXPECT_TRUE(said == command + ": " + busy + "\n" ||
                            (said == not_installed && (!from || pair.first == pair.second)))
                    << command << ": " << said;
            }
            // Only an uninstall that found nothing lets the other find it busy and do nothing.
            EXPECT_TRUE(any || (!from && pair.first != pair.second)) << said_a << said_b;
            // The last one that did its work decides; either way nothing is left half done.
            installed = did_install && did_uninstall ? made.left() != ""
                                                     : did_install || (!did_uninstall && from);
            if (installed) {
                EXPECT_EQ(made.missing(), "") << said_a << said_b;
            } else {
                EXPECT_EQ(made.left(), "") << said_a << said_b;
            }
            EXPECT_EQ(made.leftovers(), std::vector<std::string>{}) << said_a << said_b;
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// ---- a prefix another user may write ---------------------------------------------------------

TEST_F(InstallRules, AsRootAPrefixAnotherUserMayWriteIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root's commands are refused such a prefix";
    const passwd* pw = ::getpwnam("nobody");
    const uid_t nobody = pw ? pw->pw_uid : 65534;
    const gid_t nobodys_group = pw ? pw->pw_gid : 65534;
    // Groups of no one, of root alone, and one that nobody is named in.
    const TempGroup empty, roots({"root"}), with_nobody({"nobody"});
    ASSERT_TRUE(empty.made() && roots.made() && with_nobody.made());
    const group* gr = ::getgrgid(nobodys_group);
    const std::string nobodys_group_name = gr ? gr->gr_name : std::to_string(nobodys_group);

    // What the command says of a folder of root's that another user may write, and why.
    const auto untrusted = [](const fs::path& folder, const std::string& why,
                              const std::string& command) {
        struct stat st {};
        ::lstat(folder.c_str(), &st);
        std::ostringstream mode;
        mode << std::oct << (st.st_mode & 07777);
        return folder.string() + " may be written by another user than root (it belongs to root, " +
               "mode " + mode.str() + ", and " + why +
               "), who could swap what this command changes for something else; make it "
               "writable by its owner alone (chmod go-w " +
               folder.string() + ")" + (command == "install" ? ", or choose another PREFIX" : "");
    };
    // Root does not work in another user's folders; what it says names the user, and the command
    // to run as them where the prefix is theirs. Nothing of theirs is to be given to root.
    const auto theirs = [](const fs::path& folder, const fs::path& prefix,
                           const std::string& command) {
        const std::string why = folder.string() + " belongs to nobody; root does not " + command +
                                " in another user's folders, where they could swap what it "
                                "changes and could not change what it made";
        if (folder != prefix) {
            return why + (command == "install"
                              ? "; " + prefix.string() + " is not theirs, so choose another PREFIX"
                              : "");
        }
        return why + "; run make " + command + " PREFIX=" + prefix.string() +
               " as nobody (sudo -u nobody make " + command + " PREFIX=" + prefix.string() + ")" +
               (command == "install" ? ", or choose another PREFIX" : "");
    };
    // Both commands refused, each with its whole text.
    const auto refuse_both = [&](const Home& h, const fs::path& prefix,
                                 const std::function<std::string(const std::string&)>& refusal) {
        const auto before = h.state();
        for (const std::string command : {"install", "uninstall"}) {
            SCOPED_TRACE(command);
            const Ran ran = command == "install" ? h.install(build(), prefix.string())
                                                 : h.uninstall(prefix.string());
            EXPECT_EQ(ran.ended, "exit 1") << ran.said;
            EXPECT_EQ(ran.said, command + ": " + refusal(command) + "; nothing was " +
                                    (command == "install" ? "installed" : "removed") + "\n");
            EXPECT_EQ(h.state(), before);
        }
    };

    // The user who may write lib swaps the bundle for one whose record names a file of root's.
    {
        SCOPED_TRACE("a bundle swapped by nobody");
        Home h;
        h.let_others_in();
        const fs::path prefix = h.root / "prefix";
        const Ran first = h.install(build(), prefix.string());
        ASSERT_EQ(first.ended, "exit 0") << first.said;
        const fs::path secret = h.tmp.write("secret", "root's");
        fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path lib = prefix / "lib";
        ASSERT_EQ(::chown(lib.c_str(), nobody, static_cast<gid_t>(-1)), 0);
        const auto skipped = vesk::testing::run_unprivileged([&] {
            ASSERT_EQ(::rename((lib / "vesk").c_str(), (lib / "vesk.old").c_str()), 0);
            fs::create_directory(lib / "vesk");
            std::ofstream(lib / "vesk" / std::string(kMarkerName)) << kMarkerHeader << "\n";
            std::ofstream(lib / "vesk/.vesk-install") << nlohmann::json{
                {"prefix", prefix.string()},
                {"bundle", (lib / "vesk").string()},
                {"data", h.root.string()},
                {"files", {secret.string()}},
                {"folders", nlohmann::json::array()}}.dump();
        });
        if (skipped) GTEST_SKIP() << *skipped;
        refuse_both(h, prefix, [&](const std::string& c) { return theirs(lib, prefix, c); });
        EXPECT_EQ(read_file(secret), "root's");
        EXPECT_EQ(fs::status(secret).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }

    const auto mode = [](mode_t m) {
        return [m](const fs::path& f) { ASSERT_EQ(::chmod(f.c_str(), m), 0); };
    };
    const auto group_and_mode = [](gid_t g, mode_t m) {
        return [g, m](const fs::path& f) {
            ASSERT_EQ(::chown(f.c_str(), static_cast<uid_t>(-1), g), 0);
            ASSERT_EQ(::chmod(f.c_str(), m), 0);
        };
    };
    // An ACL that lets the group `g` write, besides the owner.
    const auto acl_for_group = [](gid_t g) {
        return [g](const fs::path& f) {
            ASSERT_TRUE(set_acl(f, {{AclEntry::kUserObj, 07},
                                    {AclEntry::kGroupObj, 05},
                                    {AclEntry::kGroup, 07, g},
                                    {AclEntry::kMask, 07},
                                    {AclEntry::kOther, 05}}));
        };
    };
    const auto to_nobody = [&](const fs::path& f) {
        ASSERT_EQ(::chown(f.c_str(), nobody, static_cast<gid_t>(-1)), 0);
    };
    // Each row opens one folder of an install of root's to another user, or only seems to.
    enum class Then { Goes, Untrusted, Theirs };
    const struct {
        const char* what;
        const char* folder;
        std::function<void(const fs::path&)> change;
        Then then;
        std::string why = "";  // for Untrusted: what lets another user write
    } rows[] = {
        {"lib owned by nobody", "prefix/lib", to_nobody, Then::Theirs},
        {"lib writable by a group nobody is named in", "prefix/lib",
         group_and_mode(with_nobody.gid(), 0775), Then::Untrusted,
         "its group " + with_nobody.name() + " has other members"},
        {"lib writable by nobody's primary group", "prefix/lib",
         group_and_mode(nobodys_group, 0775), Then::Untrusted,
         "its group " + nobodys_group_name + " has other members"},
        {"lib writable by anyone", "prefix/lib", mode(0777), Then::Untrusted,
         "anyone may write it"},
        {"an ACL that lets nobody write lib", "prefix/lib",
         [&](const fs::path& f) { ASSERT_TRUE(grant_write(f, {nobody})); }, Then::Untrusted,
         "its ACL lets nobody write"},
        {"an ACL that lets a group nobody is in write lib", "prefix/lib",
         acl_for_group(with_nobody.gid()), Then::Untrusted,
         "the ACL's group " + with_nobody.name() + " has other members"},
        {"the prefix owned by nobody", "prefix", to_nobody, Then::Theirs},
        {"the bundle owned by nobody", "prefix/lib/vesk", to_nobody, Then::Theirs},
        {"bin writable by anyone", "prefix/bin", mode(0777), Then::Untrusted,
         "anyone may write it"},
        {"the desktop's data folder writable by anyone", "home/.local/share", mode(0777),
         Then::Untrusted, "anyone may write it"},
        // Every folder the desktop's files go in is checked, not only the data folder.
        {"the icons folder owned by nobody", "home/.local/share/icons", to_nobody, Then::Theirs},
        {"the applications folder owned by nobody", "home/.local/share/applications", to_nobody,
         Then::Theirs},
        {"a theme folder writable by anyone", "home/.local/share/icons/hicolor/48x48", mode(0777),
         Then::Untrusted, "anyone may write it"},
        // Whoever may rename the prefix can put a tree of their own in its place.
        {"the folder holding the prefix owned by nobody", "", to_nobody, Then::Theirs},
        // A group-write bit of a group no one else is in opens the folder to no one, as an
        // emptied staff group leaves /usr/local (root:staff 2775).
        {"the prefix setgid and writable by an empty group", "prefix",
         group_and_mode(empty.gid(), 02775), Then::Goes},
        {"lib writable by a group of root's alone", "prefix/lib", group_and_mode(roots.gid(), 0775),
         Then::Goes},
        {"lib writable by root's own group", "prefix/lib", group_and_mode(0, 0775), Then::Goes},
        {"an ACL that lets an empty group write lib", "prefix/lib", acl_for_group(empty.gid()),
         Then::Goes},
        {"an ACL that would let nobody write lib, but for its mask", "prefix/lib",
         [&](const fs::path& f) { ASSERT_TRUE(grant_write(f, {nobody}, 05)); }, Then::Goes},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Home h;
        const fs::path prefix = h.root / "prefix";
        const Ran first = h.install(build(), prefix.string());
        ASSERT_EQ(first.ended, "exit 0") << first.said;
        const fs::path folder = *row.folder ? h.root / row.folder : h.root;
        row.change(folder);
        if (::testing::Test::HasFatalFailure()) return;
        if (row.then == Then::Goes) {
            const Ran again = h.install(build(), prefix.string());
            EXPECT_EQ(again.ended, "exit 0") << again.said;
            EXPECT_EQ(Made(prefix, h.data).missing(), "");
            const Ran removed = h.uninstall(prefix.string());
            EXPECT_EQ(removed.said, "uninstall: removed Vesk from " + prefix.string() + "\n");
            EXPECT_EQ(Made(prefix, h.data).left(), "");
            continue;
        }
        refuse_both(h, prefix, [&](const std::string& c) {
            return row.then == Then::Theirs ? theirs(folder, prefix, c)
                                            : untrusted(folder, row.why, c);
        });
        EXPECT_EQ(Made(prefix, h.data).missing(), "");
    }
}

// ---- root and another user's places ---------------------------------------------------------

// The user "nobody", whom the tests run commands as.
struct Nobody {
    uid_t uid = 65534;
    gid_t gid = 65534;
    Nobody() {
        if (const passwd* pw = ::getpwnam("nobody")) {
            uid = pw->pw_uid;
            gid = pw->pw_gid;
        }
    }
};

// Root changes nothing in a prefix that another user owns, whatever that user's files there say:
// no lock file made or given away, nothing deleted, not even a folder of root's that their record
// names. It says whose the prefix is and the command to run as them, which then works.
TEST_F(InstallRules, RootChangesNothingInAnotherUsersPrefixWhateverTheirFilesSay) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root works in other users' prefixes";
    const Nobody nobody;
    const struct {
        const char* what;
        std::string command;
        std::function<void(const Home&)> roots;                          // as root, before
        std::function<void(const Home&, const fs::path& prefix)> users;  // as nobody, before
        const char* name = "prefix";
    } rows[] = {
        {"root's install", "install", {}, {}},
        {"root's uninstall", "uninstall", {}, {}},
        // Quoted in the sentence as in the command, so that either can be pasted.
        {"root's install, into a prefix whose name needs quoting",
         "install",
         {},
         {},
         "their prefix"},
        {"root's uninstall, from a prefix whose name needs quoting",
         "uninstall",
         {},
         {},
         "their prefix"},
        {"root's uninstall, the user's record naming an empty folder of root's as made by the "
         "install, with a data folder below it",
         "uninstall", [](const Home& h) { fs::create_directory(h.root / "system"); },
         [](const Home& h, const fs::path& prefix) {
             const fs::path record = prefix / "lib/vesk/.vesk-install";
             auto json = nlohmann::json::parse(read_file(record));
             json["folders"].push_back((h.root / "system").string());
             json["data_folders"].push_back((h.root / "system/data").string());
             std::ofstream(record) << json.dump();
         }},
        {"root's uninstall, a file of root's the user may write hard-linked as the place's lock",
         "uninstall",
         [&](const Home& h) {
             const fs::path file = h.tmp.write("shared", "root's");
             ASSERT_EQ(::chown(file.c_str(), 0, nobody.gid), 0);
             ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
         },
         [](const Home& h, const fs::path& prefix) {
             ASSERT_EQ(::link((h.root / "shared").c_str(), (prefix / "lib/.vesk.lock").c_str()), 0)
                 << std::strerror(errno);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Home h;
        h.let_others_in();
        const fs::path prefix = h.root / row.name;
        const std::string word =
            contains(row.name, " ") ? "'" + prefix.string() + "'" : prefix.string();
        fs::create_directories(prefix);
        ASSERT_EQ(
            vesk::testing::run_tool({"chown", "-R", "nobody:", h.home.string(), prefix.string()}),
            0);
        if (row.roots) row.roots(h);
        auto skipped = vesk::testing::run_unprivileged([&] {
            const Ran ran = h.install(build(), prefix.string());
            ASSERT_EQ(ran.ended, "exit 0") << ran.said;
            if (row.users) row.users(h, prefix);
        });
        if (skipped) GTEST_SKIP() << *skipped;
        const auto before = h.state();

        const Ran ran = row.command == "install" ? h.install(build(), prefix.string())
                                                 : h.uninstall(prefix.string());
        EXPECT_EQ(ran.ended, "exit 1") << ran.said;
        const std::string& c = row.command;
        EXPECT_EQ(ran.said,
                  c + ": " + prefix.string() + " belongs to nobody; root does not " + c +
                      " in another user's folders, where they could swap what it "
                      "changes and could not change what it made; run make " +
                      c + " PREFIX=" + word + " as nobody (sudo -u nobody make " + c +
                      " PREFIX=" + word + ")" +
                      (c == "install" ? ", or choose another PREFIX; nothing was installed\n"
                                      : "; nothing was removed\n"));
        EXPECT_EQ(h.state(), before);

        // The command it gives finishes, and what is root's outside the prefix stays as it was.
        skipped = vesk::testing::run_unprivileged([&] {
            const Ran theirs = row.command == "install" ? h.install(build(), prefix.string())
                                                        : h.uninstall(prefix.string());
            EXPECT_EQ(theirs.ended, "exit 0") << theirs.said;
        });
        if (skipped) GTEST_SKIP() << *skipped;
        const auto after = h.state();
        for (const auto& [rel, what] : before) {
            if (what.starts_with("0:") && !rel.starts_with(std::string(row.name) + "/")) {
                EXPECT_EQ(after.count(rel) ? after.at(rel) : "(gone)", what) << rel;
            }
        }
    }
}

// `sudo -E` keeps a user's HOME and XDG_DATA_HOME: root's uninstall goes by its own places and
// its record all the same, removes all of its install and changes nothing of the user's.
TEST_F(InstallRules, RootsUninstallGoesByItsRecordWhateverAUsersEnvironmentSays) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root's commands run with another user's variables";
    const struct {
        const char* what;
        std::vector<std::string> kept;  // the variables sudo -E kept from the user's environment
    } rows[] = {
        {"the user's XDG_DATA_HOME", {"XDG_DATA_HOME"}},
        {"the user's HOME and XDG_DATA_HOME", {"HOME", "XDG_DATA_HOME"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Home h;
        h.let_others_in();
        const fs::path prefix = h.root / "prefix", users = h.root / "alice";
        const Made made(prefix, h.data);
        ASSERT_EQ(h.install(build(), prefix.string()).ended, "exit 0");
        h.tmp.write("alice/.local/share/applications/other.desktop", "theirs");
        ASSERT_EQ(vesk::testing::run_tool({"chown", "-R", "nobody:", users.string()}), 0);
        const Env theirs = {{"HOME", users.string()},
                            {"XDG_DATA_HOME", (users / ".local/share").string()}};
        Env env = h.env;
        for (auto& [name, value] : env) {
            for (const auto& [their_name, their_value] : theirs) {
                if (name == their_name && std::count(row.kept.begin(), row.kept.end(), name)) {
                    value = their_value;
                }
            }
        }
        const auto before = snapshot_owned(users);
        const Ran ran = run_in({tool(), "uninstall", prefix.string()}, env, h.cwd);
        EXPECT_EQ(ran.ended, "exit 0") << ran.said;
        EXPECT_EQ(ran.said, "uninstall: removed Vesk from " + prefix.string() + "\n");
        EXPECT_EQ(made.left(), "");
        EXPECT_EQ(snapshot_owned(users), before);
    }
}

// A user's command that meets folders of root's where it must write names every one of them at
// once, before it changes anything, with the command that hands them back; root does not do it
// for them; once they are handed back, the same commands finish.
TEST_F(InstallRules, AUsersCommandMetByFoldersOfRootsNamesThemAllWithTheChownThatFinishes) {
    if (::geteuid() != 0) GTEST_SKIP() << "root makes the folders root's";
    const struct {
        const char* what;
        std::vector<std::string> roots;  // below the temp folder, given to root with all inside
    } rows[] = {
        {"a folder inside the bundle", {"prefix/lib/vesk/share/applications"}},
        {"the data home's applications folder, as a sudo cp -r of a backup leaves it",
         {"home/.local/share/applications"}},
        {"a theme folder", {"home/.local/share/icons/hicolor/48x48/apps"}},
        {"bin and the applications folder", {"prefix/bin", "home/.local/share/applications"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Home h;
        h.let_others_in();
        const fs::path prefix = h.root / "prefix";
        const Made made(prefix, h.data);
        ASSERT_EQ(vesk::testing::run_tool({"chown", "-R", "nobody:", h.root.string()}), 0);
        auto skipped = vesk::testing::run_unprivileged([&] {
            const Ran ran = h.install(build(), prefix.string());
            ASSERT_EQ(ran.ended, "exit 0") << ran.said;
        });
        if (skipped) GTEST_SKIP() << *skipped;
        std::vector<std::string> chown = {"chown", "-R", "nobody:"};
        std::string list;
        for (const auto& rel : row.roots) {
            ASSERT_EQ(vesk::testing::run_tool({"chown", "-R", "root:", (h.root / rel).string()}),
                      0);
            chown.push_back((h.root / rel).string());
            list += (list.empty() ? "" : ", ") + (h.root / rel).string();
        }
        std::string given = "sudo";
        for (const auto& word : chown) given += " " + word;
        const bool one = row.roots.size() == 1;
        const auto before = h.state();

        for (const std::string command : {"uninstall", "install"}) {
            SCOPED_TRACE(command);
            skipped = vesk::testing::run_unprivileged([&] {
                const Ran ran = command == "install" ? h.install(build(), prefix.string())
                                                     : h.uninstall(prefix.string());
                EXPECT_EQ(ran.ended, "exit 1") << ran.said;
                EXPECT_EQ(ran.said, command + ": " + list + (one ? " belongs" : " belong") +
                                        " to root, so make " + command +
                                        " cannot change what it must there; hand " +
                                        (one ? "it" : "them") + " back with " + given +
                                        ", then run make " + command + " again; nothing was " +
                                        (command == "install" ? "installed" : "removed") + "\n");
            });
            if (skipped) GTEST_SKIP() << *skipped;
            EXPECT_EQ(h.state(), before);
        }
        // Not root's to finish: the prefix is the user's.
        const Ran roots = h.uninstall(prefix.string());
        EXPECT_EQ(roots.ended, "exit 1") << roots.said;
        EXPECT_TRUE(
            contains(roots.said, "(sudo -u nobody make uninstall PREFIX=" + prefix.string() + ")"))
            << roots.said;
        EXPECT_EQ(h.state(), before);

        ASSERT_EQ(vesk::testing::run_tool(chown), 0);
        skipped = vesk::testing::run_unprivileged([&] {
            const Ran installed = h.install(build(), prefix.string());
            EXPECT_EQ(installed.ended, "exit 0") << installed.said;
            EXPECT_EQ(made.missing(), "");
            const Ran removed = h.uninstall(prefix.string());
            EXPECT_EQ(removed.said, "uninstall: removed Vesk from " + prefix.string() + "\n");
            EXPECT_EQ(made.left(), "");
            EXPECT_EQ(made.leftovers(), std::vector<std::string>{});
        });
        if (skipped) GTEST_SKIP() << *skipped;
    }

    // In a prefix of root's, the user is given root's command, which then works.
    Home h;
    h.let_others_in();
    const fs::path prefix = h.root / "system";
    Env env = h.env;
    std::erase_if(env, [](const auto& v) { return v.first == "XDG_DATA_DIRS"; });
    env.emplace_back("XDG_DATA_DIRS", "/usr/share:" + (prefix / "share").string());
    const auto as = [&](const std::string& command) {
        std::vector<std::string> argv = {tool(), command};
        if (command == "install") argv.push_back(build().path.string());
        argv.push_back(prefix.string());
        return run_in(argv, env, h.cwd);
    };
    ASSERT_EQ(as("install").ended, "exit 0");
    const auto before = h.state();
    for (const std::string command : {"uninstall", "install"}) {
        SCOPED_TRACE(command + " of root's install");
        const auto skipped = vesk::testing::run_unprivileged([&] {
            const Ran ran = as(command);
            EXPECT_EQ(ran.ended, "exit 1") << ran.said;
            EXPECT_TRUE(
                contains(ran.said, command + ": " + prefix.string() + " belongs to root, and "))
                << ran.said;
            EXPECT_TRUE(
                contains(ran.said, " may be changed by root alone; run sudo make " + command +
                                       " PREFIX=" + prefix.string() + "; nothing was " +
                                       (command == "install" ? "installed" : "removed") + "\n"))
                << ran.said;
        });
        if (skipped) GTEST_SKIP() << *skipped;
        EXPECT_EQ(h.state(), before);
    }
    const Ran removed = as("uninstall");
    EXPECT_EQ(removed.said, "uninstall: removed Vesk from " + prefix.string() + "\n");
}

// A user's install trusts a folder that only they and root may write, whatever its mode shows,
// and refuses one that another may write. Each refusal offers only a step the user can take that
// gives nobody what is not theirs: the chown that hands back a folder of their own, or another
// PREFIX; never a system folder opened to them, nor root's command in their home.
TEST_F(InstallRules, AUsersInstallTrustsWhatOnlyTheyAndRootMayWriteAndOffersOnlyTheirOwnSteps) {
    if (::geteuid() != 0) GTEST_SKIP() << "root makes the folders root's";
    const Nobody nobody;
    const passwd* daemon = ::getpwnam("daemon");
    if (!daemon) GTEST_SKIP() << "no account besides root and nobody to share a folder with";
    const uid_t other = daemon->pw_uid;
    // A private group (the user's alone), an empty one, and one shared with another account.
    const TempGroup own({"nobody"}), empty, shared({"nobody", "daemon"});
    ASSERT_TRUE(own.made() && empty.made() && shared.made());

    const auto chown = [](const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    // The user's own folders as umask 002 leaves them, in a group no one else is in, but for an
    // applications folder of root's.
    const auto umask_002 = [&](gid_t group) {
        return [&, group](Home& h) {
            fs::create_directories(h.data / "applications");
            for (const fs::path& f : {h.home, h.home / ".local", h.data}) {
                chown(f, nobody.uid, group, 0775);
            }
            chown(h.data / "applications", 0, 0, 0755);
        };
    };
    const auto hand_back = [](const fs::path& folder) {
        return folder.string() +
               " belongs to root, so make install cannot change what it must there; hand it back "
               "with sudo chown -R nobody: " +
               folder.string() + ", then run make install again";
    };
    const std::string untrusted =
        " may be written by another user than nobody (it belongs to root, ";
    const std::string swap =
        "), who could swap what this command changes for something else; choose another PREFIX "
        "(make install PREFIX=$HOME/.local)";
    const struct {
        const char* what;
        const char* prefix;  // below the temp folder
        std::function<void(Home&)> setup;
        std::function<std::string(const Home&, const fs::path& prefix)> said;  // {}: installed
    } rows[] = {
        {"a private group under umask 002, applications root's", "home/.local",
         umask_002(own.gid()),
         [&](const Home& h, const fs::path&) { return hand_back(h.data / "applications"); }},
        {"an empty group under umask 002, applications root's", "home/.local",
         umask_002(empty.gid()),
         [&](const Home& h, const fs::path&) { return hand_back(h.data / "applications"); }},
        {"a folder of root's whose ACL lets the user write",
         "granted",
         [&](Home& h) {
             fs::create_directory(h.root / "granted");
             ASSERT_TRUE(grant_write(h.root / "granted", {nobody.uid}));
         },
         {}},
        {"a setgid folder of root's shared with another account", "team",
         [&](Home& h) {
             fs::create_directory(h.root / "team");
             chown(h.root / "team", 0, shared.gid(), 02775);
         },
         [&](const Home&, const fs::path& prefix) {
             return prefix.string() + untrusted + "mode 2775, and its group " + shared.name() +
                    " has other members" + swap;
         }},
        {"a folder of root's whose ACL lets another account write too", "granted",
         [&](Home& h) {
             fs::create_directory(h.root / "granted");
             ASSERT_TRUE(grant_write(h.root / "granted", {nobody.uid, other}));
         },
         [&](const Home&, const fs::path& prefix) {
             return prefix.string() + untrusted + "mode 775, and its ACL lets daemon write" + swap;
         }},
        {"a folder anyone may write, as /tmp", "tmp",
         [&](Home& h) {
             fs::create_directory(h.root / "tmp");
             chown(h.root / "tmp", 0, 0, 01777);
         },
         [&](const Home&, const fs::path& prefix) {
             return prefix.string() + untrusted + "mode 1777, and anyone may write it" + swap;
         }},
        {"a home of root's", "home/.local", [&](Home& h) { chown(h.home, 0, 0, 0755); },
         [&](const Home& h, const fs::path&) { return hand_back(h.home); }},
        {"a home that is not there", "gone/.local",
         [&](Home& h) {
             h.env = {{"HOME", (h.root / "gone").string()},
                      {"XDG_DATA_HOME", (h.root / "gone/.local/share").string()},
                      {"XDG_DATA_DIRS", "/usr/share"}};
         },
         [&](const Home& h, const fs::path& prefix) {
             return "PREFIX " + prefix.string() + " is in your home folder " +
                    (h.root / "gone").string() + ", which is not there; choose another PREFIX";
         }},
        {"a PREFIX below a folder the user cannot enter", "closed/prefix",
         [&](Home& h) {
             fs::create_directory(h.root / "closed");
             chown(h.root / "closed", 0, 0, 0700);
         },
         [&](const Home& h, const fs::path& prefix) {
             return "cannot enter " + (h.root / "closed").string() +
                    ": Permission denied, so PREFIX " + prefix.string() + " cannot be reached";
         }},
        {"a data folder of root's outside the user's folders", "home/.local",
         [&](Home& h) {
             fs::create_directories(h.root / "system/share");
             h.env = {{"HOME", h.home.string()},
                      {"XDG_DATA_HOME", (h.root / "system/share").string()},
                      {"XDG_DATA_DIRS", "/usr/share"}};
         },
         [&](const Home& h, const fs::path&) {
             return (h.root / "system/share").string() +
                    " belongs to root and lies outside your folders, so make install cannot "
                    "change what it must there; choose a PREFIX and a data folder "
                    "(XDG_DATA_HOME) of your own";
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Home h;
        h.let_others_in();
        ASSERT_EQ(vesk::testing::run_tool({"chown", "-R", "nobody:", h.home.string()}), 0);
        row.setup(h);
        if (::testing::Test::HasFatalFailure()) return;
        const fs::path prefix = h.root / row.prefix;
        const auto before = h.state();
        const auto skipped = vesk::testing::run_unprivileged([&] {
            const Ran ran = h.install(build(), prefix.string());
            if (!row.said) {
                EXPECT_EQ(ran.ended, "exit 0") << ran.said;
                EXPECT_EQ(Made(prefix, h.data).missing(), "");
                const Ran removed = h.uninstall(prefix.string());
                EXPECT_EQ(removed.said, "uninstall: removed Vesk from " + prefix.string() + "\n");
                return;
            }
            EXPECT_EQ(ran.ended, "exit 1") << ran.said;
            EXPECT_EQ(ran.said, "install: " + row.said(h, prefix) + "; nothing was installed\n");
        });
        if (skipped) GTEST_SKIP() << *skipped;
        EXPECT_EQ(h.state(), before);
    }
}

// Whatever root's umask (sudo keeps a strict one), what root installs is every user's to read and
// run: each folder made on the way and in the bundle 0755, the program 0755, every other file
// 0644, as install(1) gives them.
TEST_F(InstallRules, WhatRootInstallsEveryUserMayReadAndRunWhateverRootsUmask) {
    if (::geteuid() != 0) GTEST_SKIP() << "a user's own install follows their umask";
    const struct {
        std::string umask;
        bool over_release_before;  // an install again over one the release before made
    } rows[] = {{"027", false}, {"077", false}, {"077", true}};
    for (const auto& [umask, over_release_before] : rows) {
        SCOPED_TRACE("umask " + umask + (over_release_before ? ", over the release before" : ""));
        Home h;
        h.let_others_in();
        fs::permissions(h.home, fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
        const fs::path prefix = h.root / "prefix";
        const auto install = [&] {
            return run_in({"/bin/sh", "-c", "umask " + umask + "; exec \"$0\" \"$@\" 2>&1", tool(),
                           "install", build().path.string(), prefix.string()},
                          h.env, h.cwd);
        };
        Ran ran = install();
        ASSERT_EQ(ran.ended, "exit 0") << ran.said;
        if (over_release_before) {
            // It left the folders it made as root's umask made them.
            vesk::testing::as_left_by_release_before(prefix);
            const auto record = nlohmann::json::parse(read_file(prefix / "lib/vesk/.vesk-install"));
            ASSERT_FALSE(record.at("folders").empty());
            for (const auto& folder : record.at("folders")) {
                fs::permissions(folder.get<std::string>(), fs::perms::owner_all);
            }
            ran = install();
            ASSERT_EQ(ran.ended, "exit 0") << ran.said;
        }
        std::vector<fs::path> made;
        for (const fs::path& top : {prefix, h.home / ".local"}) {
            made.push_back(top);
            for (const auto& e : fs::recursive_directory_iterator(top)) made.push_back(e.path());
        }
        for (const auto& path : made) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            if (S_ISLNK(st.st_mode)) continue;
            const bool runs = S_ISDIR(st.st_mode) || path == prefix / "lib/vesk/bin/vesk";
            EXPECT_EQ(st.st_mode & 07777, runs ? 0755u : 0644u) << path;
        }
        const auto skipped = vesk::testing::run_unprivileged([&] {
            for (const auto& path : made) {
                std::error_code ec;
                if (fs::is_directory(path)) {
                    fs::directory_iterator listed(path, ec);
                    EXPECT_FALSE(ec) << path << ": " << ec.message();
                } else {
                    EXPECT_TRUE(std::ifstream(path).good()) << path;
                }
            }
            EXPECT_TRUE(contains(read_file(h.data / "applications/vesk.desktop"),
                                 "\nExec=" + (prefix / "lib/vesk/bin/vesk").string()));
            int status = 0;
            EXPECT_EQ(
                vesk::testing::run({(prefix / "bin/vesk").string(), "--version"}, {}, &status),
                "vesk --version\n");
            EXPECT_EQ(status, 0);
        });
        if (skipped) GTEST_SKIP() << *skipped;
    }
}

// ---- what is whose ---------------------------------------------------------------------------

// After the user deleted the bundle by hand, or its record was lost, what an install of Vesk at
// this PREFIX left is still known as Vesk's; anything else in the way is named, all at once.
TEST_F(InstallRules, WithoutItsRecordAnInstallKnowsVesksOwnFilesAndNamesEveryOtherAtOnce) {
    const struct {
        const char* what;
        std::function<void(const Made&)> change;
        std::vector<std::string> refused;  // relative to the temp folder; empty: installed
    } rows[] = {
        {"the bundle deleted by hand", [](const Made& m) { fs::remove_all(m.bundle); }, {}},
        {"only the record lost", [](const Made& m) { fs::remove(m.bundle / ".vesk-install"); }, {}},
        {"an empty bundle folder, as a cut-off uninstall leaves",
         [](const Made& m) {
             fs::remove_all(m.bundle);
             fs::create_directories(m.bundle / "bin");
         },
         {}},
        {"someone else's link, entry and icon in the way",
         [](const Made& m) {
             fs::remove_all(m.bundle);
             fs::remove(m.link);
             fs::create_symlink("/bin/true", m.link);
             std::ofstream(m.entry) << "[Desktop Entry]\nExec=theirs\n";
             std::ofstream(m.icons.front()) << "theirs";
         },
         {"prefix/bin/vesk", "home/.local/share/applications/vesk.desktop", "icon"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Home h;
        const fs::path prefix = h.root / "prefix";
        ASSERT_EQ(h.install(build(), prefix.string()).ended, "exit 0");
        const Made made(prefix, h.data);
        row.change(made);
        const auto before = h.state();
        const Ran again = h.install(build(), prefix.string());
        if (row.refused.empty()) {
            EXPECT_EQ(again.ended, "exit 0") << again.said;
            EXPECT_EQ(made.missing(), "");
            EXPECT_EQ(made.leftovers(), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(again.ended, "exit 1") << again.said;
        // One refusal that names each file, and nothing changed.
        EXPECT_EQ(std::count(again.said.begin(), again.said.end(), '\n'), 1) << again.said;
        for (const auto& rel : row.refused) {
            const std::string path =
                rel == "icon" ? made.icons.front().string() : (h.root / rel).string();
            EXPECT_TRUE(contains(again.said, path)) << path << "\n" << again.said;
        }
        EXPECT_TRUE(contains(again.said,
                             "were not made by an install of Vesk here; move them "
                             "aside first; nothing was installed"))
            << again.said;
        EXPECT_EQ(h.state(), before);
    }
}

// A command killed while it wrote a file leaves the temporary file it wrote through, with its
// process number in the name. The next command clears those of writers no longer running, and
// none of them is taken for a file the user added; a writer still running and the user's own file
// of a like name are left alone.
TEST_F(InstallRules, WhatAKilledCommandWasWritingIsClearedAndNeverTakenForTheUsers) {
    const pid_t gone = [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    }();
    const auto temporary = [](const fs::path& file, pid_t pid) {
        return file.parent_path() /
               ("." + file.filename().string() + ".vesk-new-" + std::to_string(pid) + "-0");
    };
    Home h;
    const fs::path prefix = h.root / "prefix";
    const Made made(prefix, h.data);
    ASSERT_EQ(h.install(build(), prefix.string()).ended, "exit 0");

    const std::vector<fs::path> dead = {temporary(made.bundle / ".vesk-install", gone),
                                        temporary(made.entry, gone),
                                        temporary(made.icons.front(), gone)};
    const fs::path running = temporary(made.entry, ::getpid());
    const fs::path users = made.entry.parent_path() / ".vesk.desktop.vesk-new-notes";
    for (const auto& file : dead) std::ofstream(file) << "half";
    std::ofstream(running) << "being written";
    std::ofstream(users) << "mine";
    const Ran again = h.install(build(), prefix.string());
    EXPECT_EQ(again.ended, "exit 0") << again.said;
    EXPECT_FALSE(contains(again.said, "added")) << again.said;
    for (const auto& file : dead) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(read_file(running), "being written");
    EXPECT_EQ(read_file(users), "mine");
    EXPECT_EQ(made.missing(), "");
    fs::remove(running);
    fs::remove(users);

    // Cut off while writing again, then removed: nothing is kept as the user's, nothing stays.
    for (const auto& file : dead) std::ofstream(file) << "half";
    const Ran removed = h.uninstall(prefix.string());
    EXPECT_EQ(removed.said, "uninstall: removed Vesk from " + prefix.string() + "\n");
    EXPECT_EQ(made.left(), "");
    for (const auto& file : dead) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(prefix / "lib/vesk.kept"));
    EXPECT_FALSE(fs::exists(made.icons.front().parent_path()));
}

}  // namespace
}  // namespace vesk::updater::bundle
