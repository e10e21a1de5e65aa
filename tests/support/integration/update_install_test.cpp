/*
 * Integration tests for installing an update. Each test builds release archives with the system
 * tar, serves them from a local release server whose CA file the client is given, signs them with
 * a test key and runs run_install or an UpdateManager against a bundle folder in a temporary
 * directory. The UpdateInstall fixture shares one server and two keys across the suite, and before
 * each test it writes a fresh old bundle and release archive. publish turns an archive into a
 * served route and a Release aimed at bundle_; install collects the events, and outcome reduces
 * them to an error string. Failure cases check the error text and also that the old bundle, and
 * the folder around it, are unchanged.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/core/bundle.hpp"
#include "support/core/updater.hpp"
#include "support/headless/update_manager.hpp"
#include "tests/common/unprivileged.hpp"
#include "tests/support/integration/release_fixture.hpp"

namespace vesk::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vesk::testing::EnvGuard;
using vesk::testing::read_file;
using vesk::testing::ReleaseServer;
using vesk::testing::run_tool;
using vesk::testing::SigningKey;
using vesk::testing::snapshot;
using vesk::testing::TempDir;

// A release archive made with tar from a folder, as the release process would.
fs::path make_archive(const TempDir& tmp, const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& files,
                      std::vector<std::string> extra_tar_args = {}) {
    // Each archive gets its own source folder named after it, so archives with different names
    // never mix files; reusing a name would add to the files already there.
    const fs::path src = tmp / ("src-" + name);
    for (const auto& [rel, content] : files) {
        fs::create_directories((src / rel).parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before tar reads it.
        std::ofstream(src / rel) << content;
    }
    const fs::path archive = tmp / name;
    std::vector<std::string> argv = {"tar", "-C", src.string(), "-czf", archive.string()};
    // Extra options such as -P and --transform are placed after the archive name and before the
    // member names.
    argv.insert(argv.end(), extra_tar_args.begin(), extra_tar_args.end());
    // Only the top-level entries are named and tar recurses into them, so "Vesk" also brings
    // Vesk/bin and Vesk/bin/vesk and their folders into the archive. With two top-level folders
    // the order comes from directory_iterator and is unspecified.
    for (const auto& entry : fs::directory_iterator(src)) argv.push_back(entry.path().filename());
    // EXPECT rather than ASSERT: a failed tar is recorded, but the path is still returned, and the
    // test goes on to fail later with a clearer message.
    EXPECT_EQ(run_tool(argv), 0);
    return archive;
}

// Archives with tar, in the order given and without recursing, a tree described line by line:
// "name/" a folder, "name -> target" a symbolic link, "name" a file holding its own name.
fs::path tar_tree(const TempDir& tmp, const std::string& name,
                  const std::vector<std::string>& lines,
                  std::vector<std::string> extra_tar_args = {}) {
    const fs::path src = tmp / ("src-" + name);
    std::vector<std::string> argv = {
        "tar", "-C", src.string(), "-czf", (tmp / name).string(), "--no-recursion"};
    argv.insert(argv.end(), extra_tar_args.begin(), extra_tar_args.end());
    for (const auto& line : lines) {
        // When there is no arrow, find gives npos and substr(0, npos) keeps the whole line as the
        // name.
        const auto arrow = line.find(" -> ");
        const std::string rel = line.substr(0, arrow);
        // Parent folders are made on disk even when they are not listed; only the listed names go
        // into the archive.
        fs::create_directories((src / rel).parent_path());
        if (arrow != std::string::npos) {
            // The target is the text after the four characters of " -> ". It is stored as written
            // and may dangle, as "later/.." does before "later" exists.
            fs::create_symlink(line.substr(arrow + 4), src / rel);
        } else if (rel.back() == '/') {
            fs::create_directories(src / rel);
        } else {
            // A file's content is its own relative path, so "Vesk/share/data.txt" holds exactly
            // that text; the link test reads it back through links.
            std::ofstream(src / rel) << rel;
        }
        // The trailing slash is dropped for tar, so "Vesk/" is archived as the member "Vesk".
        argv.push_back(rel.back() == '/' ? rel.substr(0, rel.size() - 1) : rel);
    }
    EXPECT_EQ(run_tool(argv), 0);
    return tmp / name;
}

// An installed bundle: its files and the marker that lists them as its own.
void write_bundle(const fs::path& bundle,
                  const std::vector<std::pair<std::string, std::string>>& files) {
    // The marker is the header line followed by one relative path per line. For bin/vesk and
    // share/data.txt it reads header, bin/vesk, share/data.txt, with each line ending in a
    // newline.
    std::string marker = std::string(bundle::kMarkerHeader) + "\n";
    for (const auto& [rel, content] : files) {
        fs::create_directories((bundle / rel).parent_path());
        std::ofstream(bundle / rel) << content;
        marker += rel + "\n";
    }
    // The marker is written after the files and does not list itself.
    std::ofstream(bundle / std::string(bundle::kMarkerName)) << marker;
}

// One server and both keys serve every test in the suite. Per-test server state is reset in SetUp
// and rebuilt through publish.
class UpdateInstall : public ::testing::Test {
  protected:
    // keys_ is created before the two SigningKeys because they keep their files under its path.
    static void SetUpTestSuite() {
        server_ = new ReleaseServer();
        keys_ = new TempDir();
        key_ = new SigningKey(keys_->path() / "good");
        other_key_ = new SigningKey(keys_->path() / "other");
    }
    // Teardown runs in reverse order of creation, so the keys go before the folder that holds
    // them.
    static void TearDownTestSuite() {
        delete other_key_;
        delete key_;
        delete keys_;
        delete server_;
    }

    void SetUp() override {
        // Clearing the request log lets each test check only its own downloads, such as the single
        // request in the first test and the empty log in the not-a-bundle test.
        server_->clear_requests();
        // The apps folder holds only the bundle. expect_old_bundle_intact relies on that when it
        // lists the names beside the bundle.
        bundle_ = tmp_ / "apps" / "Vesk";
        write_old_bundle();
        release_archive_ =
            make_archive(tmp_, "vesk.tar.gz",
                         {{"Vesk/bin/vesk", "new program"}, {"Vesk/share/data.txt", "new data"}});
    }

    // Serves `archive` under `path` and returns a release that points at it.
    Release publish(const fs::path& archive, const std::string& path = "/vesk.tar.gz",
                    json route = json::object()) {
        // The file is stored under its own filename, and the route refers to it by that name. Two
        // archives with the same filename would replace each other on the server.
        fs::copy_file(archive, server_->root() / archive.filename(),
                      fs::copy_options::overwrite_existing);
        route["file"] = archive.filename().string();
        // routes_ accumulates across calls, and the whole map is sent again each time. Paths
        // published earlier in the same test therefore stay served.
        routes_[path] = route;
        server_->set_routes(routes_);
        Release r;
        r.version = "0.2.0";
        r.url = server_->url(path);
        // The signature covers the archive being published, made with the good key. Cases that
        // need a mismatch replace it after publish returns.
        r.signature = key_->sign(archive);
        r.format = "app";
        r.target = std::string(target_name());
        r.public_key = key_->public_key();
        r.options.ca_file = server_->ca_file();
        r.options.connect_timeout_secs = 5;
        r.options.low_speed_time_secs = 1;
        // bundle_dir is taken from bundle_ at the time of the call, so a test that moves bundle_
        // must do so before calling publish.
        r.options.bundle_dir = bundle_;
        return r;
    }

    void write_old_bundle() const {
        write_bundle(bundle_, {{"bin/vesk", "old program"}, {"share/data.txt", "old data"}});
    }

    // try_recv does not wait, so the drain only gathers events already sent by the time
    // run_install returns. The tests rely on every event, including Finished, having been sent by
    // then.
    static std::vector<UpdateInstallEvent> install(Release r) {
        auto [tx, rx] = channel<UpdateInstallEvent>();
        run_install(std::move(r), std::move(tx));
        std::vector<UpdateInstallEvent> events;
        // The loop stops at the first result other than Value, whether the channel is empty or
        // closed.
        for (std::optional<UpdateInstallEvent> e; rx.try_recv(e) == TryRecv::Value;) {
            events.push_back(std::move(*e));
        }
        return events;
    }
    static std::vector<UpdateProgress> progress_of(const std::vector<UpdateInstallEvent>& events) {
        std::vector<UpdateProgress> out;
        for (const auto& e : events) {
            // Only Progress events are kept; the Finished event is skipped.
            if (const auto* p = std::get_if<UpdateInstallEvent::Progress>(&e.value)) {
                out.push_back(p->progress);
            }
        }
        return out;
    }
    // The error of the one Finished, which must be the last event; "" on success.
    static std::string outcome(const std::vector<UpdateInstallEvent>& events) {
        // Finished events are counted across the whole stream, so a second Finished anywhere fails
        // the check. The function still goes on to return a string.
        std::size_t finished = 0;
        for (const auto& e : events)
            finished += std::holds_alternative<UpdateInstallEvent::Finished>(e.value);
        EXPECT_EQ(finished, 1u);
        // The sentinel strings are never empty, so an ASSERT_EQ(outcome(...), "") fails on them
        // instead of passing.
        if (events.empty()) return "(no events)";
        const auto* last = std::get_if<UpdateInstallEvent::Finished>(&events.back().value);
        if (!last) return "(last event is not Finished)";
        // A Finished with no error means success and yields "".
        return last->error.value_or("");
    }

    // Despite its name, this returns "" when the install succeeds. Several tests use it for
    // success cases too.
    static std::string install_failure(const Release& r) { return outcome(install(r)); }

    void expect_old_bundle_intact() const {
        EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "old program");
        EXPECT_EQ(read_file(bundle_ / "share/data.txt"), "old data");
        // Nothing staged is left beside the bundle.
        std::vector<std::string> names;
        // The parent folder must contain only "Vesk". Any staging folder, Vesk.previous or other
        // leftover beside the bundle fails the check.
        for (const auto& e : fs::directory_iterator(bundle_.parent_path())) {
            names.push_back(e.path().filename());
        }
        EXPECT_EQ(names, std::vector<std::string>{"Vesk"});
    }

    // no_proxy and NO_PROXY set to "*" keep any proxy from the environment out of the requests to
    // the local server. Each guard restores the variable when the test ends.
    EnvGuard no_proxy_{"no_proxy", std::string("*")};
    EnvGuard no_proxy_upper_{"NO_PROXY", std::string("*")};
    // A new temporary directory is made for each test, so bundle_ and the archives start fresh
    // every time.
    TempDir tmp_;
    fs::path bundle_, release_archive_;
    json routes_ = json::object();
    static ReleaseServer* server_;
    static TempDir* keys_;
    static SigningKey* key_;
    static SigningKey* other_key_;
};

// The static members stay null until SetUpTestSuite runs.
ReleaseServer* UpdateInstall::server_ = nullptr;
TempDir* UpdateInstall::keys_ = nullptr;
SigningKey* UpdateInstall::key_ = nullptr;
SigningKey* UpdateInstall::other_key_ = nullptr;

TEST_F(UpdateInstall, ReplacesTheBundleAndReportsEachPhase) {
    // The archive's size on disk is the download total that the progress events must report.
    const auto size = fs::file_size(release_archive_);
    struct stat before {};
    ASSERT_EQ(::stat(bundle_.c_str(), &before), 0);
    const auto events = install(publish(release_archive_));
    ASSERT_EQ(outcome(events), "");
    EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
    EXPECT_EQ(read_file(bundle_ / "share/data.txt"), "new data");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bundle_.parent_path()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Vesk"});
    struct stat after {};
    ASSERT_EQ(::stat(bundle_.c_str(), &after), 0);
    // The bundle folder's modification time must fall within the last minute, which shows the
    // install touched it.
    EXPECT_GE(after.st_mtim.tv_sec, ::time(nullptr) - 60);

    const auto progress = progress_of(events);
    // At least five events are expected: Preparing, two or more Downloading, Verifying and
    // Installing. With exactly five, indices 1 and 2 are Downloading, 3 is Verifying and 4 is
    // Installing.
    ASSERT_GE(progress.size(), 5u);
    // The first event is Preparing, and every other field is at its empty or zero value.
    EXPECT_EQ(progress.front(),
              (UpdateProgress{std::nullopt, Duration{}, 0, InstallPhase::Preparing}));
    const std::size_t n = progress.size();
    // Every event from index 1 through n-3 is Downloading. Each has the announced total and a
    // downloaded count that never goes down.
    for (std::size_t i = 1; i + 2 < n; ++i) {
        EXPECT_EQ(progress[i].phase, InstallPhase::Downloading);
        EXPECT_EQ(progress[i].total, size);
        EXPECT_GE(progress[i].downloaded, progress[i - 1].downloaded);
    }
    // The read that finds the end repeats the final counts.
    EXPECT_EQ(progress[n - 3].downloaded, size);
    EXPECT_EQ(progress[n - 4].downloaded, size);
    EXPECT_EQ(progress[n - 2].phase, InstallPhase::Verifying);
    EXPECT_EQ(progress[n - 2].downloaded, size);
    EXPECT_EQ(progress[n - 1].phase, InstallPhase::Installing);
    EXPECT_EQ(progress[n - 1].total, size);
    // Only the closing Installing event must carry an elapsed time.
    ASSERT_TRUE(progress[n - 1].elapsed.has_value());

    const auto requests = server_->requests();
    // Exactly one request reached the server, with no retry or second fetch.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["accept"], "application/octet-stream");
    EXPECT_NE(requests[0]["user_agent"].get<std::string>().find("vesk-updater"), std::string::npos);
}

TEST_F(UpdateInstall, WithoutContentLengthTheTotalComesFromTheBytes) {
    const auto size = fs::file_size(release_archive_);
    // The no_length route omits the length, so no total is known while the body arrives.
    const auto events = install(publish(release_archive_, "/nolength", {{"no_length", true}}));
    ASSERT_EQ(outcome(events), "");
    const auto progress = progress_of(events);
    ASSERT_GE(progress.size(), 4u);
    // Every event between Preparing and the last one, Verifying included, reports no total.
    for (std::size_t i = 1; i + 1 < progress.size(); ++i)
        EXPECT_FALSE(progress[i].total.has_value());
    EXPECT_EQ(progress.back().phase, InstallPhase::Installing);
    // The final Installing event reports the number of bytes actually received as its total.
    EXPECT_EQ(progress.back().total, size);
    EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
}

TEST_F(UpdateInstall, LegacySignatureIsAccepted) {
    auto release = publish(release_archive_);
    // The signature is made with sign's second argument set to true, the form the test name calls
    // legacy.
    release.signature = key_->sign(release_archive_, true);
    ASSERT_EQ(outcome(install(release)), "");
    EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
}

TEST_F(UpdateInstall, NotFoundEndsAfterPreparing) {
    auto release = publish(release_archive_);
    release.url = server_->url("/missing.tar.gz");
    const auto events = install(release);
    // Exactly two events: the Preparing progress and the Finished carrying the 404. No Downloading
    // event is sent.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(progress_of(events).front().phase, InstallPhase::Preparing);
    EXPECT_EQ(outcome(events), "Download request failed with status: 404 Not Found");
    expect_old_bundle_intact();
}

TEST_F(UpdateInstall, EveryFailureLeavesTheOldBundle) {
    const auto tampered =
        make_archive(tmp_, "tampered.tar.gz", {{"Vesk/bin/vesk", "evil program"}});
    // The archive at this path is replaced by the tar run in the block below, which adds a link.
    const auto escaping = make_archive(tmp_, "escaping.tar.gz", {{"Vesk/bin/vesk", "x"}});
    const auto two_tops =
        make_archive(tmp_, "two.tar.gz", {{"Vesk/bin/vesk", "x"}, {"Other/bin/vesk", "y"}});
    const auto no_exe = make_archive(tmp_, "noexe.tar.gz", {{"Vesk/bin/other", "x"}});
    const auto dotdot =
        make_archive(tmp_, "dotdot.tar.gz", {{"Vesk/bin/vesk", "x"}, {"Vesk/extra", "y"}},
                     {"-P", "--transform", "s,^Vesk/extra,../x,"});
    const auto absolute =
        make_archive(tmp_, "absolute.tar.gz", {{"Vesk/bin/vesk", "x"}, {"Vesk/abs", "y"}},
                     {"-P", "--transform", "s,^Vesk/abs,/tmp/vesk-update-test-abs,"});
    {
        const fs::path src = tmp_ / "src-link";
        fs::create_directories(src / "Vesk/bin");
        std::ofstream(src / "Vesk/bin/vesk") << "x";
        // Vesk/up points three levels up from Vesk, which is outside the unpacked tree.
        fs::create_directory_symlink("../../..", src / "Vesk/up");
        ASSERT_EQ(run_tool({"tar", "-C", src.string(), "-czf", escaping.string(), "Vesk"}), 0);
    }

    struct Case {
        const char* what;
        std::function<void(Release&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"tampered archive",
         [&](Release& r) {
             // publish signs whatever it publishes, so the genuine signature is saved first and
             // restored afterwards. That pairs the tampered bytes with a signature that does not
             // match them.
             const auto signature = r.signature;
             r = publish(tampered, "/tampered");
             r.signature = signature;  // signed the genuine archive
         },
         "does not match"},
        {"wrong key", [&](Release& r) { r.signature = other_key_->sign(release_archive_); },
         "different key"},
        {"not base64", [&](Release& r) { r.signature = "%%%not base64%%%"; }, "not valid base64"},
        {"malformed signature", [&](Release& r) { r.signature = "bm90IGEgc2lnbmF0dXJl"; },
         "malformed"},
        {"forged trusted comment",
         [&](Release& r) {
             // The signature file is read from the archive path with .minisig appended.
             const fs::path sig = release_archive_.string() + ".minisig";
             std::string text = read_file(sig);
             const auto at = text.find("vesk test release");
             // Only the first four characters of the trusted comment change. The signature bytes
             // stay the same, so only the check over the trusted comment can catch the change.
             text.replace(at, 4, "evil");
             const fs::path forged = tmp_ / "forged.minisig";
             std::ofstream(forged) << text;
             r.signature = vesk::testing::base64_of_file(forged);
         },
         "trusted comment"},
        {"escaping link",
         [&](Release& r) {
             r = publish(escaping, "/escaping");
             r.signature = key_->sign(escaping);
         },
         "link outside"},
        {"two top-level folders", [&](Release& r) { r = publish(two_tops, "/two"); },
         "exactly one top-level"},
        {"no executable", [&](Release& r) { r = publish(no_exe, "/noexe"); }, "no bin/vesk"},
        {"dot-dot entry", [&](Release& r) { r = publish(dotdot, "/dotdot"); }, "'..'"},
        {"absolute entry", [&](Release& r) { r = publish(absolute, "/absolute"); }, "'..'"},
        {"too large", [&](Release& r) { r.options.max_archive_bytes = 64; }, "larger than"},
        {"stalled body",
         [&](Release& r) {
             r = publish(release_archive_, "/slow", {{"slow", true}});
         },
         "Request to"},
    };
    // Each case starts from a freshly published genuine release and changes one thing. Because no
    // case restores the bundle, each one also proves that failing leaves it untouched for the next
    // case.
    for (const auto& c : cases) {
        auto release = publish(release_archive_);
        c.change(release);
        const auto message = outcome(install(release));
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        expect_old_bundle_intact();
        // These are the places the dot-dot and absolute members would reach if they were written.
        EXPECT_FALSE(fs::exists(tmp_ / "x")) << c.what;
        EXPECT_FALSE(fs::exists("/tmp/vesk-update-test-abs")) << c.what;
    }
}

TEST_F(UpdateInstall, DeclaredSizesAndEntryCountsAreBudgetedBeforeWriting) {
    // A 10 GiB file that is all hole: a few hundred bytes once archived sparse.
    const fs::path sparse = tmp_ / "sparse.tar.gz";
    {
        const fs::path src = tmp_ / "src-holes";
        fs::create_directories(src / "Vesk/bin");
        std::ofstream(src / "Vesk/bin/vesk") << "x";
        std::ofstream(src / "Vesk/hole").close();
        // 10 << 30 is 10737418240 bytes of hole. --sparse stores only the data regions, so the
        // declared size is large while the archive stays small.
        fs::resize_file(src / "Vesk/hole", std::uint64_t{10} << 30);
        ASSERT_EQ(
            run_tool({"tar", "-C", src.string(), "--sparse", "-czf", sparse.string(), "Vesk"}), 0);
    }
    // 600 MiB of zeros, stored as data: a gzip bomb of well under a MiB.
    const fs::path bomb = tmp_ / "bomb.tar.gz";
    {
        const fs::path src = tmp_ / "src-bomb";
        fs::create_directories(src / "Vesk/bin");
        std::ofstream(src / "Vesk/bin/vesk") << "x";
        std::ofstream(src / "Vesk/zeros").close();
        // 600 << 20 is 629145600 bytes of zeros, written as real data. Gzip shrinks it below 1 <<
        // 20 bytes, which is checked next.
        fs::resize_file(src / "Vesk/zeros", std::uint64_t{600} << 20);
        ASSERT_EQ(run_tool({"tar", "-C", src.string(), "-czf", bomb.string(), "Vesk"}), 0);
        ASSERT_LT(fs::file_size(bomb), std::uint64_t{1} << 20);
    }
    std::vector<std::string> crowd = {"Vesk/", "Vesk/bin/", "Vesk/bin/vesk", "Vesk/many/"};
    // 4 named entries plus 9000 numbered files gives 9004 members.
    for (int i = 0; i < 9000; ++i) crowd.push_back(fmt::format("Vesk/many/{}", i));
    const auto crowded = tar_tree(tmp_, "crowded.tar.gz", crowd);

    const struct {
        const char* what;
        fs::path archive;
        std::function<void(ClientOptions&)> options;
        const char* message;
    } cases[] = {
        {"sparse 10 GiB file, default budget", sparse, [](ClientOptions&) {}, "too large"},
        {"gzip bomb, default budget", bomb, [](ClientOptions&) {}, "too large"},
        {"9000 entries, default budget", crowded, [](ClientOptions&) {}, "too many entries"},
        {"release bundle, small byte budget", release_archive_,
         [](ClientOptions& o) { o.max_unpacked_bytes = 12; }, "too large"},
        {"release bundle, small entry budget", release_archive_,
         [](ClientOptions& o) { o.max_unpacked_entries = 4; }, "too many entries"},
    };
    for (const auto& c : cases) {
        // Each archive is served under its own filename, so one route does not replace another.
        auto release = publish(c.archive, "/" + c.archive.filename().string());
        c.options(release.options);
        const auto message = install_failure(release);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
        expect_old_bundle_intact();
    }
    // The same budgets leave room for the real bundle.
    auto release = publish(release_archive_);
    // 40 bytes covers the 19 bytes of content. An entry budget of exactly 5 passes where 4 failed,
    // so a count equal to the budget is allowed.
    release.options.max_unpacked_bytes = 40;
    release.options.max_unpacked_entries = 5;
    EXPECT_EQ(install_failure(release), "");
    EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
}

TEST_F(UpdateInstall, LinksAreResolvedThroughTheLinksUnpackedBeforeThem) {
    const std::vector<std::string> base = {"Vesk/", "Vesk/bin/", "Vesk/bin/vesk"};
    // Each case is the same three base members followed by its own lines.
    const auto with = [&](std::vector<std::string> more) {
        auto lines = base;
        lines.insert(lines.end(), more.begin(), more.end());
        return lines;
    };
    const struct {
        const char* what;
        std::vector<std::string> lines;
    } hostile[] = {
        {"dot link climbed past the top", with({"Vesk/s -> .", "Vesk/root -> s/s/s/s/../../.."})},
        {"chain of two links", with({"Vesk/a -> b", "Vesk/b -> .", "Vesk/x -> a/a/a/../../.."})},
        {"parent link inside a folder",
         with({"Vesk/deep/", "Vesk/deep/up -> ..", "Vesk/x -> deep/up/.."})},
        {"link through a name made later", with({"Vesk/x -> later/../..", "Vesk/later -> ."})},
        {"link through a name made later, one level",
         with({"Vesk/x -> later/..", "Vesk/later -> ."})},
    };
    int n = 0;
    for (const auto& c : hostile) {
        // The counter gives each archive a distinct name and source folder.
        const auto archive = tar_tree(tmp_, fmt::format("links{}.tar.gz", n++), c.lines);
        const auto message = install_failure(publish(archive, "/" + archive.filename().string()));
        EXPECT_NE(message.find("link outside"), std::string::npos) << c.what << ": " << message;
        expect_old_bundle_intact();
    }
    // Links that stay inside, also through other links, still install.
    const auto inside = tar_tree(
        tmp_, "inside.tar.gz",
        with({"Vesk/share/", "Vesk/share/data.txt", "Vesk/lib/", "Vesk/lib/current -> ../share",
              "Vesk/s -> .", "Vesk/data -> s/lib/current/data.txt",
              "Vesk/top -> lib/current/../s/bin/.."}));
    ASSERT_EQ(install_failure(publish(inside, "/inside.tar.gz")), "");
    EXPECT_EQ(read_file(bundle_ / "data"), "Vesk/share/data.txt");
    EXPECT_EQ(fs::canonical(bundle_ / "top"), fs::canonical(bundle_));
}

TEST_F(UpdateInstall, DripFedDownloadEndsWithinItsDeadline) {
    const struct {
        const char* what;
        json route;
    } cases[] = {
        {"announced length", {{"drip", 5}}},
        {"no length, endless", {{"drip", 5}, {"endless", true}}},
    };
    for (const auto& c : cases) {
        auto release = publish(release_archive_, "/drip", c.route);
        // These options set how long the download may take and how large the archive may be. The
        // expected message is the deadline one, not another error.
        release.options.download_base_secs = 1;
        release.options.download_min_bytes_per_sec = 1000;
        release.options.max_archive_bytes = 1024;
        const auto message = install_failure(release);
        EXPECT_NE(message.find("did not finish within"), std::string::npos)
            << c.what << ": " << message;
        expect_old_bundle_intact();
    }
}

TEST_F(UpdateInstall, BundleReachedThroughALinkedFolderIsReplaced) {
    fs::create_directories(tmp_ / "real");
    fs::rename(tmp_ / "apps", tmp_ / "real/apps");
    fs::create_directory_symlink("real", tmp_ / "via");
    // bundle_ now goes through the via link, and the install must follow it rather than replace
    // it.
    bundle_ = tmp_ / "via/apps/Vesk";
    ASSERT_EQ(install_failure(publish(release_archive_)), "");
    EXPECT_EQ(read_file(tmp_ / "real/apps/Vesk/bin/vesk"), "new program");
    // via must still be a link after the install, not a real folder put in its place.
    EXPECT_TRUE(fs::is_symlink(tmp_ / "via"));

    // Links inside the archive are still checked there.
    fs::remove_all(tmp_ / "real/apps/Vesk");
    // write_old_bundle writes through the link into real/apps/Vesk, restoring the old bundle after
    // the first install.
    write_old_bundle();
    const auto hostile = tar_tree(tmp_, "hostile.tar.gz",
                                  {"Vesk/", "Vesk/bin/", "Vesk/bin/vesk", "Vesk/up -> ../.."});
    EXPECT_NE(install_failure(publish(hostile, "/hostile.tar.gz")).find("link outside"),
              std::string::npos);
    expect_old_bundle_intact();
}

TEST_F(UpdateInstall, ManagerChecksAndInstallsThroughItsThreads) {
    auto release = publish(release_archive_);
    // The manifest offers 0.2.0 against the current 0.1.7, with the URL and signature of the
    // published archive.
    const json manifest = {{"version", "0.2.0"},
                           {"url", release.url},
                           {"signature", release.signature},
                           {"format", "app"}};
    routes_["/update.json"] = {{"body", manifest.dump()}};
    server_->set_routes(routes_);

    UpdaterConfig config;
    config.endpoints = {server_->url("/update.json")};
    config.public_key = key_->public_key();
    config.current_version = "0.1.7";
    config.client = release.options;
    UpdateManager m(config);
    // Setting the pending flag lets maybe_startup_check start a check.
    m.startup_check_pending = true;
    m.maybe_startup_check();
    // The loop waits up to 1000 polls of 10 ms, about ten seconds, for the check to leave
    // Checking. poll is what moves the status forward.
    for (int i = 0; i < 1000 && m.status.is<UpdateStatus::Checking>(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m.poll();
    }
    ASSERT_TRUE(m.status.is<UpdateStatus::Available>());
    EXPECT_TRUE(m.window_open);
    m.start_install();
    for (int i = 0; i < 1000 && m.status.is<UpdateStatus::Installing>(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m.poll();
    }
    // The failure, if any, is taken first so its message can be shown when the Installed assertion
    // fails.
    const auto* failed = m.status.get<UpdateStatus::InstallFailed>();
    ASSERT_TRUE(m.status.is<UpdateStatus::Installed>()) << (failed ? failed->message : "");
    EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
}

TEST_F(UpdateInstall, AFolderThatIsNotABundleIsRefusedAndLeftAsItWas) {
    // What `make install PREFIX=~/.local` of the old layout left: bin/vesk in the user's prefix.
    const fs::path home = tmp_ / "home";
    tmp_.write("home/.local/bin/vesk", "old program");
    tmp_.write("home/.local/bin/other-tool", "theirs");
    tmp_.write("home/.local/lib/libother.so.1", "theirs");
    tmp_.write("home/.local/share/other-app/data", "theirs");
    tmp_.write("home/.local/share/keyrings/login.keyring", "secret");
    tmp_.write("home/bin/vesk", "old program");
    tmp_.write("home/Documents/letter.txt", "mine");
    tmp_.write("forged/bin/vesk", "old program");
    // This marker lists a file but lacks the header line that write_bundle puts first.
    tmp_.write("forged/.vesk-bundle", "bin/vesk\n");
    const auto published = publish(release_archive_);
    // The snapshot covers the whole temporary tree, so any file written, moved or staged by a
    // refused install shows up as a difference.
    const auto before = snapshot(tmp_.path());

    const struct {
        const char* what;
        fs::path folder;
    } cases[] = {
        {"a prefix of the user's", home / ".local"},
        {"the home folder", home},
        {"a marker without its first line", tmp_ / "forged"},
    };
    for (const auto& c : cases) {
        auto release = published;
        release.options.bundle_dir = c.folder;
        EXPECT_EQ(install_failure(release),
                  c.folder.string() +
                      " is not a Vesk bundle; reinstall Vesk (make install, see its README) to "
                      "update it")
            << c.what;
        EXPECT_EQ(snapshot(tmp_.path()), before) << c.what;
    }
    // Refused before anything was downloaded.
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateInstall, FilesBesideAndAddedToTheBundleSurviveAValidUpdate) {
    // `make install PREFIX=<prefix>`: the bundle in lib/vesk, bin/vesk linking to its program,
    // and around it the files of other programs.
    const fs::path prefix = tmp_ / "prefix";
    bundle_ = prefix / "lib/vesk";
    write_bundle(bundle_, {{"bin/vesk", "old program"},
                           {"share/data.txt", "old data"},
                           {"share/dropped.txt", "only in the old release"}});
    fs::create_directories(prefix / "bin");
    // The prefix's bin/vesk is a relative link into the bundle, so reading it after the update
    // shows the new program.
    fs::create_symlink("../lib/vesk/bin/vesk", prefix / "bin/vesk");
    tmp_.write("prefix/bin/other-tool", "theirs");
    tmp_.write("prefix/lib/other/libother.so", "theirs");
    tmp_.write("prefix/share/other-app/data", "theirs");
    tmp_.write("prefix/share/applications/other.desktop", "theirs");
    // What the user put into the bundle by hand.
    tmp_.write("prefix/lib/vesk/share/notes.txt", "mine");
    tmp_.write("prefix/lib/vesk/plugins/mine.txt", "mine");
    tmp_.write("prefix/lib/vesk/share/new.txt", "mine, before the release shipped one");

    auto around = snapshot(prefix);
    for (auto it = around.begin(); it != around.end();) {
        // rfind with position 0 tests for a prefix. The filter removes the bundle and also
        // lib/vesk.previous, leaving only what lies around them for the comparison.
        it = it->first.rfind("lib/vesk", 0) == 0 ? around.erase(it) : std::next(it);
    }

    // The top folder is lowercase "vesk", and its marker lists the three files the new release
    // ships.
    const auto archive = make_archive(
        tmp_, "marked.tar.gz",
        {{"vesk/bin/vesk", "new program"},
         {"vesk/share/data.txt", "new data"},
         {"vesk/share/new.txt", "new file"},
         {"vesk/.vesk-bundle", std::string(bundle::kMarkerHeader) + "\nbin/vesk\nshare/data.txt\n"
                                                                    "share/new.txt\n"}});
    const auto events = install(publish(archive, "/marked.tar.gz"));
    ASSERT_EQ(outcome(events), "");
    // Installed, and the user told where their file went.
    EXPECT_EQ(
        std::get<UpdateInstallEvent::Finished>(events.back().value).notes,
        std::vector<std::string>{"Files you added that the new version also ships are kept in " +
                                 (prefix / "lib/vesk.previous").string() + "."});

    EXPECT_EQ(read_file(prefix / "bin/vesk"), "new program");
    EXPECT_EQ(read_file(bundle_ / "share/data.txt"), "new data");
    EXPECT_EQ(read_file(bundle_ / "share/new.txt"), "new file");
    // dropped.txt was listed in the old marker and is absent from the new release, so it is
    // removed.
    EXPECT_FALSE(fs::exists(bundle_ / "share/dropped.txt"));
    // notes.txt and plugins/mine.txt are in neither marker and stay in the bundle.
    EXPECT_EQ(read_file(bundle_ / "share/notes.txt"), "mine");
    EXPECT_EQ(read_file(bundle_ / "plugins/mine.txt"), "mine");
    // The user's file whose name the release now uses is kept beside the bundle.
    EXPECT_EQ(snapshot(prefix / "lib/vesk.previous"),
              (std::map<std::string, std::string>{
                  {"share", "/"}, {"share/new.txt", "mine, before the release shipped one"}}));

    auto after = snapshot(prefix);
    for (auto it = after.begin(); it != after.end();) {
        it = it->first.rfind("lib/vesk", 0) == 0 ? after.erase(it) : std::next(it);
    }
    EXPECT_EQ(after, around);
}

TEST_F(UpdateInstall, LocksRefusedAsOnNfsStillLetTheUpdateRun) {
    const struct {
        const char* what;
        bundle::LockRefusal refusal;
        std::vector<std::string> notes;
    } cases[] = {
        // NFS takes a lock only through a descriptor open for writing.
        {"refused to a read-only descriptor", bundle::LockRefusal::ReadOnly, {}},
        {"refused to all",
         bundle::LockRefusal::All,
         {"The file system of " + bundle_.parent_path().string() +
          " refuses file locks (No locks available), so this ran without one: an update cut off "
          "there is not cleared up by the next start."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The bundle is rewritten each time because the case before replaced it with the new
        // release.
        write_old_bundle();
        bundle::set_lock_refusal_for_tests(c.refusal);
        const auto events = install(publish(release_archive_));
        // The refusal is reset before any ASSERT, which could end the test early and leave locks
        // refused for the tests that follow.
        bundle::set_lock_refusal_for_tests(bundle::LockRefusal::None);
        ASSERT_EQ(outcome(events), "");
        EXPECT_EQ(std::get<UpdateInstallEvent::Finished>(events.back().value).notes, c.notes);
        EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(bundle_.parent_path())) {
            names.push_back(e.path().filename());
        }
        // No lock file or staging folder may remain beside the bundle.
        EXPECT_EQ(names, std::vector<std::string>{"Vesk"});
    }
}

TEST_F(UpdateInstall, AnUpdateThatCannotKeepTheUsersFilesIsNotReportedInstalled) {
    // A file of the user's that the release also ships, and every name beside the bundle taken.
    tmp_.write("apps/Vesk/share/new.txt", "mine");
    // Vesk.previous and Vesk.previous-2 through Vesk.previous-100 are all made, leaving no free
    // name to move the user's file to.
    for (int n = 1; n <= 100; ++n) {
        fs::create_directories(
            tmp_ / "apps" /
            (n == 1 ? std::string("Vesk.previous") : "Vesk.previous-" + std::to_string(n)));
    }
    const auto archive = make_archive(tmp_, "ships.tar.gz",
                                      {{"Vesk/bin/vesk", "new program"},
                                       {"Vesk/share/new.txt", "new file"},
                                       {"Vesk/.vesk-bundle", std::string(bundle::kMarkerHeader) +
                                                                 "\nbin/vesk\nshare/new.txt\n"}});
    const auto message = install_failure(publish(archive, "/ships.tar.gz"));
    EXPECT_NE(message.find("The new version is in place, but files you added to the previous one "
                           "could not be moved beside it"),
              std::string::npos)
        << message;
    // Even though the install reports an error, the new program is in place.
    EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
    // The message names the folder that holds the user's file, and it is still there.
    const auto at = message.find("they are still in ");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of "they are still in ", and the rest of the message up to its end is taken
    // as the folder's path.
    EXPECT_EQ(read_file(fs::path(message.substr(at + 18)) / "share/new.txt"), "mine");
}

TEST_F(UpdateInstall, ABundleTheUserCannotWriteGoesThroughPkexecAndTheHelper) {
    // The bundle belongs to root; the update runs as an unprivileged user, with a pkexec of the
    // test's own on PATH that notes its arguments and answers as told.
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    const fs::path ca = tmp_ / "ca.pem";
    // The CA is copied into the temporary tree so the unprivileged process can read it.
    fs::copy_file(server_->ca_file(), ca);
    const fs::path stubs = tmp_ / "stubs";
    // The stub writes each argument on its own line to the log file and exits with the code given
    // in the environment.
    tmp_.write("stubs/pkexec",
               "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$VESK_TEST_PKEXEC_LOG\"\n"
               "exit \"$VESK_TEST_PKEXEC_EXIT\"\n");
    fs::permissions(stubs / "pkexec", fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
    fs::create_directories(tmp_ / "log");
    // The log folder is writable by all so the stub, running as the unprivileged user, can create
    // its file.
    fs::permissions(tmp_ / "log", fs::perms::all);
    const fs::path helper = bundle_ / "libexec/vesk-update-helper";
    tmp_.write("apps/Vesk/libexec/vesk-update-helper", "#!/bin/sh\nexit 0\n");
    fs::permissions(helper, fs::perms::owner_all | fs::perms::others_exec);

    const struct {
        const char* what;
        bool on_path;
        const char* exit_code;
        bool helper;
        const char* outcome;
    } cases[] = {
        {"pkexec runs the helper", true, "0", true, ""},
        {"the administrator refuses", true, "126", true, "Failed to move the new app into place"},
        {"the helper fails", true, "1", true, "Failed to move the new app into place"},
        {"no pkexec", false, "0", true, "Failed to move the new app into place"},
        {"no helper", true, "0", false, "Failed to move the new app into place"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The helper is removed for the last case only and is not restored afterwards.
        if (!c.helper) fs::remove(helper);
        const fs::path log = tmp_ / "log" / "pkexec.args";
        fs::remove(log);
        auto release = publish(release_archive_);
        release.options.ca_file = ca;
        // run_unprivileged runs the block as another user and returns a reason when it cannot, and
        // the test then skips with that reason.
        const auto skipped = vesk::testing::run_unprivileged([&] {
            ::setenv("PATH", c.on_path ? (stubs.string() + ":/usr/bin:/bin").c_str() : "/nowhere",
                     1);
            ::setenv("VESK_TEST_PKEXEC_LOG", log.c_str(), 1);
            ::setenv("VESK_TEST_PKEXEC_EXIT", c.exit_code, 1);
            EXPECT_EQ(install_failure(release), c.outcome);
        });
        if (skipped) GTEST_SKIP() << *skipped;
        expect_old_bundle_intact();
        // Without the stub on PATH or without the helper, pkexec is never run, so no log exists.
        if (!c.on_path || !c.helper) {
            EXPECT_FALSE(fs::exists(log));
            continue;
        }
        // pkexec <helper> <bundle> <archive> <signature>, the archive staged outside the bundle.
        std::vector<std::string> args;
        std::istringstream lines(read_file(log));
        for (std::string line; std::getline(lines, line);) args.push_back(line);
        ASSERT_EQ(args.size(), 4u);
        EXPECT_EQ(args[0], helper.string());
        EXPECT_EQ(args[1], bundle_.string());
        // The staged archive is named update.tar.gz, and its folder's parent is not the folder
        // that holds the bundle.
        EXPECT_EQ(fs::path(args[2]).filename(), "update.tar.gz");
        EXPECT_NE(fs::path(args[2]).parent_path().parent_path(), bundle_.parent_path());
        // The release signature is passed on to the helper unchanged.
        EXPECT_EQ(args[3], release.signature);
        // The staged archive is gone with its folder.
        EXPECT_FALSE(fs::exists(fs::path(args[2]).parent_path()));
    }
}

}  // namespace
}  // namespace vesk::updater
