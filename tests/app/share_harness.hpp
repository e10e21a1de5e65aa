#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/app/components_harness.hpp"
#include "tests/common/fuse_mount.hpp"

namespace vesk::testing {

// The window's harness with a share served from `disk`, mounted at `share` by mount_share, that
// can stop answering and answer again. A test where FUSE cannot mount is skipped.
template <class Base = ::testing::Test>
class ShareTest : public Base {
  protected:
    AppHarness h;
    std::filesystem::path disk = h.dir / "disk";
    std::filesystem::path share = h.dir / "share";
    std::optional<FuseMount> mount;

    // Each call on the share is answered after `delay_us` microseconds; `options` are the
    // server's (a write cache, a link's rate).
    void mount_share(const std::string& delay_us, const std::vector<std::string>& options = {}) {
#ifndef VESK_SLOW_FS
        GTEST_SKIP() << "built without FUSE";
#else
        std::filesystem::create_directories(disk);
        std::vector<std::string> args{VESK_SLOW_FS, disk.string(), share.string(), delay_us, "rw"};
        args.insert(args.end(), options.begin(), options.end());
        mount.emplace(std::move(args), share);
        if (!mount->mounted()) GTEST_SKIP() << "FUSE cannot mount here";
#endif
    }
    void stall() {
        mount->signal(SIGUSR1);
    }
    void answer() {
        mount->signal(SIGUSR2);
    }

    // Answering again, so that no call of the window's workers is left waiting.
    void TearDown() override {
        if (!mount || !mount->mounted()) return;
        answer();
        h.settle();
    }
};

}  // namespace vesk::testing
