// Each lifecycle command is killed before each change it makes, in turn: strace counts the calls
// that change the file system in an uncut run (mkdir, rename, unlink, link, symlink, chmod, chown,
// their *at forms, and opens that create a file), then stops the command with SIGKILL as it
// enters the Nth of each. The next command then runs, and the tree it leaves must be the one the
// uncut command followed by the same next command leaves, path by path: type, owner, mode,
// content and link text.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/core/bundle.hpp"
#include "tests/support/integration/release_fixture.hpp"

namespace vesk::updater::bundle {
namespace {

namespace fs = std::filesystem;
using vesk::testing::Env;
using vesk::testing::read_file;
using vesk::testing::run_tool;
using vesk::testing::SigningKey;
using vesk::testing::TempDir;

// The calls that change the file system. An open changes it only when it creates the file.
const std::vector<std::string> kChanges = {
    "mkdir",  "mkdirat", "rename",   "renameat",  "renameat2", "unlink", "unlinkat", "rmdir",
    "link",   "linkat",  "symlink",  "symlinkat", "chmod",     "fchmod", "fchmodat", "chown",
    "fchown", "lchown",  "fchownat", "open",      "openat",    "creat"};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ",") + n;
    return text;
}

// One cut: the Nth call of a syscall.
struct Cut {
    std::string syscall;
    int nth;
};

std::string shown(const Cut& cut) {
    return cut.syscall + " #" + std::to_string(cut.nth);
}

// The calls of an uncut run that changed something, from strace's log of it: each is a cut.
// Calls that failed changed nothing, and a cut before one is the cut after the change before it.
std::vector<Cut> cuts_in(const fs::path& log) {
    std::vector<Cut> cuts;
    std::map<std::string, int> seen;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        const auto paren = line.find('(');
        if (paren == std::string::npos || line.starts_with("---") || line.starts_with("+++")) {
            continue;
        }
        const std::string name = line.substr(0, paren);
        if (std::find(kChanges.begin(), kChanges.end(), name) == kChanges.end()) continue;
        const int nth = ++seen[name];
        const bool failed = line.find(") = -1 ") != std::string::npos;
        const bool opens = name == "open" || name == "openat";
        if (failed || (opens && line.find("O_CREAT") == std::string::npos)) continue;
        cuts.push_back({name, nth});
    }
    return cuts;
}

std::string ended(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("SIG") + sigabbrev_np(WTERMSIG(status));
    return "?";
}

// Runs `argv` with its standard error in its output.
std::string run(const std::vector<std::string>& argv, const Env& env, int* status) {
    std::vector<std::string> both = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    both.insert(both.end(), argv.begin(), argv.end());
    return vesk::testing::run(both, env, status);
}

// A build folder as make install reads it, holding a small bundle laid out as the real one is
// (program, helper, desktop entry, icons of two sizes and a scalable one, a licence, the marker),
// so that each round is quick and its changes few.
fs::path make_build(const fs::path& dir, const std::string& program) {
    const fs::path build = dir / ("build-" + program);
    const fs::path src = build / "bundle";
    std::string marker = std::string(kMarkerHeader) + "\n";
    const auto put = [&](const std::string& rel, const std::string& text, fs::perms perms) {
        fs::create_directories((src / rel).parent_path());
        std::ofstream(src / rel) << text;
        fs::permissions(src / rel, perms);
        marker += rel + "\n";
    };
    const auto exe = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                     fs::perms::others_read | fs::perms::others_exec;
    const auto file = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read;
    put("bin/vesk", program, exe);
    put("libexec/vesk-update-helper", "helper of " + program, exe);
    put("share/applications/vesk.desktop",
        read_file(fs::path(VESK_SOURCE_DIR) / "cmake/vesk.desktop"), file);
    for (const char* icon : {"hicolor/16x16/apps/vesk.png", "hicolor/48x48/apps/vesk.png",
                             "hicolor/scalable/apps/vesk.svg"}) {
        put(std::string("share/icons/") + icon, program + " " + icon, file);
    }
    put("share/licenses/THIRD-PARTY.txt", "works", file);
    std::ofstream(src / std::string(kMarkerName)) << marker;
    std::ofstream(build / "cmake_install.cmake")
        << "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}\" TYPE DIRECTORY "
           "USE_SOURCE_PERMISSIONS FILES \""
        << src.string() << "/\")\n";
    return build;
}

enum class Command { Install, Reinstall, Uninstall, Update, Start };

const char* name_of(Command c) {
    switch (c) {
        case Command::Install:
            return "install";
        case Command::Reinstall:
            return "reinstall";
        case Command::Uninstall:
            return "uninstall";
        case Command::Update:
            return "update";
        case Command::Start:
            return "start";
    }
    return "?";
}

// What is there before the command that is cut.
enum class Before {
    NewPrefix,    // PREFIX and the folder above it do not exist yet
    Installed,    // Vesk is installed at PREFIX
    UsersFileIn,  // the same, with a file the user added to the bundle
};

// A command that is cut, and the one that runs next.
struct Row {
    const char* name;
    Before before;
    Command cut;
    Command next;
    // The next command may also undo what was cut: the tree is then the one it leaves when run
    // without the cut command before it.
    bool may_undo = false;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// What every row needs once: two builds, and a signed release of the second to update to.
struct Releases {
    TempDir dir;
    fs::path build_one, build_two, archive;
    std::optional<SigningKey> key;
    std::string signature;

    Releases() {
        build_one = make_build(dir.path(), "one");
        build_two = make_build(dir.path(), "two");
        const fs::path update = dir / "update";
        fs::create_directories(update);
        EXPECT_EQ(
            run_tool({"cp", "-a", (build_two / "bundle").string(), (update / "vesk").string()}), 0);
        archive = dir / "vesk.tar.gz";
        EXPECT_EQ(run_tool({"tar", "-C", update.string(), "-czf", archive.string(), "vesk"}), 0);
        key.emplace(dir / "keys");
        signature = key->sign(archive);
    }
};

class KillSweep : public ::testing::TestWithParam<Row> {
  protected:
    static void SetUpTestSuite() { releases_ = new Releases(); }
    static void TearDownTestSuite() {
        delete releases_;
        releases_ = nullptr;
    }

    void SetUp() override {
        if (run_tool({"strace", "-V"}) != 0) GTEST_SKIP() << "strace is not installed";
        // A kill does not depend on what reached the disk: the rounds run in memory where they
        // can.
        const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0;
        const vesk::testing::EnvGuard in_memory(
            "TMPDIR", shm ? std::optional<std::string>("/dev/shm") : std::nullopt);
        tmp_.emplace();
        root_ = *tmp_ / "root";
        prefix_ = root_ / "new/prefix";
        env_ = {{"HOME", (root_ / "home").string()},
                {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
                {"XDG_DATA_DIRS", "/usr/share"}};
        tmp_->write("root/home/.local/share/applications/other.desktop", "theirs");
        const Row& row = GetParam();
        if (row.before != Before::NewPrefix) {
            int status = 0;
            const std::string said = run(argv(Command::Install), env_, &status);
            ASSERT_EQ(ended(status), "exit 0") << said;
        }
        if (row.before == Before::UsersFileIn) {
            tmp_->write("root/new/prefix/lib/vesk/share/notes.txt", "mine");
        }
        ASSERT_EQ(run_tool({"cp", "-a", root_.string(), (*tmp_ / "template").string()}), 0);
    }

    std::vector<std::string> argv(Command c) const {
        const fs::path tool = fs::path(VESK_BUILD_DIR) / "support/vesk-bundle-tool";
        const fs::path bundle = prefix_ / "lib/vesk";
        switch (c) {
            case Command::Install:
                return {tool, "install", releases_->build_one.string(), prefix_.string()};
            case Command::Reinstall:
                return {tool, "install", releases_->build_two.string(), prefix_.string()};
            case Command::Uninstall:
                return {tool, "uninstall", prefix_.string()};
            case Command::Update:
                return {VESK_UPDATE_RUNNER,   "update",
                        bundle.string(),      releases_->archive.string(),
                        releases_->signature, releases_->key->public_key()};
            case Command::Start:
                return {VESK_UPDATE_RUNNER, "start", bundle.string()};
        }
        return {};
    }

    // Back to the tree as it was before the command that is cut.
    void restore() const {
        fs::remove_all(root_);
        ASSERT_EQ(run_tool({"cp", "-a", (*tmp_ / "template").string(), root_.string()}), 0);
    }

    std::map<std::string, std::string> tree() const { return vesk::testing::snapshot_owned(root_); }

    // Runs `c` under strace with `options`; returns what it said.
    std::string traced(Command c, const std::vector<std::string>& options, int* status) const {
        std::vector<std::string> args = {"strace", "-qq"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back("--");
        for (const auto& a : argv(c)) args.push_back(a);
        return run(args, env_, status);
    }

    // The tree the next command leaves, run on `after`, with what it said.
    std::map<std::string, std::string> next_on(Command next, std::string& said) const {
        int status = 0;
        said = run(argv(next), env_, &status);
        said += ended(status);
        return tree();
    }

    static Releases* releases_;
    std::optional<TempDir> tmp_;
    fs::path root_, prefix_;
    Env env_;
};

Releases* KillSweep::releases_ = nullptr;

// Where two trees differ, a line a path, the first few.
std::string differences(const std::map<std::string, std::string>& want,
                        const std::map<std::string, std::string>& got) {
    std::vector<std::string> lines;
    for (const auto& [path, what] : want) {
        const auto it = got.find(path);
        if (it == got.end()) {
            lines.push_back("missing " + path + " (" + what.substr(0, 40) + ")");
        } else if (it->second != what) {
            lines.push_back("changed " + path + ": " + it->second.substr(0, 40) + " instead of " +
                            what.substr(0, 40));
        }
    }
    for (const auto& [path, what] : got) {
        if (!want.contains(path))
            lines.push_back("extra " + path + " (" + what.substr(0, 40) + ")");
    }
    std::string text;
    for (std::size_t i = 0; i < lines.size() && i < 6; ++i) text += "\n    " + lines[i];
    if (lines.size() > 6) text += "\n    and " + std::to_string(lines.size() - 6) + " more";
    return text;
}

TEST_P(KillSweep, NextCommandLeavesTheUncutTree) {
    const Row& row = GetParam();
    const fs::path log = *tmp_ / "calls.log";
    std::string said;

    // The uncut run, its calls logged, then the next command: the tree every cut must end in.
    int status = 0;
    said = traced(row.cut, {"-o", log.string(), "-e", "trace=" + joined(kChanges)}, &status);
    ASSERT_EQ(ended(status), "exit 0") << said;
    const auto cuts = cuts_in(log);
    ASSERT_FALSE(cuts.empty()) << read_file(log);
    RecordProperty("cuts", static_cast<int>(cuts.size()));
    const auto uncut = next_on(row.next, said);
    std::optional<std::map<std::string, std::string>> undone;
    if (row.may_undo) {
        restore();
        undone = next_on(row.next, said);
    }

    std::vector<std::string> failed;
    for (const auto& cut : cuts) {
        restore();
        said = traced(row.cut,
                      {"-o", "/dev/null", "-e", "trace=" + cut.syscall, "-e",
                       "inject=" + cut.syscall + ":signal=KILL:when=" + std::to_string(cut.nth)},
                      &status);
        // strace ends as its tracee did.
        if (ended(status) != "SIGKILL" && ended(status) != "exit 137") {
            failed.push_back(shown(cut) + ": not cut (" + ended(status) + ")\n" + said);
            continue;
        }
        const auto got = next_on(row.next, said);
        if (got != uncut && (!undone || got != *undone)) {
            failed.push_back(shown(cut) + ":" + differences(uncut, got) + "\n  " +
                             name_of(row.next) + " said: " + said);
        }
    }
    std::string report;
    for (const auto& f : failed) report += f + "\n";
    EXPECT_TRUE(failed.empty()) << failed.size() << " of " << cuts.size() << " cuts of "
                                << name_of(row.cut) << " left a tree that " << name_of(row.next)
                                << " did not make whole:\n"
                                << report;
}

INSTANTIATE_TEST_SUITE_P(
    Commands, KillSweep,
    ::testing::Values(
        Row{"InstallIntoNewPrefixThenInstall", Before::NewPrefix, Command::Install,
            Command::Install},
        Row{"InstallIntoNewPrefixThenUninstall", Before::NewPrefix, Command::Install,
            Command::Uninstall},
        Row{"ReinstallThenReinstall", Before::UsersFileIn, Command::Reinstall, Command::Reinstall},
        Row{"ReinstallThenUninstall", Before::UsersFileIn, Command::Reinstall, Command::Uninstall},
        Row{"UninstallThenUninstall", Before::UsersFileIn, Command::Uninstall, Command::Uninstall},
        // An install over what a cut uninstall left may also take it back as an install.
        Row{"UninstallThenInstall", Before::UsersFileIn, Command::Uninstall, Command::Install,
            true},
        Row{"UninstallWithNothingAddedThenUninstall", Before::Installed, Command::Uninstall,
            Command::Uninstall},
        Row{"UpdateThenUpdate", Before::UsersFileIn, Command::Update, Command::Update},
        // The start finishes an update that was cut off, or undoes it.
        Row{"UpdateThenStart", Before::UsersFileIn, Command::Update, Command::Start, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vesk::updater::bundle
