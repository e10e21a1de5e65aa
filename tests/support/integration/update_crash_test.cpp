// Updates and installs against real process deaths: each is killed at every step between the
// moves of the bundle and at random moments, and the next start, update or install must leave
// a whole bundle, old or new, with the user's files in it or kept beside it, and nothing
// outside it changed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "support/core/bundle.hpp"
#include "tests/support/integration/release_fixture.hpp"

namespace vesk::updater::bundle {
namespace {

namespace fs = std::filesystem;
using vesk::testing::finish;
using vesk::testing::read_file;
using vesk::testing::run;
using vesk::testing::run_tool;
using vesk::testing::SigningKey;
using vesk::testing::spawn;
using vesk::testing::Spawned;
using vesk::testing::TempDir;

// Every path below `root` but the bundle `bundle_rel` and what is kept beside it.
std::map<std::string, std::string> outside(const fs::path& root, const std::string& bundle_rel) {
    return vesk::testing::snapshot(root, [&](const std::string& rel) {
        return rel == bundle_rel || rel.starts_with(bundle_rel + ".previous");
    });
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A kill does not depend on what reached the disk, so the rounds run in memory where there is a
// tmpfs: syncing every file of every round would take most of their time on a busy disk.
void make_in_memory(std::optional<TempDir>& dir) {
    const bool shm = ::access("/dev/shm", W_OK | X_OK) == 0;
    const vesk::testing::EnvGuard in_memory(
        "TMPDIR", shm ? std::optional<std::string>("/dev/shm") : std::nullopt);
    dir.emplace();
}

// The bundle holds every file its marker lists.
::testing::AssertionResult is_whole(const fs::path& bundle) {
    std::ifstream marker(bundle / std::string(kMarkerName));
    std::string line;
    if (!std::getline(marker, line) || line != kMarkerHeader) {
        return ::testing::AssertionFailure() << bundle << " has no marker";
    }
    while (std::getline(marker, line)) {
        if (!line.empty() && !fs::is_regular_file(fs::symlink_status(bundle / line))) {
            return ::testing::AssertionFailure() << bundle << " misses " << line;
        }
    }
    return ::testing::AssertionSuccess();
}

// ---- updates -------------------------------------------------------------------------------

constexpr int kReleaseFiles = 400;
// The moves of an update, in order.
const std::vector<std::string> kUpdateSteps = {"unpacked", "synced", "exchanged", "settling",
                                               "settled"};

// A release's files: each says which release it belongs to.
void write_release(const fs::path& bundle, const std::string& version,
                   const std::string& only_here) {
    std::string marker = std::string(kMarkerHeader) + "\n";
    const auto put = [&](const std::string& rel) {
        fs::create_directories((bundle / rel).parent_path());
        std::ofstream(bundle / rel) << version << " " << rel;
        marker += rel + "\n";
    };
    put("bin/vesk");
    put(only_here);
    for (int i = 0; i < kReleaseFiles; ++i) put("share/f/" + std::to_string(i) + ".txt");
    std::ofstream(bundle / std::string(kMarkerName)) << marker;
}

// "old" or "new" when every file of the bundle's marker is there and of that release.
std::string release_of(const fs::path& bundle) {
    if (!is_whole(bundle)) return "not whole";
    std::ifstream marker(bundle / std::string(kMarkerName));
    std::string line, version;
    std::getline(marker, line);
    while (std::getline(marker, line)) {
        const std::string content = read_file(bundle / line);
        const std::string of = content.substr(0, content.find(' '));
        if (version.empty()) version = of;
        if (of != version) return "mixed";
    }
    return version;
}

class UpdateCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        key_.emplace(tmp_ / "keys");
        const fs::path src = tmp_ / "src";
        write_release(src / "vesk", "new", "share/new.txt");
        archive_ = tmp_ / "vesk.tar.gz";
        ASSERT_EQ(run_tool({"tar", "-C", src.string(), "-czf", archive_.string(), "vesk"}), 0);
        signature_ = key_->sign(archive_);
    }

    // The program's own install thread, downloading the same release from a loopback server.
    std::vector<std::string> download_argv(const fs::path& prefix,
                                           const std::string& bundle = "lib/vesk") {
        if (!server_) {
            server_.emplace();
            fs::copy_file(archive_, server_->root() / "vesk.tar.gz");
            server_->set_routes({{"/vesk.tar.gz", {{"file", "vesk.tar.gz"}}}});
        }
        return {VESK_UPDATE_RUNNER,           "download", (prefix / bundle).string(),
                server_->url("/vesk.tar.gz"), signature_, key_->public_key(),
                server_->ca_file().string()};
    }

    // A prefix as `make install` leaves it, the user's files added to the bundle, and other
    // programs' files around it.
    fs::path make_prefix(const TempDir& dir) const {
        const fs::path prefix = dir / "prefix";
        write_release(prefix / "lib/vesk", "old", "share/old-only.txt");
        dir.write("prefix/lib/vesk/share/notes.txt", "mine");
        dir.write("prefix/lib/vesk/plugins/mine/a.txt", "mine");
        dir.write("prefix/lib/vesk/share/new.txt", "mine, before the release shipped one");
        fs::create_directories(prefix / "bin");
        fs::create_symlink("../lib/vesk/bin/vesk", prefix / "bin/vesk");
        dir.write("prefix/bin/other-tool", "theirs");
        dir.write("prefix/lib/other/libother.so", "theirs");
        return prefix;
    }

    std::vector<std::string> update_argv(const fs::path& prefix,
                                         const std::string& bundle = "lib/vesk") const {
        return {VESK_UPDATE_RUNNER, "update",   (prefix / bundle).string(),
                archive_.string(),  signature_, key_->public_key()};
    }

    // What must hold after any update, cut off or not, once the next start or update ran.
    void expect_settled(const fs::path& prefix,
                        const std::map<std::string, std::string>& around) const {
        const fs::path bundle = prefix / "lib/vesk";
        const std::string release = release_of(bundle);
        ASSERT_TRUE(release == "old" || release == "new") << release;
        EXPECT_EQ(read_file(bundle / "share/notes.txt"), "mine");
        EXPECT_EQ(read_file(bundle / "plugins/mine/a.txt"), "mine");
        const fs::path kept = release == "old" ? bundle : prefix / "lib/vesk.previous";
        EXPECT_EQ(read_file(kept / "share/new.txt"), "mine, before the release shipped one");
        const std::vector<std::string> old_names = {"other", "vesk"};
        const std::vector<std::string> new_names = {"other", "vesk", "vesk.previous"};
        EXPECT_EQ(names_in(prefix / "lib"), release == "old" ? old_names : new_names);
        EXPECT_EQ(outside(prefix, "lib/vesk"), around);
    }

    TempDir tmp_;
    std::optional<SigningKey> key_;
    std::optional<vesk::testing::ReleaseServer> server_;
    fs::path archive_;
    std::string signature_;
};

TEST_F(UpdateCrash, AnUpdateCutOffAtAnyStepIsFinishedOrUndoneAtTheNextStartOrUpdate) {
    struct Expectation {
        std::string step;
        const char* note;  // what the next start says it did
    };
    const std::vector<Expectation> steps = {
        {"unpacked", "An update that was cut off was undone; the app from before it is in place."},
        {"synced", "An update that was cut off was undone; the app from before it is in place."},
        {"exchanged", "An update that was cut off was finished."},
        {"settling", "An update that was cut off was finished."},
        {"settled", "An update that was cut off was finished."},
    };
    ASSERT_EQ(steps.size(), kUpdateSteps.size());
    for (const auto& s : steps) {
        for (const bool by_update : {false, true}) {
            for (const bool downloaded : {false, true}) {
                SCOPED_TRACE(s.step + (downloaded ? " of a download" : " of the helper") +
                             (by_update ? ", then updated" : ", then started"));
                std::optional<TempDir> dir;
                make_in_memory(dir);
                const fs::path prefix = make_prefix(*dir);
                const auto around = outside(prefix, "lib/vesk");
                int status = 0;
                run(downloaded ? download_argv(prefix) : update_argv(prefix),
                    {{"VESK_TEST_CRASH_AT", s.step}, {"no_proxy", "*"}, {"NO_PROXY", "*"}},
                    &status);
                ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
                // Cut off, the bundle's place still holds a whole program.
                const std::string cut = release_of(prefix / "lib/vesk");
                EXPECT_TRUE(cut == "old" || cut == "new") << cut;

                const std::string said =
                    by_update ? run(downloaded ? download_argv(prefix) : update_argv(prefix),
                                    {{"no_proxy", "*"}, {"NO_PROXY", "*"}}, &status)
                              : run({VESK_UPDATE_RUNNER, "start", (prefix / "lib/vesk").string()},
                                    {}, &status);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
                EXPECT_EQ(said.substr(0, said.find('\n')), s.note);
                if (s.step == "settled" || s.step == "settling") {
                    EXPECT_NE(
                        said.find("Files you added that the new version also ships are kept in " +
                                  (prefix / "lib/vesk.previous").string() + "."),
                        std::string::npos)
                        << said;
                }
                expect_settled(prefix, around);
                if (by_update) {
                    EXPECT_EQ(release_of(prefix / "lib/vesk"), "new");
                }
            }
        }
    }
}

TEST_F(UpdateCrash, AnUpdateKilledAtRandomMomentsLosesNothing) {
    constexpr int kKills = 24;
    // How long an undisturbed update takes, to spread the kill points over it.
    std::chrono::microseconds full_run{0};
    {
        std::optional<TempDir> dir;
        make_in_memory(dir);
        const fs::path prefix = make_prefix(*dir);
        const auto around = outside(prefix, "lib/vesk");
        const auto start = std::chrono::steady_clock::now();
        int status = 0;
        run(update_argv(prefix), {}, &status);
        full_run = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        expect_settled(prefix, around);
        EXPECT_EQ(release_of(prefix / "lib/vesk"), "new");
    }

    std::mt19937 random(20261213);
    int cut_off = 0;
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("kill point " + std::to_string(k));
        std::optional<TempDir> dir;
        make_in_memory(dir);
        const fs::path prefix = make_prefix(*dir);
        const auto around = outside(prefix, "lib/vesk");
        const auto slot = full_run / kKills;
        std::uniform_int_distribution<long> jitter(0, std::max<long>(1, slot.count()));
        const auto delay = slot * k + std::chrono::microseconds(jitter(random));

        const Spawned update = spawn(update_argv(prefix));
        std::this_thread::sleep_for(delay);
        ::kill(update.pid, SIGKILL);
        int status = 0;
        finish(update, &status);
        // An update that ended before its kill point shows the estimate was long: shorten it.
        if (WIFEXITED(status)) {
            full_run = full_run * 3 / 4;
        } else {
            ++cut_off;
        }
        // Half are found by the next start, half by the next update.
        if (k % 2 == 0) {
            run({VESK_UPDATE_RUNNER, "start", (prefix / "lib/vesk").string()}, {}, &status);
        } else {
            run(update_argv(prefix), {}, &status);
            EXPECT_EQ(release_of(prefix / "lib/vesk"), "new");
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        expect_settled(prefix, around);
    }
    EXPECT_GE(cut_off, kKills / 3);
}

TEST_F(UpdateCrash, TwoBundlesSideBySideAreEachRecoveredOnlyByTheirOwnStart) {
    const auto kept = [](const fs::path& prefix, const std::string& name) {
        return "Files you added that the new version also ships are kept in " +
               (prefix / "lib" / (name + ".previous")).string() + ".";
    };
    for (const bool downloaded : {false, true}) {
        SCOPED_TRACE(downloaded ? "downloads" : "the helper");
        std::optional<TempDir> dir;
        make_in_memory(dir);
        const fs::path prefix = make_prefix(*dir);
        // A second bundle beside the first, with files of its user's.
        write_release(prefix / "lib/vesk-other", "old", "share/old-only.txt");
        dir->write("prefix/lib/vesk-other/share/notes.txt", "other's");
        dir->write("prefix/lib/vesk-other/share/new.txt", "other's, before the release");
        const auto argv = [&](const std::string& bundle) {
            return downloaded ? download_argv(prefix, bundle) : update_argv(prefix, bundle);
        };
        const std::vector<std::pair<std::string, std::string>> env = {{"no_proxy", "*"},
                                                                      {"NO_PROXY", "*"}};
        // Each cut off after its exchange, the user's files still in the previous bundles.
        int status = 0;
        for (const auto& [bundle, step] :
             {std::pair<std::string, std::string>{"lib/vesk", "exchanged"},
              {"lib/vesk-other", "settling"}}) {
            auto with_step = env;
            with_step.emplace_back("VESK_TEST_CRASH_AT", step);
            run(argv(bundle), with_step, &status);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << bundle;
        }
        const auto stages = [&] {
            std::vector<std::string> found;
            for (const auto& name : names_in(prefix / "lib")) {
                // A killed command's lock stays until the next command takes it.
                if (name.starts_with(".vesk-") && !name.ends_with(".lock")) {
                    found.push_back(name.substr(name.rfind('.')));
                }
            }
            std::sort(found.begin(), found.end());
            return found;
        };
        ASSERT_EQ(stages(), (std::vector<std::string>{".vesk", ".vesk-other"}));

        // The other bundle's start finishes its own update and leaves the first one's alone.
        std::string said =
            run({VESK_UPDATE_RUNNER, "start", (prefix / "lib/vesk-other").string()}, {}, &status);
        EXPECT_EQ(said,
                  "An update that was cut off was finished.\n" + kept(prefix, "vesk-other") + "\n");
        EXPECT_EQ(release_of(prefix / "lib/vesk-other"), "new");
        EXPECT_EQ(read_file(prefix / "lib/vesk-other/share/notes.txt"), "other's");
        EXPECT_EQ(vesk::testing::snapshot(prefix / "lib/vesk-other.previous"),
                  (std::map<std::string, std::string>{
                      {"share", "/"}, {"share/new.txt", "other's, before the release"}}));
        EXPECT_EQ(stages(), std::vector<std::string>{".vesk"});
        EXPECT_FALSE(fs::exists(prefix / "lib/vesk/share/notes.txt"));

        said = run({VESK_UPDATE_RUNNER, "start", (prefix / "lib/vesk").string()}, {}, &status);
        EXPECT_EQ(said, "An update that was cut off was finished.\n" + kept(prefix, "vesk") + "\n");
        EXPECT_EQ(release_of(prefix / "lib/vesk"), "new");
        EXPECT_EQ(read_file(prefix / "lib/vesk/share/notes.txt"), "mine");
        EXPECT_EQ(read_file(prefix / "lib/vesk/plugins/mine/a.txt"), "mine");
        EXPECT_EQ(read_file(prefix / "lib/vesk.previous/share/new.txt"),
                  "mine, before the release shipped one");
        EXPECT_EQ(read_file(prefix / "lib/vesk-other/share/notes.txt"), "other's");
        EXPECT_EQ(stages(), std::vector<std::string>{});
    }
}

// ---- installs ------------------------------------------------------------------------------

// `make install` into a prefix of a user of its own, with their files in the bundle and other
// programs' files beside it; each round starts again from a copy of it at the same place, since
// the install's record names absolute paths.
class InstallCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        make_in_memory(tmp_);
        const TempDir& tmp_ = *this->tmp_;
        root_ = tmp_ / "root";
        prefix_ = root_ / "prefix";
        env_ = {{"HOME", (root_ / "home").string()},
                {"XDG_DATA_HOME", (root_ / "home/.local/share").string()},
                {"XDG_DATA_DIRS", "/usr/share"}};
        tmp_.write("root/prefix/bin/other-tool", "theirs");
        tmp_.write("root/home/.local/share/applications/other.desktop", "theirs");
        int status = 0;
        const std::string said = install(&status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
        // The user's files; one of them has a name the next install ships (taken out of the
        // installed bundle's list of its own files).
        const fs::path bundle = prefix_ / "lib/vesk";
        tmp_.write("root/prefix/lib/vesk/share/notes.txt", "mine");
        std::string marker = read_file(bundle / std::string(kMarkerName));
        const std::string shipped = "share/licenses/THIRD-PARTY.txt";
        marker.erase(marker.find(shipped + "\n"), shipped.size() + 1);
        std::ofstream(bundle / std::string(kMarkerName)) << marker;
        std::ofstream(bundle / shipped) << "mine";
        ASSERT_EQ(run_tool({"cp", "-a", root_.string(), (tmp_ / "template").string()}), 0);
        around_ = outside(root_, "prefix/lib/vesk");
    }

    std::string install(int* status, const std::string& crash_at = "") const {
        auto env = env_;
        if (!crash_at.empty()) env.emplace_back("VESK_TEST_CRASH_AT", crash_at);
        return run(install_argv(), env, status);
    }

    // What make install runs.
    std::vector<std::string> install_argv() const {
        return {fs::path(VESK_BUILD_DIR) / "support/vesk-bundle-tool", "install", VESK_BUILD_DIR,
                prefix_.string()};
    }

    void restore() const {
        fs::remove_all(root_);
        ASSERT_EQ(run_tool({"cp", "-a", (*tmp_ / "template").string(), root_.string()}), 0);
    }

    // A whole bundle, the one from before (holding the user's file of a shipped name) or the
    // new one (the user's file kept beside it), and nothing else changed.
    void expect_settled(bool finished) const {
        const fs::path bundle = prefix_ / "lib/vesk";
        ASSERT_TRUE(is_whole(bundle));
        EXPECT_EQ(read_file(bundle / "share/notes.txt"), "mine");
        const bool old = read_file(bundle / "share/licenses/THIRD-PARTY.txt") == "mine";
        if (finished) {
            EXPECT_FALSE(old);
        }
        if (!old) {
            EXPECT_EQ(read_file(prefix_ / "lib/vesk.previous/share/licenses/THIRD-PARTY.txt"),
                      "mine");
        }
        const std::vector<std::string> old_names = {"vesk"};
        const std::vector<std::string> new_names = {"vesk", "vesk.previous"};
        EXPECT_EQ(names_in(prefix_ / "lib"), old ? old_names : new_names);
        EXPECT_EQ(outside(root_, "prefix/lib/vesk"), around_);
    }

    std::optional<TempDir> tmp_;
    fs::path root_, prefix_;
    std::vector<std::pair<std::string, std::string>> env_;
    std::map<std::string, std::string> around_;
};

TEST_F(InstallCrash, AnInstallCutOffAtAnyStepIsFinishedOrUndoneByTheNextStartOrInstall) {
    std::vector<std::string> steps = {"staged"};
    steps.insert(steps.end(), kUpdateSteps.begin() + 1, kUpdateSteps.end());
    steps.push_back("placed");
    for (const auto& step : steps) {
        SCOPED_TRACE(step);
        restore();
        int status = 0;
        install(&status, step);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_TRUE(is_whole(prefix_ / "lib/vesk"));
        // The program's start finds it first, then an install runs to its end.
        const std::string said =
            run({VESK_UPDATE_RUNNER, "start", (prefix_ / "lib/vesk").string()}, {}, &status);
        if (step == "staged" || step == "synced") {
            EXPECT_EQ(said,
                      "An install that was cut off was undone; the app from before it is in "
                      "place.\n");
        } else if (step != "placed") {
            EXPECT_EQ(said.substr(0, said.find('\n')), "An install that was cut off was finished.");
        }
        expect_settled(false);
        const std::string output = install(&status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        expect_settled(true);
    }
}

TEST_F(InstallCrash, CtrlCAtAnyStepLosesNothingAndSaysSoInOneLine) {
    // The install and the tool it runs get the signal together, as from a terminal; a closed
    // terminal's SIGHUP and a SIGTERM end it the same way.
    std::vector<std::pair<std::string, int>> cuts = {{"staged", SIGINT}};
    for (auto it = kUpdateSteps.begin() + 1; it != kUpdateSteps.end(); ++it) {
        cuts.emplace_back(*it, SIGINT);
    }
    cuts.insert(cuts.end(), {{"placed", SIGINT}, {"exchanged", SIGHUP}, {"exchanged", SIGTERM}});
    for (const auto& [step, signal] : cuts) {
        const std::string name = sigabbrev_np(signal);
        SCOPED_TRACE(step + " by SIG" + name);
        restore();
        auto env = env_;
        env.emplace_back("VESK_TEST_CRASH_AT", step);
        env.emplace_back("VESK_TEST_CRASH_SIGNAL", name);
        std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        const auto command = install_argv();
        argv.insert(argv.end(), command.begin(), command.end());
        int status = 0;
        const std::string output = run(argv, env, &status);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << output;
        EXPECT_EQ(output.find("Traceback"), std::string::npos) << output;
        const std::string last = output.substr(output.rfind('\n', output.size() - 2) + 1);
        EXPECT_TRUE(last.starts_with("install: cut off by SIG" + name)) << output;
        EXPECT_TRUE(is_whole(prefix_ / "lib/vesk"));

        const std::string said =
            run({VESK_UPDATE_RUNNER, "start", (prefix_ / "lib/vesk").string()}, {}, &status);
        // Nothing is left for the start: a signal is acted on between steps, so before the
        // exchange the install took back what it staged, and once it began it was finished.
        EXPECT_EQ(said, "");
        expect_settled(false);
        const std::string again = install(&status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << again;
        expect_settled(true);
    }
}

TEST_F(InstallCrash, AnInstallKilledAtRandomMomentsLosesNothing) {
    constexpr int kKills = 5;
    restore();
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    install(&status);
    const auto full_run = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::mt19937 random(1213);
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("kill point " + std::to_string(k));
        restore();
        const auto slot = full_run / kKills;
        std::uniform_int_distribution<long> jitter(0, std::max<long>(1, slot.count()));
        const Spawned p = spawn(install_argv(), env_);
        std::this_thread::sleep_for(slot * k + std::chrono::microseconds(jitter(random)));
        ::kill(-p.pid, SIGKILL);
        finish(p, &status);
        // The next install finds what the cut-off one left.
        const std::string output = install(&status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        expect_settled(true);
    }
}

}  // namespace
}  // namespace vesk::updater::bundle
