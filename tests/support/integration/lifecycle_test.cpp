// Install, update and uninstall as one lifecycle. Each command is cut off at every step its crash
// hook names, by SIGKILL or by Ctrl-C sent to its process group as a terminal sends it, and then
// each next command runs: the program's start, `make install`, `make uninstall` and an update;
// on a local folder and on a share that keeps a file deleted while open under a hidden name, as
// an NFS client does. After each: the bundle's place holds a whole bundle (or, after an uninstall
// that says so, nothing of the install), the user's files are kept, a command that succeeded
// leaves no staging folder behind, and what was printed and the exit status are true.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/unique_fd.hpp"
#include "support/core/bundle.hpp"
#include "tests/common/fuse_mount.hpp"
#include "tests/common/unprivileged.hpp"
#include "tests/support/integration/release_fixture.hpp"

namespace vesk::updater::bundle {
namespace {

namespace fs = std::filesystem;
using vesk::testing::Env;
using vesk::testing::read_file;
using vesk::testing::run_tool;
using vesk::testing::SigningKey;
using vesk::testing::TempDir;

// The bundles, told apart by their program.
constexpr const char* kFirst = "program one";       // installed before each round
constexpr const char* kSecond = "program two";      // what a later make install installs
constexpr const char* kUpdated = "program update";  // what an update installs

// What make install and make uninstall run.
std::string tool() {
    return fs::path(VESK_BUILD_DIR) / "support/vesk-bundle-tool";
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The program of the bundle when it holds every file its marker lists, else why not.
std::string release_of(const fs::path& bundle) {
    std::ifstream marker(bundle / std::string(kMarkerName));
    std::string line;
    if (!std::getline(marker, line) || line != kMarkerHeader) return "no bundle";
    while (std::getline(marker, line)) {
        if (!line.empty() && !fs::is_regular_file(fs::symlink_status(bundle / line))) {
            return "not whole: no " + line;
        }
    }
    return read_file(bundle / "bin/vesk");
}

// Runs `argv` with its standard error in its output; `status` gets how it ended.
std::string run(const std::vector<std::string>& argv, const Env& env, int* status) {
    std::vector<std::string> both = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    both.insert(both.end(), argv.begin(), argv.end());
    return vesk::testing::run(both, env, status);
}

std::string ended(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("SIG") + sigabbrev_np(WTERMSIG(status));
    return "?";
}

// What every round needs once: two builds to install and a signed release to update to, each a
// bundle laid out as the real build's but with a small program, so that hundreds of rounds do
// not copy the real one's megabytes each.
struct Releases {
    TempDir dir;
    fs::path build_one, build_two, archive;
    std::optional<SigningKey> key;
    std::string signature;
    std::optional<vesk::testing::ReleaseServer> server;

    Releases() {
        const fs::path real = dir / "real";
        EXPECT_EQ(run_tool({"cmake", "--install", VESK_BUILD_DIR, "--prefix", real.string()}), 0);
        build_one = make_build("one", real, kFirst);
        build_two = make_build("two", real, kSecond);
        const fs::path update = dir / "update/vesk";
        fs::create_directories(update);
        EXPECT_EQ(run_tool({"cp", "-a", real.string() + "/.", update.string()}), 0);
        std::ofstream(update / "bin/vesk") << kUpdated;
        archive = dir / "vesk.tar.gz";
        EXPECT_EQ(
            run_tool({"tar", "-C", (dir / "update").string(), "-czf", archive.string(), "vesk"}),
            0);
        key.emplace(dir / "keys");
        signature = key->sign(archive);
        server.emplace();
        fs::copy_file(archive, server->root() / "vesk.tar.gz");
        server->set_routes({{"/vesk.tar.gz", {{"file", "vesk.tar.gz"}}}});
    }

    // A build folder as scripts/install reads it: what `cmake --install` installs, and the
    // build's bundle tool.
    fs::path make_build(const std::string& name, const fs::path& real, const char* program) const {
        const fs::path build = dir / ("build-" + name);
        const fs::path src = build / "bundle";
        fs::create_directories(src);
        EXPECT_EQ(run_tool({"cp", "-a", real.string() + "/.", src.string()}), 0);
        std::ofstream(src / "bin/vesk") << program;
        std::ofstream(build / "cmake_install.cmake")
            << "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}\" TYPE DIRECTORY "
               "USE_SOURCE_PERMISSIONS FILES \""
            << src.string() << "/\")\n";
        fs::create_directories(build / "support");
        fs::create_symlink(fs::path(VESK_BUILD_DIR) / "support/vesk-bundle-tool",
                           build / "support/vesk-bundle-tool");
        return build;
    }
};

Releases* g_releases = nullptr;

// A local folder; a share that keeps files deleted while open under a hidden name; the same share
// refusing every rename flag, as the Linux NFS client does.
enum class Where { Local, Share, Nfs };

// A prefix where `make install` of the first build put Vesk, with the user's files added to the
// bundle and other programs' files around it, on a local folder or with PREFIX/lib on the share.
// Each round starts again from a copy of it at the same place, since the install's record names
// absolute paths.
class Installed {
  public:
    // False (with the reason in `why`) where the share cannot be mounted.
    bool set_up(Where where, std::string& why) {
        // Kills do not depend on what reached the disk: the rounds run in memory where they can.
        const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0;
        {
            const vesk::testing::EnvGuard in_memory(
                "TMPDIR", shm ? std::optional<std::string>("/dev/shm") : std::nullopt);
            tmp_.emplace();
        }
        root_ = *tmp_ / "root";
        prefix_ = root_ / "prefix";
        lib_ = prefix_ / "lib";
        data_ = root_ / "home/.local/share";
        env_ = {{"HOME", (root_ / "home").string()},
                {"XDG_DATA_HOME", data_.string()},
                {"XDG_DATA_DIRS", "/usr/share"},
                {"no_proxy", "*"},
                {"NO_PROXY", "*"}};
        tmp_->write("root/prefix/bin/other-tool", "theirs");
        tmp_->write("root/home/.local/share/applications/other.desktop", "theirs");
        files_ = lib_;
        // PREFIX as a second spelling reaches it, through a link.
        fs::create_directories(prefix_);
        fs::create_directory_symlink("prefix", root_ / "via");
        if (where != Where::Local) {
#ifndef VESK_SLOW_FS
            why = "built without FUSE";
            return false;
#else
            files_ = *tmp_ / "share";
            fs::create_directories(files_);
            share_.emplace(
                std::vector<std::string>{VESK_SLOW_FS, files_.string(), lib_.string(), "0",
                                         where == Where::Nfs ? "rw-noflags" : "rw", "single"},
                lib_);
            if (!share_->mounted()) {
                why = "FUSE cannot be mounted here";
                return false;
            }
#endif
        }
        int status = 0;
        const std::string said = install(g_releases->build_one, &status);
        EXPECT_EQ(ended(status), "exit 0") << said;
        tmp_->write("root/prefix/lib/vesk/share/notes.txt", "mine");
        tmp_->write("root/prefix/lib/vesk/mine0/a.txt", "mine");
        EXPECT_EQ(run_tool({"cp", "-a", root_.string(), (*tmp_ / "template").string()}), 0);
        around_ = outside();
        return true;
    }

    ~Installed() {
        share_.reset();  // unmounted before its folder goes
    }

    // Back to the prefix as it was after the first install.
    void restore() const {
        for (const char* part : {"home", "prefix/bin"}) {
            fs::remove_all(root_ / part);
            ASSERT_EQ(run_tool({"cp", "-a", (*tmp_ / "template" / part).string(),
                                (root_ / part).string()}),
                      0);
        }
        for (const auto& e : fs::directory_iterator(files_)) fs::remove_all(e.path());
        // A file a share hides while it is open goes once the share learns of its close.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::is_empty(files_) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (const auto& e : fs::directory_iterator(files_)) fs::remove_all(e.path());
        }
        ASSERT_EQ(run_tool({"cp", "-a", (*tmp_ / "template/prefix/lib").string() + "/.",
                            files_.string()}),
                  0);
    }

    // `via`: PREFIX spelt through the link to it.
    std::vector<std::string> install_argv(const fs::path& build, bool via = false) const {
        return {tool(), "install", build.string(), spelt(via)};
    }
    std::vector<std::string> uninstall_argv(bool via = false) const {
        return {tool(), "uninstall", spelt(via)};
    }
    std::string spelt(bool via) const {
        return via ? (root_ / "via").string() : prefix_.string();
    }
    // The privileged helper, and the program's own install thread downloading the release.
    std::vector<std::string> helper_argv() const {
        return {VESK_UPDATE_RUNNER,    "update",
                bundle().string(),     g_releases->archive.string(),
                g_releases->signature, g_releases->key->public_key()};
    }
    std::vector<std::string> download_argv() const {
        return {VESK_UPDATE_RUNNER,
                "download",
                bundle().string(),
                g_releases->server->url("/vesk.tar.gz"),
                g_releases->signature,
                g_releases->key->public_key(),
                g_releases->server->ca_file().string()};
    }
    std::vector<std::string> start_argv() const {
        return {VESK_UPDATE_RUNNER, "start", bundle().string()};
    }

    std::string install(const fs::path& build, int* status, bool via = false) const {
        return run(install_argv(build, via), env_, status);
    }

    fs::path bundle() const {
        return lib_ / "vesk";
    }

    // Staging folders, the lock, and files a share keeps for a deleted file still open, beside
    // the bundle. The share learns of the last close a moment after the command ended.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        // Bounded by time, not by rounds: on a loaded machine the share may take seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            found.clear();
            bool hidden = false;
            for (const auto& name : names_in(lib_)) {
                const bool share = name.starts_with(".fuse_hidden") || name.starts_with(".nfs");
                if (name.starts_with(".vesk-") || name == ".vesk.lock" || share) {
                    found.push_back(name);
                }
                hidden = hidden || share;
            }
            if (!hidden || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }

    // What is in the leftovers, to tell why they stayed.
    std::string described() const {
        std::string text;
        for (const auto& name : leftovers()) {
            text += name + ":";
            if (!fs::is_directory(fs::symlink_status(lib_ / name))) continue;
            for (const auto& e : fs::recursive_directory_iterator(lib_ / name)) {
                text += " " + fs::relative(e.path(), lib_ / name).string();
            }
            text += "\n";
        }
        return text;
    }

    // What the install put outside the bundle, as its record names it.
    std::vector<fs::path> registered() const {
        std::vector<fs::path> paths = {prefix_ / "bin/vesk", data_ / "applications/vesk.desktop"};
        for (const auto& e : fs::recursive_directory_iterator(*tmp_ / "template/home")) {
            if (e.path().stem() == "vesk") {
                paths.push_back(data_ /
                                fs::relative(e.path(), *tmp_ / "template/home/.local/share"));
            }
        }
        return paths;
    }

    // Everything but the bundle, its staging folders and what an update keeps beside it.
    std::map<std::string, std::string> outside() const {
        return vesk::testing::snapshot(root_, [](const std::string& rel) {
            return rel.starts_with("prefix/lib/") || rel == "prefix/bin/vesk" ||
                   rel == "home/.local/share/applications/vesk.desktop" ||
                   rel == "home/.local/share/icons";
        });
    }

    // Where an uninstall moves the user's files.
    fs::path kept() const {
        return lib_ / "vesk.kept";
    }

    // The user's files, in the bundle, or moved aside by an uninstall.
    void expect_users_files_kept() const {
        const fs::path home = fs::exists(kept()) ? kept() : bundle();
        EXPECT_EQ(read_file(home / "share/notes.txt"), "mine");
        EXPECT_EQ(read_file(home / "mine0/a.txt"), "mine");
        EXPECT_EQ(outside(), around_);
    }

    // Nothing of the install is left but the user's files, moved aside. (Folders that held a
    // file the share kept open may be left empty in it.)
    void expect_uninstalled() const {
        for (const auto& path : registered()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        }
        std::map<std::string, std::string> files;
        for (const auto& [rel, content] : vesk::testing::snapshot(kept())) {
            if (content != "/") files[rel] = content;
        }
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"mine0/a.txt", "mine"},
                                                             {"share/notes.txt", "mine"}}));
        EXPECT_EQ(names_in(lib_), std::vector<std::string>{"vesk.kept"});
        // The folders it made for them too.
        EXPECT_FALSE(fs::exists(data_ / "icons"));
    }

    const Env& env() const {
        return env_;
    }
    const fs::path& prefix() const {
        return prefix_;
    }
    const fs::path& lib() const {
        return lib_;
    }
    // Where the files of PREFIX/lib really are: the share's own folder, or PREFIX/lib.
    const fs::path& files() const {
        return files_;
    }
    const TempDir& tmp() const {
        return *tmp_;
    }

  private:
    std::optional<TempDir> tmp_;
    fs::path root_, prefix_, lib_, data_, files_;
    Env env_;
    std::optional<vesk::testing::FuseMount> share_;
    std::map<std::string, std::string> around_;
};

// The releases are made once for each suite.
class LifecycleCase : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!g_releases) g_releases = new Releases();
    }
    static void TearDownTestSuite() {
        delete g_releases;
        g_releases = nullptr;
    }
};

// ---- the matrix ----------------------------------------------------------------------------

enum class Cut { Helper, Download, Install, Uninstall };

struct Round {
    Cut cut;
    Where where;
    int signal;
};

std::string name_of(const Round& r) {
    const char* cut = r.cut == Cut::Helper     ? "Helper"
                      : r.cut == Cut::Download ? "Download"
                      : r.cut == Cut::Install  ? "Install"
                                               : "Uninstall";
    const char* where = r.where == Where::Local   ? "Local"
                        : r.where == Where::Share ? "Share"
                                                  : "Nfs";
    return std::string(cut) + where + "SIG" + sigabbrev_np(r.signal);
}

// A kill, and what a terminal or the system sends: Ctrl-C, a shutdown, a closed terminal.
constexpr int kCutSignals[] = {SIGKILL, SIGINT, SIGTERM, SIGHUP};

// Where the program runs from the share, it is held open for the whole cell, as a running
// program is: the share keeps it under a hidden name once an update or uninstall deletes it.
class HeldOpen {
  public:
    HeldOpen(const Installed& p, Where where) {
        if (where != Where::Local) {
            fd_ = UniqueFd(::open((p.bundle() / "bin/vesk").c_str(), O_RDONLY | O_CLOEXEC));
        }
    }
    void close() { fd_ = UniqueFd(); }

  private:
    UniqueFd fd_;
};

class Lifecycle : public LifecycleCase, public ::testing::WithParamInterface<Round> {};

// The share keeps a file deleted while open under a hidden name, and its folder until the file is
// closed, as NFS does; in NFS's mode it refuses rename flags too.
void expect_deleted_open_files_kept(const fs::path& share, Where where) {
    const fs::path folder = share / "probe";
    fs::create_directory(folder);
    {
        const int renamed = ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD,
                                        (share / "probe2").c_str(), RENAME_NOREPLACE);
        if (where == Where::Nfs) {
            EXPECT_EQ(renamed, -1);
            EXPECT_EQ(errno, EINVAL);
        } else {
            ASSERT_EQ(renamed, 0);
            fs::rename(share / "probe2", folder);
        }
    }
    {
        const UniqueFd open(::open((folder / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_GE(open.get(), 0);
        ASSERT_EQ(::unlink((folder / "lock").c_str()), 0);
        const auto names = names_in(folder);
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with(".fuse_hidden")) << names[0];
        EXPECT_NE(::rmdir(folder.c_str()), 0);
        EXPECT_EQ(errno, ENOTEMPTY);
    }
    // Once closed, the hidden file goes, as soon as the share has learnt of the close.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::rmdir(folder.c_str()) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(folder));
}

TEST_P(Lifecycle, EveryCutOffFollowedByEveryNextCommandLeavesAWholeBundleAndTheUsersFiles) {
    const Round round = GetParam();
    Installed p;
    std::string why;
    if (!p.set_up(round.where, why)) GTEST_SKIP() << why;
    if (round.where != Where::Local) expect_deleted_open_files_kept(p.lib(), round.where);

    const bool install = round.cut == Cut::Install;
    std::vector<std::string> steps = {install ? "staged" : "unpacked", "synced", "exchanged",
                                      "settling", "settled"};
    if (install) steps.push_back("placed");
    // Where rename flags are refused, the exchange is three renames, cut after each of the
    // first two as well: the installed bundle moved aside, then the new one in its place.
    if (round.where == Where::Nfs) steps.insert(steps.begin() + 2, {"aside", "swapped"});
    const auto cut_argv = [&] {
        return round.cut == Cut::Helper     ? p.helper_argv()
               : round.cut == Cut::Download ? p.download_argv()
                                            : p.install_argv(g_releases->build_two);
    };
    // The bundle the cut-off command was putting in place.
    const std::string target = install ? kSecond : kUpdated;
    const std::string what = install ? "An install" : "An update";

    int cells = 0;
    for (std::size_t step = 0; step < steps.size(); ++step) {
        const int sig = round.signal;
        // From the exchange on, the new bundle is the one to be in place; one cut before the
        // exchange's second rename is undone, unless the install finished the exchange before
        // it took the signal.
        const bool aside = steps[step] == "aside";
        const std::string expected =
            step < 2 || (aside && !(install && sig != SIGKILL)) ? kFirst : target;
        const std::string signal = std::string("SIG") + sigabbrev_np(sig);
        // Every other step, make install and make uninstall are given PREFIX through a link.
        const bool via = step % 2 == 1;
        for (const std::string next : {"start", "install", "uninstall", "update"}) {
            SCOPED_TRACE(steps[step] + " by " + signal + ", then " + next + (via ? " via" : ""));
            ++cells;
            p.restore();
            HeldOpen program(p, round.where);
            Env env = p.env();
            env.emplace_back("VESK_TEST_CRASH_AT", steps[step]);
            if (sig != SIGKILL) env.emplace_back("VESK_TEST_CRASH_SIGNAL", sigabbrev_np(sig));
            int status = 0;
            const std::string cut = run(cut_argv(), env, &status);
            ASSERT_EQ(ended(status), signal) << cut;
            if (install && sig != SIGKILL) {
                const std::string last = cut.substr(cut.rfind('\n', cut.size() - 2) + 1);
                EXPECT_TRUE(last.starts_with("install: cut off by " + signal)) << cut;
            }
            // Cut off, the bundle's place still holds a whole program (but for the moment
            // between the first two renames of an exchange, which recovery undoes).
            const std::string left = release_of(p.bundle());
            EXPECT_TRUE(left == kFirst || left == target || (aside && left == "no bundle")) << left;

            std::string said;
            if (next == "start") {
                said = run(p.start_argv(), p.env(), &status);
                EXPECT_EQ(ended(status), "exit 0") << said;
                EXPECT_EQ(release_of(p.bundle()), expected);
                // Each line is one of what a recovery says, and says what happened.
                const std::string first = said.substr(0, said.find('\n'));
                if (expected == target) {
                    EXPECT_TRUE(first.empty() || first == what + " that was cut off was finished.")
                        << said;
                } else {
                    EXPECT_TRUE(first.empty() ||
                                first == what +
                                             " that was cut off was undone; the app from before "
                                             "it is in place.")
                        << said;
                }
            } else if (next == "install") {
                // First cut off in turn, inside its own recovery of what the cut left.
                Env inside = p.env();
                inside.emplace_back("VESK_TEST_CRASH_AT", "recovering");
                said = run(p.install_argv(g_releases->build_two, via), inside, &status);
                EXPECT_TRUE(ended(status) == "SIGKILL" || ended(status) == "exit 0") << said;
                said = p.install(g_releases->build_two, &status, via);
                EXPECT_EQ(ended(status), "exit 0") << said;
                EXPECT_NE(said.find("install: the bundle is " + p.bundle().string()),
                          std::string::npos)
                    << said;
                EXPECT_EQ(release_of(p.bundle()), kSecond);
            } else if (next == "uninstall") {
                said = run(p.uninstall_argv(via), p.env(), &status);
                EXPECT_EQ(ended(status), "exit 0") << said;
                EXPECT_NE(said.find("uninstall: removed Vesk from " + p.prefix().string()),
                          std::string::npos)
                    << said;
                EXPECT_NE(said.find("the files you added to it were moved to " + p.kept().string()),
                          std::string::npos)
                    << said;
                // What the share kept of the running program goes with the next command once
                // the program has quit, as the next start.
                program.close();
                if (round.where != Where::Local) {
                    EXPECT_EQ(run(p.start_argv(), p.env(), &status), "");
                }
                p.expect_uninstalled();
            } else {
                said = run(round.cut == Cut::Download ? p.download_argv() : p.helper_argv(),
                           p.env(), &status);
                EXPECT_EQ(ended(status), "exit 0") << said;
                EXPECT_EQ(release_of(p.bundle()), kUpdated);
            }
            p.expect_users_files_kept();
            // Once the program has quit, the next start has nothing to say, and clears what
            // the share kept of it.
            program.close();
            if (next != "uninstall") {
                EXPECT_EQ(run(p.start_argv(), p.env(), &status), "");
            }
            EXPECT_EQ(p.leftovers(), std::vector<std::string>{}) << said << p.described();
            // Nothing was kept beside the bundle: no file of the user's is one the new bundle
            // ships, and what the share kept of the running program is nobody's.
            if (next != "uninstall") {
                EXPECT_EQ(names_in(p.lib()), std::vector<std::string>{"vesk"}) << said;
                EXPECT_EQ(said.find("Files you added"), std::string::npos) << said;
            }
        }
    }
    EXPECT_EQ(cells, (install ? 24 : 20) + (round.where == Where::Nfs ? 8 : 0));
}

std::vector<Round> all_rounds() {
    std::vector<Round> rounds;
    for (const Cut cut : {Cut::Helper, Cut::Download, Cut::Install}) {
        for (const Where where : {Where::Local, Where::Share, Where::Nfs}) {
            for (const int signal : kCutSignals) rounds.push_back({cut, where, signal});
        }
    }
    return rounds;
}

INSTANTIATE_TEST_SUITE_P(Matrix, Lifecycle, ::testing::ValuesIn(all_rounds()),
                         [](const ::testing::TestParamInfo<Round>& info) {
                             return name_of(info.param);
                         });

// An uninstall cut off at each of its steps, then each next command. Until it has deleted the
// marker the bundle stays one (whole only before its files go), and whatever ran next, running
// the uninstall again finishes it.
class UninstallCut : public LifecycleCase, public ::testing::WithParamInterface<Round> {};

TEST_P(UninstallCut, EveryNextCommandSaysWhatItDidAndTheUninstallCanStillBeFinished) {
    const Round round = GetParam();
    Installed p;
    std::string why;
    if (!p.set_up(round.where, why)) GTEST_SKIP() << why;
    if (round.where != Where::Local) expect_deleted_open_files_kept(p.lib(), round.where);
    const std::string signal = std::string("SIG") + sigabbrev_np(round.signal);
    int cells = 0;
    for (const std::string step : {"unregistered", "emptied", "unrecorded"}) {
        // A signal, unlike a kill, waits for the uninstall's last steps: it ends, and nothing of
        // the install is left.
        const bool done = round.signal != SIGKILL && step == "unrecorded";
        const bool whole = step == "unregistered";
        for (const std::string next : {"start", "install", "uninstall", "update"}) {
            SCOPED_TRACE(step + " by " + signal + ", then " + next);
            ++cells;
            p.restore();
            Env env = p.env();
            env.emplace_back("VESK_TEST_CRASH_AT", step);
            if (round.signal != SIGKILL) {
                env.emplace_back("VESK_TEST_CRASH_SIGNAL", sigabbrev_np(round.signal));
            }
            int status = 0;
            std::string said = run(p.uninstall_argv(), env, &status);
            if (done) {
                ASSERT_EQ(ended(status), "exit 0") << said;
                EXPECT_NE(said.find("uninstall: removed Vesk from"), std::string::npos) << said;
                p.expect_uninstalled();
            } else {
                ASSERT_EQ(ended(status), signal) << said;
                if (round.signal != SIGKILL) {
                    EXPECT_NE(said.find("uninstall: cut off by " + signal +
                                        "; run make uninstall again to finish"),
                              std::string::npos)
                        << said;
                }
                EXPECT_EQ(release_of(p.bundle()) == kFirst, whole);
                EXPECT_TRUE(fs::is_regular_file(p.bundle() / std::string(kMarkerName)));
            }

            if (next == "start") {
                said = run(p.start_argv(), p.env(), &status);
                EXPECT_EQ(ended(status), "exit 0") << said;
                EXPECT_EQ(said, "");
                if (whole) {
                    EXPECT_EQ(release_of(p.bundle()), kFirst);
                }
            } else if (next == "install") {
                said = p.install(g_releases->build_two, &status);
                // Also where the uninstall ended: the user's files were moved aside.
                EXPECT_EQ(ended(status), "exit 0") << said;
                EXPECT_EQ(release_of(p.bundle()), kSecond);
            } else if (next == "uninstall") {
                said = run(p.uninstall_argv(), p.env(), &status);
                if (done) {
                    EXPECT_EQ(ended(status), "exit 1") << said;
                    EXPECT_NE(said.find("Vesk is not installed in " + p.prefix().string() +
                                        "; nothing was removed"),
                              std::string::npos)
                        << said;
                } else {
                    EXPECT_EQ(ended(status), "exit 0") << said;
                    EXPECT_NE(said.find("uninstall: removed Vesk from " + p.prefix().string()),
                              std::string::npos)
                        << said;
                }
                p.expect_uninstalled();
            } else {
                said = run(p.helper_argv(), p.env(), &status);
                if (whole) {
                    EXPECT_EQ(ended(status), "exit 0") << said;
                    EXPECT_EQ(release_of(p.bundle()), kUpdated);
                } else {
                    // The helper refuses what is no longer a whole program, and changes nothing.
                    EXPECT_EQ(ended(status), "exit 2") << said;
                    EXPECT_NE(said.find("refused"), std::string::npos) << said;
                    EXPECT_NE(release_of(p.bundle()), kUpdated);
                }
            }
            p.expect_users_files_kept();
            if (next != "uninstall" && (!done || next == "install")) {
                said = run(p.uninstall_argv(), p.env(), &status);
                EXPECT_EQ(ended(status), "exit 0") << said;
                p.expect_uninstalled();
            }
            // Nothing is left beside it, not even the lock of the command that was killed.
            EXPECT_EQ(p.leftovers(), std::vector<std::string>{}) << said << p.described();
        }
    }
    EXPECT_EQ(cells, 12);
}

std::vector<Round> uninstall_rounds() {
    std::vector<Round> rounds;
    for (const Where where : {Where::Local, Where::Share, Where::Nfs}) {
        for (const int signal : kCutSignals) rounds.push_back({Cut::Uninstall, where, signal});
    }
    return rounds;
}

INSTANTIATE_TEST_SUITE_P(Matrix, UninstallCut, ::testing::ValuesIn(uninstall_rounds()),
                         [](const ::testing::TestParamInfo<Round>& info) {
                             return name_of(info.param);
                         });

// ---- what the user made around an install ---------------------------------------------------

// A folder on the way that the user linked to a folder elsewhere, as dotfile managers do; a
// desktop file of theirs, or of another PREFIX's install, where Vesk's was; the data folder the
// desktop looks in changing between commands (a desktop terminal and an ssh session differ).
enum class Users {
    LinkedBin,
    LinkedApplications,
    LinkedIcons,
    LinkedDataHome,
    EditedEntryAndIcon,
    OtherPrefixesEntry,
    DataDirsChanged,
};

std::string name_of(Users u) {
    switch (u) {
        case Users::LinkedBin:
            return "LinkedBin";
        case Users::LinkedApplications:
            return "LinkedApplications";
        case Users::LinkedIcons:
            return "LinkedIcons";
        case Users::LinkedDataHome:
            return "LinkedDataHome";
        case Users::EditedEntryAndIcon:
            return "EditedEntryAndIcon";
        case Users::OtherPrefixesEntry:
            return "OtherPrefixesEntry";
        case Users::DataDirsChanged:
            return "DataDirsChanged";
    }
    return "?";
}

// The icons a build ships, relative to its share/icons.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// The user makes `at` a link to a folder of theirs with a file of theirs in it, keeping what was
// in `at`.
void link_to(const fs::path& at, const fs::path& target) {
    fs::create_directories(target);
    write(target / "theirs.txt", "theirs");
    if (fs::exists(at)) {
        for (const auto& e : fs::directory_iterator(at)) {
            fs::rename(e.path(), target / e.path().filename());
        }
        fs::remove(at);
    }
    fs::create_directories(at.parent_path());
    fs::create_directory_symlink(target, at);
}

std::vector<std::string> icons_of(const fs::path& build) {
    std::vector<std::string> icons;
    const fs::path root = build / "bundle/share/icons";
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) icons.push_back(fs::relative(e.path(), root));
    }
    return icons;
}

class UsersPlaces : public LifecycleCase, public ::testing::WithParamInterface<Users> {};

// Each round: the first install, what the user made, an install cut off by a kill after it wrote
// its record and then run again, one that takes a signal in its last step, and an uninstall. The
// link, entry and icons are where the user's folders lead, the user's folders and files are
// kept and named, and each command's words and exit status are true.
TEST_P(UsersPlaces, AnInstallWritesWhereTheUsersFoldersLeadAndLeavesTheUsersFiles) {
    const Users users = GetParam();
    std::optional<TempDir> tmp;
    {
        const vesk::testing::EnvGuard in_memory("TMPDIR",
                                                ::access("/dev/shm", W_OK | X_OK) == 0
                                                    ? std::optional<std::string>("/dev/shm")
                                                    : std::nullopt);
        tmp.emplace();
    }
    const fs::path root = fs::canonical(tmp->path());
    const fs::path prefix = root / "prefix", bundle = prefix / "lib/vesk";
    const fs::path dotfiles = root / "dotfiles";
    const fs::path home = root / "home", data = home / ".local/share";
    const fs::path other = root / "other";  // a second PREFIX
    Env env = {
        {"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}, {"XDG_DATA_DIRS", "/usr/share"}};
    tmp->write("home/.local/share/applications/other.desktop", "theirs");
    tmp->write("prefix/bin/other-tool", "theirs");
    const auto linked = [&](const fs::path& at, const std::string& name) {
        link_to(at, dotfiles / name);
    };
    switch (users) {
        case Users::LinkedBin:
            linked(prefix / "bin", "bin");
            break;
        case Users::LinkedApplications:
            linked(data / "applications", "applications");
            break;
        case Users::LinkedIcons:
            linked(data / "icons", "icons");
            break;
        case Users::LinkedDataHome:
            linked(data, "share");
            break;
        default:
            break;
    }
    // Where the desktop's files really go: the data folder of the first install, and for the
    // changed data folders, of the second.
    const fs::path real = fs::canonical(data);
    const fs::path first_data = users == Users::DataDirsChanged ? prefix / "share" : real;
    if (users == Users::DataDirsChanged) fs::create_directories(prefix / "share");
    const auto real_of = [](const fs::path& path) {
        return fs::weakly_canonical(path.parent_path()) / path.filename();
    };
    const auto entry = [&](const fs::path& at) {
        return real_of(at / "applications/vesk.desktop");
    };
    const auto icon = [&](const fs::path& at, const std::string& rel) {
        return real_of(at / "icons" / rel);
    };
    const auto icons = icons_of(g_releases->build_one);
    ASSERT_FALSE(icons.empty());
    const fs::path link = real_of(prefix / "bin/vesk");
    const auto command = [&](const std::vector<std::string>& argv, const Env& with,
                             const char* crash_at = nullptr, const char* signal = nullptr) {
        Env e = with;
        if (crash_at) e.emplace_back("VESK_TEST_CRASH_AT", crash_at);
        if (signal) e.emplace_back("VESK_TEST_CRASH_SIGNAL", signal);
        int status = 0;
        std::string said = run(argv, e, &status);
        return std::pair(ended(status), said);
    };
    const auto install_argv = [&](const fs::path& build, const fs::path& at) {
        return std::vector<std::string>{tool(), "install", build.string(), at.string()};
    };
    Env first_env = env;
    if (users == Users::DataDirsChanged) {
        first_env = {{"HOME", home.string()},
                     {"XDG_DATA_HOME", data.string()},
                     {"XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/share"}};
    }

    auto [how, said] = command(install_argv(g_releases->build_one, prefix), first_env);
    ASSERT_EQ(how, "exit 0") << said;
    EXPECT_EQ(said.find("make install run again"), std::string::npos) << said;
    EXPECT_EQ(release_of(bundle), kFirst);
    ASSERT_TRUE(fs::is_symlink(link)) << said;
    EXPECT_EQ(fs::canonical(link), fs::canonical(bundle / "bin/vesk"));
    EXPECT_NE(read_file(entry(first_data)).find("\nX-Vesk-Bundle=" + bundle.string() + "\n"),
              std::string::npos);
    for (const auto& rel : icons) EXPECT_TRUE(fs::is_regular_file(icon(first_data, rel))) << rel;

    // What the user made once the first install was there.
    std::vector<fs::path> users_files;
    if (users == Users::EditedEntryAndIcon) {
        std::ofstream(entry(real)) << "[Desktop Entry]\nName=Vesk\nExec=env MY_FLAG=1 vesk\n";
        std::ofstream(icon(real, icons.front())) << "my own picture";
        users_files = {entry(real), icon(real, icons.front())};
    } else if (users == Users::OtherPrefixesEntry) {
        fs::remove(entry(real));
        std::tie(how, said) = command(install_argv(g_releases->build_one, other), env);
        ASSERT_EQ(how, "exit 0") << said;
        users_files = {entry(real)};
    }
    std::map<fs::path, std::string> theirs;
    for (const auto& f : users_files) theirs[f] = read_file(f);
    // The user's files and links around the install (folders the installs make aside).
    const auto users_view = [&] {
        auto files = vesk::testing::snapshot(root, [&](const std::string& rel) {
            return rel.starts_with("prefix/lib") || rel.starts_with("other/lib") ||
                   fs::path(rel).stem() == "vesk" || rel.ends_with("icon-theme.cache");
        });
        std::erase_if(files, [](const auto& f) { return f.second == "/"; });
        return files;
    };
    const auto around = users_view();

    // Cut off by a kill once its record is written, then run again; then a signal in its last
    // step, which changes nothing.
    const char* signals[] = {"INT", "TERM", "HUP"};
    const char* last = signals[static_cast<int>(users) % 3];
    std::tie(how, said) = command(install_argv(g_releases->build_two, prefix), env, "recorded");
    ASSERT_EQ(how, "SIGKILL") << said;
    for (const char* crash_at : {static_cast<const char*>(nullptr), "registered"}) {
        SCOPED_TRACE(crash_at ? "a signal at the last step" : "run again");
        std::tie(how, said) = command(install_argv(g_releases->build_two, prefix), env, crash_at,
                                      crash_at ? last : nullptr);
        EXPECT_EQ(how, "exit 0") << said;
        EXPECT_EQ(said.find("cut off"), std::string::npos) << said;
        EXPECT_EQ(said.find("make install run again finishes"), std::string::npos) << said;
        EXPECT_NE(said.find("install: the bundle is " + bundle.string()), std::string::npos)
            << said;
        EXPECT_EQ(release_of(bundle), kSecond);
        EXPECT_EQ(fs::canonical(link), fs::canonical(bundle / "bin/vesk"));
        for (const auto& [path, content] : theirs) {
            EXPECT_EQ(read_file(path), content) << path;
            EXPECT_NE(said.find(path.string() + " was left as it is"), std::string::npos) << said;
        }
        if (theirs.count(entry(real)) == 0) {
            EXPECT_NE(read_file(entry(real)).find("\nX-Vesk-Bundle=" + bundle.string() + "\n"),
                      std::string::npos);
        }
        for (const auto& rel : icons) EXPECT_TRUE(fs::is_regular_file(icon(real, rel))) << rel;
        EXPECT_EQ(users_view(), around);
    }

    // Removed from every data folder any install of it wrote into; the user's files stay, and
    // are named.
    std::tie(how, said) = command({tool(), "uninstall", prefix.string()}, env);
    EXPECT_EQ(how, "exit 0") << said;
    EXPECT_NE(said.find("uninstall: removed Vesk from " + prefix.string()), std::string::npos)
        << said;
    EXPECT_FALSE(fs::exists(bundle));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    for (const fs::path& at : {first_data, real}) {
        const fs::path e = entry(at);
        if (theirs.count(e)) continue;
        EXPECT_FALSE(fs::exists(e)) << e << "\n" << said;
        for (const auto& rel : icons) {
            const fs::path i = icon(at, rel);
            if (!theirs.count(i)) {
                EXPECT_FALSE(fs::exists(i)) << i << "\n" << said;
            }
        }
    }
    for (const auto& [path, content] : theirs) {
        EXPECT_EQ(read_file(path), content) << path;
        EXPECT_NE(said.find(path.string() + " was left as it is"), std::string::npos) << said;
    }
    // The user's links still lead to their folders, with their files.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() == "theirs.txt") {
            EXPECT_EQ(read_file(e.path()), "theirs") << e.path();
        }
    }
    EXPECT_EQ(users_view(), around);
    if (users == Users::OtherPrefixesEntry) {
        // The other PREFIX's install is whole, and removed in turn with its own entry.
        std::tie(how, said) = command({tool(), "uninstall", other.string()}, env);
        EXPECT_EQ(how, "exit 0") << said;
        EXPECT_FALSE(fs::exists(entry(real))) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, UsersPlaces,
                         ::testing::Values(Users::LinkedBin, Users::LinkedApplications,
                                           Users::LinkedIcons, Users::LinkedDataHome,
                                           Users::EditedEntryAndIcon, Users::OtherPrefixesEntry,
                                           Users::DataDirsChanged),
                         [](const ::testing::TestParamInfo<Users>& info) {
                             return name_of(info.param);
                         });

// ---- the paths that went wrong before ------------------------------------------------------

TEST_F(LifecycleCase, OnAShareThatKeepsDeletedOpenFilesInstallsAndUpdatesLeaveNothingBehind) {
    Installed p;
    std::string why;
    if (!p.set_up(Where::Share, why)) GTEST_SKIP() << why;
    int status = 0;
    EXPECT_EQ(p.leftovers(), std::vector<std::string>{});
    EXPECT_EQ(run(p.start_argv(), p.env(), &status), "");
    const auto install = [&] { return p.install_argv(g_releases->build_two); };
    const auto helper = [&] { return p.helper_argv(); };
    const auto download = [&] { return p.download_argv(); };
    const struct {
        const char* what;
        std::function<std::vector<std::string>()> argv;
        const char* release;
    } commands[] = {
        {"make install", install, kSecond},
        {"make install again", install, kSecond},
        {"an update through the helper", helper, kUpdated},
        {"make install over the update", install, kSecond},
        {"an update by the program", download, kUpdated},
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(c.what);
        const std::string said = run(c.argv(), p.env(), &status);
        EXPECT_EQ(ended(status), "exit 0") << said;
        EXPECT_EQ(release_of(p.bundle()), c.release);
        EXPECT_EQ(p.leftovers(), std::vector<std::string>{}) << said;
        EXPECT_EQ(run(p.start_argv(), p.env(), &status), "");
        p.expect_users_files_kept();
    }
}

TEST_F(LifecycleCase, AnUninstallThatStoppedIsFinishedByRunningItAgainOrByAnInstall) {
    Installed p;
    std::string why;
    if (!p.set_up(Where::Local, why)) GTEST_SKIP() << why;
    const fs::path marker = p.bundle() / std::string(kMarkerName);
    const fs::path record = p.bundle() / ".vesk-install";
    const struct {
        const char* step;  // none: run by a user who may not delete one of the bundle's folders
        int signal;
    } stops[] = {{nullptr, 0},          {"unregistered", SIGKILL}, {"unregistered", SIGINT},
                 {"emptied", SIGKILL},  {"emptied", SIGINT},       {"unrecorded", SIGKILL},
                 {"unrecorded", SIGINT}};
    for (const auto& stop : stops) {
        for (const std::string then : {"uninstall", "install"}) {
            // Without the rights, the user's uninstall changes nothing and gives the command that
            // hands the folder back, after which it finishes.
            if (!stop.step && then == "install") continue;
            SCOPED_TRACE(std::string(stop.step ? stop.step : "without the rights") + " by " +
                         (stop.signal ? sigabbrev_np(stop.signal) : "-") + ", then " + then);
            p.restore();
            int status = 0;
            if (!stop.step) {
                // A user's install, but for one folder of the bundle that root owns.
                const fs::path roots = p.bundle() / "share/licenses";
                ASSERT_EQ(run_tool({"chmod", "755", p.tmp().path().string()}), 0);
                ASSERT_EQ(run_tool({"chown", "-R", "nobody:", (p.tmp() / "root").string()}), 0);
                ASSERT_EQ(run_tool({"chown", "-R", "root:", roots.string()}), 0);
                const auto before = vesk::testing::snapshot_owned(p.tmp() / "root");
                const auto skipped = vesk::testing::run_unprivileged([&] {
                    int code = 0;
                    const std::string said = run(p.uninstall_argv(), p.env(), &code);
                    EXPECT_EQ(ended(code), "exit 1") << said;
                    EXPECT_EQ(said, "uninstall: " + roots.string() +
                                        " belongs to root, so make uninstall cannot change what "
                                        "it must there; hand it back with sudo chown -R nobody: " +
                                        roots.string() +
                                        ", then run make uninstall again; nothing was removed\n");
                });
                if (skipped) GTEST_SKIP() << *skipped;
                EXPECT_EQ(vesk::testing::snapshot_owned(p.tmp() / "root"), before);
                ASSERT_EQ(run_tool({"chown", "-R", "nobody:", roots.string()}), 0);
            } else {
                Env env = p.env();
                env.emplace_back("VESK_TEST_CRASH_AT", stop.step);
                if (stop.signal == SIGINT) env.emplace_back("VESK_TEST_CRASH_SIGNAL", "INT");
                const std::string said = run(p.uninstall_argv(), env, &status);
                if (stop.signal == SIGINT && std::string(stop.step) == "unrecorded") {
                    // Its last steps are not broken off: it ends, and says so.
                    EXPECT_EQ(ended(status), "exit 0") << said;
                    EXPECT_NE(said.find("uninstall: removed Vesk from"), std::string::npos);
                    p.expect_uninstalled();
                    p.expect_users_files_kept();
                    break;
                }
                EXPECT_EQ(ended(status), std::string("SIG") + sigabbrev_np(stop.signal)) << said;
                if (stop.signal == SIGINT) {
                    EXPECT_NE(said.find("uninstall: cut off by SIGINT; run make uninstall again "
                                        "to finish"),
                              std::string::npos)
                        << said;
                }
            }
            // What marks it as an install of Vesk is still there until the end.
            if (!stop.step || std::string(stop.step) != "unrecorded") {
                EXPECT_TRUE(fs::is_regular_file(record));
            }
            EXPECT_TRUE(fs::is_regular_file(marker));

            if (then == "install") {
                const std::string said = p.install(g_releases->build_two, &status);
                EXPECT_EQ(ended(status), "exit 0") << said;
                EXPECT_EQ(release_of(p.bundle()), kSecond);
                EXPECT_EQ(p.leftovers(), std::vector<std::string>{});
            }
            // Run again, by the user where they had not the rights, once the folder is theirs.
            const auto again = [&] {
                const std::string said = run(p.uninstall_argv(), p.env(), &status);
                EXPECT_EQ(ended(status), "exit 0") << said;
                EXPECT_NE(said.find("uninstall: removed Vesk from " + p.prefix().string()),
                          std::string::npos)
                    << said;
            };
            if (stop.step) {
                again();
            } else if (const auto skipped = vesk::testing::run_unprivileged(again)) {
                GTEST_SKIP() << *skipped;
            }
            p.expect_uninstalled();
            p.expect_users_files_kept();
            if (!stop.step) {
                ASSERT_EQ(run_tool({"chown", "-R", "root:", (p.tmp() / "root").string()}), 0);
            }
        }
    }
}

// Two commands at once: the first is held halfway, holding the place; the second says another
// is running and changes nothing; the first then ends whole, and the second, run again, too.
TEST_F(LifecycleCase, ACommandStartedWhileAnotherRunsSaysSoAndChangesNothing) {
    Installed p;
    std::string why;
    if (!p.set_up(Where::Local, why)) GTEST_SKIP() << why;
    const std::string busy = "Another install, update or uninstall of Vesk is running at " +
                             p.bundle().string() + "; nothing was changed.";
    const auto helper = [&] { return p.helper_argv(); };
    const auto download = [&] { return p.download_argv(); };
    const auto install = [&] { return p.install_argv(g_releases->build_two); };
    const auto uninstall = [&] { return p.uninstall_argv(); };
    const struct {
        const char* what;
        std::function<std::vector<std::string>()> first;
        const char* held_at;
        std::function<std::vector<std::string>()> second;
        const char* again;    // how the second ends when run again once the first has ended
        const char* release;  // in place at the end; none: uninstalled
    } rows[] = {
        {"an uninstall during an update through the helper", helper, "unpacked", uninstall,
         "exit 0", nullptr},
        {"an uninstall during the program's update", download, "unpacked", uninstall, "exit 0",
         nullptr},
        {"an uninstall during an install", install, "staged", uninstall, "exit 0", nullptr},
        {"an install during an install", install, "synced", install, "exit 0", kSecond},
        {"an install during an uninstall", uninstall, "unregistered", install, "exit 0", kSecond},
        {"an update during an update", helper, "exchanged", download, "exit 0", kUpdated},
        // Nothing is left to update once the uninstall has ended.
        {"an update during an uninstall", uninstall, "unregistered", helper, "exit 2", nullptr},
        {"the program's update during an uninstall", uninstall, "emptied", download, "exit 1",
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        p.restore();
        Env held = p.env();
        held.emplace_back("VESK_TEST_CRASH_AT", row.held_at);
        held.emplace_back("VESK_TEST_CRASH_SIGNAL", "STOP");
        const vesk::testing::Spawned first = vesk::testing::spawn(row.first(), held);
        int status = 0;
        ASSERT_EQ(::waitpid(first.pid, &status, WUNTRACED), first.pid);
        ASSERT_TRUE(WIFSTOPPED(status));
        const auto during = vesk::testing::snapshot(p.tmp() / "root");

        std::string said = run(row.second(), p.env(), &status);
        EXPECT_EQ(ended(status), "exit 1") << said;
        EXPECT_NE(said.find(busy), std::string::npos) << said;
        EXPECT_EQ(vesk::testing::snapshot(p.tmp() / "root"), during);

        ::kill(first.pid, SIGCONT);
        said = vesk::testing::finish(first, &status);
        EXPECT_EQ(ended(status), "exit 0") << said;
        said = run(row.second(), p.env(), &status);
        EXPECT_EQ(ended(status), row.again) << said;
        if (row.release) {
            EXPECT_EQ(release_of(p.bundle()), row.release);
            for (const auto& path : p.registered()) {
                EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
            }
            EXPECT_TRUE(fs::is_regular_file(p.bundle() / ".vesk-install"));
        } else {
            p.expect_uninstalled();
        }
        p.expect_users_files_kept();
        EXPECT_EQ(p.leftovers(), std::vector<std::string>{}) << said << p.described();
    }
}

TEST_F(LifecycleCase, AnInstallStartedWithSignalsIgnoredIsNotCutOffByThem) {
    Installed p;
    std::string why;
    if (!p.set_up(Where::Local, why)) GTEST_SKIP() << why;
    const struct {
        const char* what;
        std::vector<std::string> prefix;
        const char* signal;
    } ways[] = {
        {"under nohup, a closed terminal", {"nohup"}, "HUP"},
        // A shell starts a background job with Ctrl-C ignored.
        {"as a background job, Ctrl-C",
         {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\""},
         "INT"},
    };
    for (const auto& way : ways) {
        // One signal while the script runs, one while the bundle tool does.
        for (const char* step : {"staged", "exchanged"}) {
            SCOPED_TRACE(std::string(way.what) + " at " + step);
            p.restore();
            std::vector<std::string> argv = way.prefix;
            const auto install = p.install_argv(g_releases->build_two);
            argv.insert(argv.end(), install.begin(), install.end());
            Env env = p.env();
            env.emplace_back("VESK_TEST_CRASH_AT", step);
            env.emplace_back("VESK_TEST_CRASH_SIGNAL", way.signal);
            int status = 0;
            const std::string said = run(argv, env, &status);
            EXPECT_EQ(ended(status), "exit 0") << said;
            EXPECT_EQ(said.find("cut off"), std::string::npos) << said;
            EXPECT_EQ(release_of(p.bundle()), kSecond);
            EXPECT_EQ(p.leftovers(), std::vector<std::string>{});
            p.expect_users_files_kept();
        }
    }
}

TEST_F(LifecycleCase, ABundleThatCouldNotBePutInPlaceIsNotSaidToBe) {
#ifndef VESK_FAILING_FS
    GTEST_SKIP() << "built without FUSE";
#else
    Installed p;
    std::string why;
    if (!p.set_up(Where::Local, why)) GTEST_SKIP() << why;
    const auto before = vesk::testing::snapshot(p.tmp() / "root", [](const std::string& rel) {
        return rel.starts_with("prefix/lib/.vesk-");
    });
    // A staged bundle whose sync fails, and which cannot be cleared either: a share mounted in
    // it with a folder that cannot be listed.
    const fs::path stage = p.lib() / ".vesk-install-test.vesk";
    fs::create_directories(stage / "bundle");
    ASSERT_EQ(run_tool({"cp", "-a", (g_releases->build_two / "bundle").string() + "/.",
                        (stage / "bundle").string()}),
              0);
    const fs::path mount = stage / "bundle/share/mounted";
    fs::create_directory(mount);
    {
        const vesk::testing::FuseMount volume({VESK_FAILING_FS, mount.string()}, mount);
        if (!volume.mounted()) GTEST_SKIP() << "FUSE cannot be mounted here";
        const UniqueFd lib(::open(p.lib().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const UniqueFd stage_fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const auto replaced = replace_at(lib.get(), "vesk", stage_fd.get(), stage);
        ASSERT_FALSE(replaced.ok());
        EXPECT_EQ(replaced.error().display(),
                  "Failed to move the new app into place: " + Error::from_errno(EIO).display());
        EXPECT_EQ(release_of(p.bundle()), kFirst);
        EXPECT_FALSE(fs::exists(stage / "fresh-id"));
    }
    fs::remove_all(stage);
    // Neither the install's record nor its link, entry or icons were written again.
    EXPECT_EQ(vesk::testing::snapshot(p.tmp() / "root"), before);
#endif
}

TEST_F(LifecycleCase, ASecondCutOffNeverMakesRecoveryDeleteTheUsersFiles) {
    Installed p;
    std::string why;
    if (!p.set_up(Where::Local, why)) GTEST_SKIP() << why;
    // The user's folder is the only thing an update moves over into the new bundle.
    fs::remove(p.bundle() / "share/notes.txt");
    fs::remove(p.bundle() / ".vesk-install");
    const auto with = [&](const char* step) {
        Env env = p.env();
        env.emplace_back("VESK_TEST_CRASH_AT", step);
        return env;
    };
    int status = 0;
    // Cut off while settling, right after the user's folder moved into the new bundle.
    std::string said = run(p.helper_argv(), with("settling"), &status);
    ASSERT_EQ(ended(status), "SIGKILL") << said;
    ASSERT_EQ(read_file(p.bundle() / "mine0/a.txt"), "mine");
    // The new bundle then lacks a file it lists: the next start puts the one from before back,
    // and is cut off right after that exchange.
    fs::remove(p.bundle() / "share/licenses/THIRD-PARTY.txt");
    said = run(p.start_argv(), with("put-back"), &status);
    ASSERT_EQ(ended(status), "SIGKILL") << said;
    ASSERT_EQ(release_of(p.bundle()), kFirst);
    std::vector<std::string> stages;
    for (const auto& name : p.leftovers()) {
        if (name != ".vesk.lock") stages.push_back(name);  // the killed start's
    }
    ASSERT_EQ(stages.size(), 1u);
    const fs::path kept = p.lib() / stages[0] / "bundle";
    ASSERT_EQ(read_file(kept / "mine0/a.txt"), "mine");

    // The staged bundle now looks like one that never took the place; it holds the user's
    // folder, so it stays, and each start says where.
    for (int start = 0; start < 2; ++start) {
        said = run(p.start_argv(), p.env(), &status);
        EXPECT_EQ(ended(status), "exit 0");
        EXPECT_EQ(said, "An update that was cut off left " + kept.string() +
                            ", which holds files that are not the app's own; it was left as it "
                            "is.\n");
        EXPECT_EQ(read_file(kept / "mine0/a.txt"), "mine");
        EXPECT_EQ(release_of(p.bundle()), kFirst);
    }
    // And an uninstall does not pretend to have removed everything while it is there.
    said = run(p.uninstall_argv(), p.env(), &status);
    EXPECT_EQ(ended(status), "exit 1") << said;
    EXPECT_NE(said.find("uninstall: " + (p.lib() / stages[0]).string() +
                        " holds an install or update of Vesk that is still running or could not "
                        "be finished"),
              std::string::npos)
        << said;
    EXPECT_EQ(release_of(p.bundle()), kFirst);
}

// ---- the world changed between two commands ------------------------------------------------

// A small bundle, laid out as the real build's, whose entry names its icon as the real one does.
fs::path small_build(const TempDir& dir) {
    const std::map<std::string, std::string> files = {
        {"bin/vesk", "#!/bin/sh\n"},
        {"share/applications/vesk.desktop",
         "[Desktop Entry]\nType=Application\nName=Vesk\nExec=vesk\nIcon=vesk\n"},
        {"share/icons/hicolor/48x48/apps/vesk.png", "png"},
        {"share/icons/hicolor/scalable/apps/vesk.svg", "<svg/>"},
    };
    std::string marker = std::string(kMarkerHeader) + "\n";
    for (const auto& [rel, content] : files) {
        dir.write(fs::path("bundle") / rel, content);
        marker += rel + "\n";
    }
    fs::permissions(dir / "bundle/bin/vesk", fs::perms::owner_exec, fs::perm_options::add);
    dir.write(fs::path("bundle") / std::string(kMarkerName), marker);
    dir.write("build/cmake_install.cmake",
              "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}\" TYPE DIRECTORY "
              "USE_SOURCE_PERMISSIONS FILES \"" +
                  (dir / "bundle").string() + "/\")\n");
    return dir / "build";
}

struct Ran {
    std::string ended, said;
    bool says(const std::string& part) const { return said.find(part) != std::string::npos; }
};

// A user's home and PREFIX with files of theirs around where Vesk goes, which the user changes
// between commands. Each change is made to a twin as well, where no command runs: once Vesk is
// uninstalled, every path (owner, mode and content) is as in the twin.
struct World {
    TempDir build_dir;
    fs::path build = small_build(build_dir);
    TempDir tmp, twin_dir;
    fs::path root = fs::canonical(tmp.path()), twin = fs::canonical(twin_dir.path());
    fs::path home = root / "home", data = home / ".local/share", prefix = root / "prefix";
    Env env = {
        {"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}, {"XDG_DATA_DIRS", "/usr/share"}};

    World() {
        both([](const fs::path& r) {
            write(r / "home/.local/share/applications/other.desktop", "theirs");
            write(r / "prefix/bin/other-tool", "theirs");
        });
    }

    // What the user does, in the world and in its twin.
    void both(const std::function<void(const fs::path&)>& change) const {
        change(root);
        change(twin);
    }
    // Every path below `r`, with the worlds' roots in links and files told as one.
    std::map<std::string, std::string> state(const fs::path& r) const {
        auto out = vesk::testing::snapshot_owned(r);
        for (auto& [rel, content] : out) {
            for (const auto& world : {root.string(), twin.string()}) {
                for (auto at = content.find(world); at != std::string::npos;
                     at = content.find(world)) {
                    content.replace(at, world.size(), "ROOT");
                }
            }
        }
        return out;
    }
    void expect_as_twin() const { EXPECT_EQ(state(root), state(twin)); }
    // An uninstall that removed everything it recorded and nothing of the user's.
    void expect_removed(const Ran& ran) const {
        EXPECT_EQ(ran.ended, "exit 0") << ran.said;
        EXPECT_TRUE(ran.says("removed Vesk from " + prefix.string())) << ran.said;
        expect_as_twin();
    }

    Ran command(const std::vector<std::string>& argv, const Env& with,
                const char* crash_at = nullptr) const {
        Env e = with;
        if (crash_at) e.emplace_back("VESK_TEST_CRASH_AT", crash_at);
        int status = 0;
        std::string said = run(argv, e, &status);
        return {ended(status), said};
    }
    Ran install(const fs::path& at, const Env& with, const char* crash_at = nullptr) const {
        return command({tool(), "install", build.string(), at.string()}, with, crash_at);
    }
    Ran install() const { return install(prefix, env); }
    Ran uninstall(const fs::path& at, const Env& with) const {
        return command({tool(), "uninstall", at.string()}, with);
    }
    Ran uninstall() const { return uninstall(prefix, env); }

    static void relink(const fs::path& at, const fs::path& target) {
        fs::remove(at);
        fs::create_directory_symlink(target, at);
    }
};

// An entry of the install's that the user edited, mark and all, after an uninstall left it: with
// no record, it is not what this install writes, so it stays theirs.
void edited_entry_after_uninstall(World& w, const fs::path& data) {
    const fs::path entry = data / "applications/vesk.desktop";
    Ran ran = w.install();
    ASSERT_EQ(ran.ended, "exit 0") << ran.said;
    std::string edited = read_file(entry);
    edited.replace(edited.find("Name=Vesk"), 9, "Name=My Vesk\nX-My-Field=1");
    const fs::path rel = fs::relative(entry, w.root);
    w.both([&](const fs::path& r) { write(r / rel, edited); });
    ran = w.uninstall();
    ASSERT_EQ(ran.ended, "exit 0") << ran.said;
    EXPECT_TRUE(ran.says(entry.string() + " was left as it is")) << ran.said;
    ran = w.install();
    EXPECT_EQ(ran.ended, "exit 0") << ran.said;
    EXPECT_TRUE(ran.says(entry.string() + " was left as it is")) << ran.said;
    EXPECT_FALSE(ran.says("desktop entry " + entry.string())) << ran.said;
    EXPECT_TRUE(ran.says("icons in " + (data / "icons/hicolor").string())) << ran.said;
    EXPECT_EQ(read_file(entry), edited);
    ran = w.uninstall();
    EXPECT_EQ(ran.ended, "exit 0") << ran.said;
    w.expect_as_twin();
}

// After an install (with `release_before`, one as the release before left it), the user moves
// PREFIX/bin beside PREFIX and links it back by a relative link, as a dotfile manager does. The
// link still starts the program, an install run again replaces it and records it once, and an
// uninstall removes it where it now is.
void bin_moved_and_linked_back(World& w, bool release_before, bool install_again) {
    Ran ran = w.install();
    ASSERT_EQ(ran.ended, "exit 0") << ran.said;
    if (release_before) vesk::testing::as_left_by_release_before(w.prefix);
    w.both([](const fs::path& r) {
        fs::rename(r / "prefix/bin", r / "bin");
        fs::create_directory_symlink("../bin", r / "prefix/bin");
    });
    const fs::path link = w.prefix / "bin/vesk", program = w.prefix / "lib/vesk/bin/vesk";
    if (!release_before) {
        EXPECT_EQ(fs::weakly_canonical(link), program);
    }
    if (install_again) {
        ran = w.install();
        EXPECT_EQ(ran.ended, "exit 0") << ran.said;
        EXPECT_EQ(fs::weakly_canonical(link), program) << ran.said;
        const auto record = nlohmann::json::parse(read_file(w.prefix / "lib/vesk/.vesk-install"));
        std::vector<std::string> links;
        for (const auto& file : record.at("files")) {
            if (fs::path(file.get<std::string>()).filename() == "vesk") links.push_back(file);
        }
        EXPECT_EQ(links, std::vector<std::string>{(w.root / "bin/vesk").string()});
    }
    w.expect_removed(w.uninstall());
}

// After an install, the user moves the data folder into their dotfiles and links it back: the
// folders the install made are removed where they now are, as its files are.
void data_moved_and_linked_back(World& w, bool install_again) {
    Ran ran = w.install();
    ASSERT_EQ(ran.ended, "exit 0") << ran.said;
    w.both([](const fs::path& r) {
        fs::create_directories(r / "home/dots");
        fs::rename(r / "home/.local/share", r / "home/dots/share");
        fs::create_directory_symlink("../dots/share", r / "home/.local/share");
    });
    if (install_again) {
        ran = w.install();
        EXPECT_EQ(ran.ended, "exit 0") << ran.said;
        EXPECT_TRUE(fs::is_regular_file(w.home / "dots/share/applications/vesk.desktop"));
    }
    w.expect_removed(w.uninstall());
}

TEST(WorldChanged, EachCommandTrustsTheRecordOnlyWhereItStillHoldsAndLeavesTheUsersFiles) {
    const struct {
        const char* what;
        std::function<void(World&)> run;
    } rows[] = {
        {"an entry edited after an uninstall, with no record",
         [](World& w) { edited_entry_after_uninstall(w, w.data); }},
        {"the administrator's entry edited after an uninstall, in the system's data folder",
         [](World& w) {
             // As /usr/local is for root: PREFIX/share is where the desktop looks.
             w.both([](const fs::path& r) { fs::create_directories(r / "prefix/share"); });
             w.env = {{"HOME", w.home.string()},
                      {"XDG_DATA_DIRS", (w.prefix / "share").string() + ":/usr/share"}};
             edited_entry_after_uninstall(w, w.prefix / "share");
         }},
        {"the data home changed while the first is not there, then back",
         [](World& w) {
             const fs::path xa = w.root / "xa", xb = w.root / "xb";
             w.both([](const fs::path& r) {
                 write(r / "xa/mine.txt", "mine");
                 write(r / "xb/mine.txt", "mine");
             });
             Env on_xa = w.env, on_xb = w.env;
             on_xa[1].second = xa.string();
             on_xb[1].second = xb.string();
             Ran ran = w.install(w.prefix, on_xa);
             ASSERT_EQ(ran.ended, "exit 0") << ran.said;
             // A disk not mounted.
             w.both([](const fs::path& r) { fs::rename(r / "xa", r / "xa.away"); });
             ran = w.install(w.prefix, on_xb);
             ASSERT_EQ(ran.ended, "exit 0") << ran.said;
             // What cannot be looked at is not said to be removed, nor forgotten.
             const auto away = w.state(w.root / "xa.away");
             ran = w.uninstall(w.prefix, on_xb);
             EXPECT_EQ(ran.ended, "exit 1") << ran.said;
             EXPECT_FALSE(ran.says("removed Vesk")) << ran.said;
             EXPECT_TRUE(ran.says((xa / "applications/vesk.desktop").string())) << ran.said;
             EXPECT_EQ(w.state(w.root / "xa.away"), away);
             w.both([](const fs::path& r) { fs::rename(r / "xa.away", r / "xa"); });
             w.expect_removed(w.uninstall(w.prefix, on_xb));
         }},
        {"the dotfiles folder renamed and linked again",
         [](World& w) {
             w.both([](const fs::path& r) {
                 link_to(r / "prefix/bin", r / "dotfiles/bin");
                 link_to(r / "home/.local/share/applications", r / "dotfiles/applications");
             });
             Ran ran = w.install();
             ASSERT_EQ(ran.ended, "exit 0") << ran.said;
             // Said as the user reaches them, not where their links lead.
             EXPECT_TRUE(ran.says("started by " + (w.prefix / "bin/vesk").string() + "\n"))
                 << ran.said;
             EXPECT_TRUE(
                 ran.says("desktop entry " + (w.data / "applications/vesk.desktop").string()))
                 << ran.said;
             EXPECT_FALSE(ran.says((w.root / "dotfiles").string())) << ran.said;
             w.both([](const fs::path& r) {
                 fs::rename(r / "dotfiles", r / ".dotfiles");
                 World::relink(r / "prefix/bin", r / ".dotfiles/bin");
                 World::relink(r / "home/.local/share/applications", r / ".dotfiles/applications");
             });
             w.expect_removed(w.uninstall());
         }},
        {"bin turned back into a real folder",
         [](World& w) {
             w.both([](const fs::path& r) { link_to(r / "prefix/bin", r / "dotfiles/bin"); });
             Ran ran = w.install();
             ASSERT_EQ(ran.ended, "exit 0") << ran.said;
             w.both([](const fs::path& r) {
                 fs::remove(r / "prefix/bin");
                 EXPECT_EQ(vesk::testing::run_tool({"cp", "-a", (r / "dotfiles/bin").string(),
                                                    (r / "prefix/bin").string()}),
                           0);
             });
             ASSERT_TRUE(fs::is_symlink(w.prefix / "bin/vesk"));
             w.expect_removed(w.uninstall());
         }},
        {"bin moved and linked back, then uninstalled",
         [](World& w) { bin_moved_and_linked_back(w, false, false); }},
        {"bin moved and linked back, then installed again and uninstalled",
         [](World& w) { bin_moved_and_linked_back(w, false, true); }},
        {"bin moved and linked back after an install of the release before, then uninstalled",
         [](World& w) { bin_moved_and_linked_back(w, true, false); }},
        {"bin moved and linked back after an install of the release before, then installed "
         "again and uninstalled",
         [](World& w) { bin_moved_and_linked_back(w, true, true); }},
        {"the data folder moved and linked back, then uninstalled",
         [](World& w) { data_moved_and_linked_back(w, false); }},
        {"the data folder moved and linked back, then installed again and uninstalled",
         [](World& w) { data_moved_and_linked_back(w, true); }},
        {"lib moved to another folder and linked back",
         [](World& w) {
             Ran ran = w.install();
             ASSERT_EQ(ran.ended, "exit 0") << ran.said;
             fs::create_directories(w.root / "disk");
             fs::rename(w.prefix / "lib", w.root / "disk/lib");
             fs::create_directories(w.twin / "disk/lib");
             w.both([](const fs::path& r) {
                 fs::create_directory_symlink(r / "disk/lib", r / "prefix/lib");
             });
             // Found where the link leads and removed; installed there again, removed again.
             for (const bool installing : {false, true, false}) {
                 ran = installing ? w.install() : w.uninstall();
                 EXPECT_EQ(ran.ended, "exit 0") << ran.said;
                 if (installing) {
                     EXPECT_TRUE(fs::is_regular_file(w.root / "disk/lib/vesk/bin/vesk"));
                     EXPECT_EQ(fs::canonical(w.prefix / "bin/vesk"),
                               w.root / "disk/lib/vesk/bin/vesk");
                 } else {
                     EXPECT_TRUE(ran.says("removed Vesk from " + w.prefix.string())) << ran.said;
                     w.expect_as_twin();
                 }
             }
         }},
        {"a refused install into a PREFIX still to be made",
         [](World& w) {
             w.both([](const fs::path& r) {
                 write(r / "home/.local/share/applications/vesk.desktop", "theirs");
             });
             const Ran ran = w.install(w.root / "new/deep/prefix", w.env);
             EXPECT_EQ(ran.ended, "exit 1") << ran.said;
             EXPECT_TRUE(ran.says("nothing was installed")) << ran.said;
             w.expect_as_twin();
         }},
        {"an install into a PREFIX still to be made, killed, then an uninstall",
         [](World& w) {
             Ran ran = w.install(w.root / "new/deep/prefix", w.env, "staged");
             ASSERT_EQ(ran.ended, "SIGKILL") << ran.said;
             ASSERT_TRUE(fs::exists(w.root / "new/deep/prefix/lib"));
             ran = w.uninstall(w.root / "new/deep/prefix", w.env);
             EXPECT_EQ(ran.ended, "exit 1") << ran.said;
             EXPECT_TRUE(ran.says("Vesk is not installed in")) << ran.said;
             w.expect_as_twin();
         }},
        {"a kill while the entry was first written, then an uninstall",
         [](World& w) {
             const Ran ran = w.install();
             ASSERT_EQ(ran.ended, "exit 0") << ran.said;
             // What the kill leaves: the temporary file of a writer no longer running, and no
             // entry yet.
             const pid_t gone = [] {
                 const pid_t pid = ::fork();
                 if (pid == 0) ::_exit(0);
                 ::waitpid(pid, nullptr, 0);
                 return pid;
             }();
             const fs::path entry = w.data / "applications/vesk.desktop";
             fs::remove(entry);
             write(entry.parent_path() / (".vesk.desktop.vesk-new-" + std::to_string(gone) + "-0"),
                   "[Desktop Entry]\nType=Appl");
             const Ran again = w.uninstall();
             EXPECT_EQ(again.ended, "exit 0") << again.said;
             w.expect_as_twin();
         }},
        {"two PREFIXes sharing one data folder",
         [](World& w) {
             const fs::path second = w.root / "second";
             const fs::path entry = w.data / "applications/vesk.desktop";
             const fs::path icon = w.data / "icons/hicolor/48x48/apps/vesk.png";
             Ran ran = w.install();
             ASSERT_EQ(ran.ended, "exit 0") << ran.said;
             ran = w.install(second, w.env);
             ASSERT_EQ(ran.ended, "exit 0") << ran.said;
             // The entry is the first's: named as left, not as written.
             EXPECT_TRUE(ran.says(entry.string() + " was left as it is")) << ran.said;
             EXPECT_FALSE(ran.says("desktop entry " + entry.string())) << ran.said;
             const std::string first_entry = read_file(entry);
             ran = w.uninstall(second, w.env);
             EXPECT_EQ(ran.ended, "exit 0") << ran.said;
             EXPECT_EQ(read_file(entry), first_entry);
             ASSERT_TRUE(fs::is_regular_file(icon)) << ran.said;
             EXPECT_EQ(read_file(icon), "png");
             EXPECT_TRUE(ran.says((w.data / "icons").string())) << ran.said;
             ran = w.uninstall();
             EXPECT_EQ(ran.ended, "exit 0") << ran.said;
             w.expect_as_twin();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        World w;
        row.run(w);
    }
}

}  // namespace
}  // namespace vesk::updater::bundle
