#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/core/bundle.hpp"
#include "support/gui/site.hpp"
#include "tests/support/integration/release_fixture.hpp"

// The privileged helper, run in this process (as root where the tests run as root).
namespace vesk::updater::bundle {
namespace {

namespace fs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::run_tool;
using vesk::testing::SigningKey;
using vesk::testing::TempDir;
using vesk::testing::TempGroup;

class UpdateHelper : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        keys_ = new TempDir();
        key_ = new SigningKey(keys_->path() / "good");
        other_key_ = new SigningKey(keys_->path() / "other");
    }
    static void TearDownTestSuite() {
        delete other_key_;
        delete key_;
        delete keys_;
    }

    void SetUp() override {
        tmp_.write("apps/Vesk/bin/vesk", "old program");
        tmp_.write("apps/Vesk/share/data.txt", "old data");
        tmp_.write("apps/Vesk/.vesk-bundle",
                   std::string(kMarkerHeader) + "\nbin/vesk\nshare/data.txt\n");
        bundle_ = tmp_ / "apps/Vesk";
    }

    // A release tree as a user would pack it: a set-uid program, a set-gid folder, someone
    // else's owner and a file that is mostly hole.
    fs::path pack(const std::string& name, const std::function<void(const fs::path&)>& extra = {},
                  std::vector<std::string> tar_args = {}) {
        const fs::path src = tmp_ / ("src-" + name);
        fs::create_directories(src / "Vesk/bin");
        fs::create_directories(src / "Vesk/share");
        std::ofstream(src / "Vesk/bin/vesk") << "new program";
        std::ofstream(src / "Vesk/share/data.txt") << "new data";
        std::ofstream(src / "Vesk/share/holes").close();
        fs::resize_file(src / "Vesk/share/holes", 8 << 20);
        ::chmod((src / "Vesk/bin/vesk").c_str(), 04755);
        ::chmod((src / "Vesk/share").c_str(), 02775);
        if (extra) extra(src);
        const fs::path archive = tmp_ / name;
        std::vector<std::string> argv = {
            "tar",          "-C",           src.string(), "--sparse",
            "--owner=1234", "--group=1234", "-czf",       archive.string()};
        argv.insert(argv.end(), tar_args.begin(), tar_args.end());
        argv.push_back("Vesk");
        EXPECT_EQ(run_tool(argv), 0);
        return archive;
    }

    int run_helper(const fs::path& archive, const std::string& signature,
                   std::string_view public_key, const fs::path& bundle = {}) const {
        std::vector<std::string> args = {"vesk-update-helper",
                                         (bundle.empty() ? bundle_ : bundle).string(),
                                         archive.string(), signature};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return privileged_swap_main(static_cast<int>(args.size()), argv.data(), public_key);
    }

    std::vector<std::string> beside_bundle() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(bundle_.parent_path()))
            names.push_back(e.path().filename());
        return names;
    }

    TempDir tmp_;
    fs::path bundle_;
    static TempDir* keys_;
    static SigningKey* key_;
    static SigningKey* other_key_;
};

TempDir* UpdateHelper::keys_ = nullptr;
SigningKey* UpdateHelper::key_ = nullptr;
SigningKey* UpdateHelper::other_key_ = nullptr;

TEST_F(UpdateHelper, InstallsTheVerifiedArchiveWithoutSpecialBitsOwnersOrFilledHoles) {
    const auto archive = pack("vesk.tar.gz");
    ASSERT_EQ(run_helper(archive, key_->sign(archive), key_->public_key()), 0);
    EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
    EXPECT_EQ(read_file(bundle_ / "share/data.txt"), "new data");
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Vesk"});

    struct stat st {};
    ASSERT_EQ(::stat((bundle_ / "bin/vesk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, ::geteuid());  // not the archive's 1234
    EXPECT_EQ(st.st_gid, ::getegid());
    ASSERT_EQ(::stat((bundle_ / "share").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ASSERT_EQ(::stat((bundle_ / "share/holes").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 8 << 20);
    EXPECT_LT(st.st_blocks * 512, 1 << 20);  // still sparse
}

TEST_F(UpdateHelper, LocksRefusedAsOnNfsStillLetTheUpdateRun) {
    const auto archive = pack("vesk.tar.gz");
    const auto signature = key_->sign(archive);
    for (const auto refusal : {LockRefusal::ReadOnly, LockRefusal::All}) {
        fs::remove_all(tmp_ / "apps");
        SetUp();
        set_lock_refusal_for_tests(refusal);
        const int code = run_helper(archive, signature, key_->public_key());
        set_lock_refusal_for_tests(LockRefusal::None);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Vesk"});
    }
}

TEST_F(UpdateHelper, RefusalsLeaveTheInstalledBundle) {
    const auto genuine = pack("vesk.tar.gz");
    const auto genuine_signature = key_->sign(genuine);
    const auto tampered = pack("tampered.tar.gz", [](const fs::path& src) {
        std::ofstream(src / "Vesk/bin/vesk") << "evil program";
    });
    const auto huge = pack("huge.tar.gz", [](const fs::path& src) {
        std::ofstream(src / "Vesk/hole").close();
        fs::resize_file(src / "Vesk/hole", std::uint64_t{10} << 30);
    });
    const auto linked = pack("linked.tar.gz", [](const fs::path& src) {
        fs::create_directory_symlink(".", src / "Vesk/s");
        fs::create_directory_symlink("s/s/s/s/../../..", src / "Vesk/root");
    });
    fs::create_directory_symlink(genuine, tmp_ / "archive-link");

    const struct {
        const char* what;
        fs::path archive;
        std::string signature;
        std::string public_key;
    } cases[] = {
        {"signed with another key", genuine, other_key_->sign(genuine), key_->public_key()},
        {"signature of another archive", tampered, genuine_signature, key_->public_key()},
        {"not the program's key", genuine, genuine_signature, std::string(site::kUpdatePublicKey)},
        {"sparse 10 GiB file", huge, key_->sign(huge), key_->public_key()},
        {"link chain leaving the bundle", linked, key_->sign(linked), key_->public_key()},
        {"archive reached through a link", tmp_ / "archive-link", genuine_signature,
         key_->public_key()},
        {"archive is a folder", tmp_ / "apps", genuine_signature, key_->public_key()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run_helper(c.archive, c.signature, c.public_key), 1) << c.what;
        EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "old program") << c.what;
        EXPECT_EQ(read_file(bundle_ / "share/data.txt"), "old data") << c.what;
        EXPECT_EQ(beside_bundle(), std::vector<std::string>{"Vesk"}) << c.what;
        EXPECT_FALSE(fs::exists(tmp_ / "root")) << c.what;
    }
}

// The folder holding the bundle is refused only where a user other than root may write it: a
// group-write bit of a group no one else is in lets no one in.
TEST_F(UpdateHelper, TheBundlesFolderIsRefusedOnlyWhereAnotherUserMayWriteIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root gives its folders to groups";
    const TempGroup empty, with_nobody({"nobody"});
    ASSERT_TRUE(empty.made() && with_nobody.made());
    const auto archive = pack("vesk.tar.gz");
    const auto signature = key_->sign(archive);
    const struct {
        const char* what;
        gid_t group;
        mode_t mode;
        int code;
    } rows[] = {
        {"setgid and writable by an empty group", empty.gid(), 02775, 0},
        {"writable by a group nobody is in", with_nobody.gid(), 0775, 2},
        {"writable by anyone", 0, 0777, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(tmp_ / "apps");
        SetUp();
        const fs::path apps = tmp_ / "apps";
        ASSERT_EQ(::chown(apps.c_str(), 0, row.group), 0);
        ASSERT_EQ(::chmod(apps.c_str(), row.mode), 0);
        EXPECT_EQ(run_helper(archive, signature, key_->public_key()), row.code);
        EXPECT_EQ(read_file(bundle_ / "bin/vesk"), row.code == 0 ? "new program" : "old program");
    }
}

TEST_F(UpdateHelper, OnlyABundleIsReplacedAndNothingButItsOwnFilesIsDeleted) {
    const auto archive = pack("vesk.tar.gz");
    const auto signature = key_->sign(archive);
    // The old layout's install into a prefix of the system: bin/vesk among other programs.
    tmp_.write("usr-local/bin/vesk", "old program");
    tmp_.write("usr-local/bin/other-tool", "theirs");
    tmp_.write("usr-local/share/other-app/data", "theirs");
    EXPECT_EQ(run_helper(archive, signature, key_->public_key(), tmp_ / "usr-local"), 2);
    EXPECT_EQ(read_file(tmp_ / "usr-local/bin/vesk"), "old program");
    EXPECT_EQ(read_file(tmp_ / "usr-local/bin/other-tool"), "theirs");
    EXPECT_EQ(read_file(tmp_ / "usr-local/share/other-app/data"), "theirs");

    // A bundle with the user's additions: they move into the new bundle, or stay beside it.
    tmp_.write("apps/Vesk/share/notes.txt", "mine");
    tmp_.write("apps/Vesk/share/data.txt.orig", "mine");
    tmp_.write("apps/Vesk/share/holes", "mine, where the release now has a file");
    tmp_.write("apps/other-app/data", "theirs");
    ASSERT_EQ(run_helper(archive, signature, key_->public_key()), 0);
    EXPECT_EQ(read_file(bundle_ / "bin/vesk"), "new program");
    EXPECT_EQ(read_file(bundle_ / "share/notes.txt"), "mine");
    EXPECT_EQ(read_file(bundle_ / "share/data.txt.orig"), "mine");
    EXPECT_EQ(read_file(tmp_ / "apps/Vesk.previous/share/holes"),
              "mine, where the release now has a file");
    EXPECT_EQ(read_file(tmp_ / "apps/other-app/data"), "theirs");
    auto names = beside_bundle();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Vesk", "Vesk.previous", "other-app"}));
}

}  // namespace
}  // namespace vesk::updater::bundle
