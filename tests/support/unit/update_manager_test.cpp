#include "support/headless/update_manager.hpp"

#include "support/gui/gui_update_manager.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using updater::CheckResult;
using updater::InstallPhase;
using updater::UpdateInstallEvent;
using updater::UpdateProgress;

// A configuration whose real checks fail at once, without touching the network; the tests
// swap in channels they script themselves.
updater::UpdaterConfig offline_config() {
    updater::UpdaterConfig config;
    config.current_version = "not a version";
    return config;
}

updater::UpdateInfo release(std::string version) {
    updater::UpdateInfo info;
    info.version = std::move(version);
    return info;
}

struct Scripted {
    std::optional<updater::Sender<CheckResult>> check_tx;
    std::optional<updater::Sender<UpdateInstallEvent>> install_tx;

    void take_check(UpdateManager& m) {
        auto [tx, rx] = updater::channel<CheckResult>();
        check_tx.emplace(std::move(tx));
        m.check_rx = std::move(rx);
    }
    void take_install(UpdateManager& m) {
        auto [tx, rx] = updater::channel<UpdateInstallEvent>();
        install_tx.emplace(std::move(tx));
        m.install_rx = std::move(rx);
    }
};

UpdateProgress downloading(std::uint64_t n) {
    return {1000, updater::Duration{1, 0}, n, InstallPhase::Downloading};
}

TEST(UpdateManager, StartsIdleAndClosed) {
    const UpdateManager m(offline_config());
    EXPECT_TRUE(m.status.is<UpdateStatus::Idle>());
    EXPECT_TRUE(m.manual_check);
    EXPECT_FALSE(m.window_open);
    EXPECT_FALSE(m.startup_check_pending);
    EXPECT_FALSE(m.check_rx || m.install_rx);
}

TEST(UpdateManager, StartupCheckOpensWindowOnlyForARelease) {
    const struct {
        CheckResult result;
        bool window_open;
        std::size_t status_index;
    } cases[] = {
        {{CheckResult::NoRelease{}}, false, 3},
        {{CheckResult::Failure{"offline"}}, false, 4},
        {{release("0.2.0")}, true, 2},
    };
    for (const auto& c : cases) {
        UpdateManager m(offline_config());
        m.maybe_startup_check();  // not armed yet
        EXPECT_TRUE(m.status.is<UpdateStatus::Idle>());
        EXPECT_FALSE(m.check_rx.has_value());

        m.startup_check_pending = true;
        m.maybe_startup_check();
        EXPECT_FALSE(m.startup_check_pending);
        EXPECT_FALSE(m.manual_check);
        EXPECT_TRUE(m.status.is<UpdateStatus::Checking>());
        EXPECT_FALSE(m.window_open);

        Scripted s;
        s.take_check(m);
        m.poll();  // nothing sent yet
        EXPECT_TRUE(m.status.is<UpdateStatus::Checking>());
        EXPECT_TRUE(m.check_rx.has_value());

        s.check_tx->send(c.result);
        m.poll();
        EXPECT_EQ(m.status.value.index(), c.status_index);
        EXPECT_EQ(m.window_open, c.window_open);
        EXPECT_FALSE(m.check_rx.has_value());
    }
}

TEST(UpdateManager, ManualCheckOpensWindowAndKeepsItOpen) {
    UpdateManager m(offline_config());
    m.check_now();
    EXPECT_TRUE(m.manual_check);
    EXPECT_TRUE(m.window_open);
    EXPECT_TRUE(m.status.is<UpdateStatus::Checking>());
    Scripted s;
    s.take_check(m);
    s.check_tx->send({CheckResult::Failure{"boom"}});
    m.poll();
    ASSERT_TRUE(m.status.is<UpdateStatus::CheckFailed>());
    EXPECT_EQ(m.status.get<UpdateStatus::CheckFailed>()->message, "boom");

    m.window_open = false;  // "Close"
    m.check_now();
    s.take_check(m);
    s.check_tx->send({release("0.3.0")});
    m.poll();
    ASSERT_TRUE(m.status.is<UpdateStatus::Available>());
    EXPECT_EQ(m.status.get<UpdateStatus::Available>()->info.version, "0.3.0");
    EXPECT_TRUE(m.window_open);
}

TEST(UpdateManager, BusyManagerIgnoresNewWork) {
    UpdateManager m(offline_config());
    m.check_now();
    Scripted s;
    s.take_check(m);
    m.window_open = false;
    m.startup_check_pending = true;

    m.check_now();
    m.maybe_startup_check();
    m.start_install();
    EXPECT_TRUE(m.status.is<UpdateStatus::Checking>());
    EXPECT_FALSE(m.window_open);
    EXPECT_TRUE(m.startup_check_pending);
    EXPECT_TRUE(m.manual_check);
    EXPECT_FALSE(m.install_rx.has_value());

    // The armed check starts at the first call after the manager is free again.
    s.check_tx->send({release("0.2.0")});
    m.poll();
    ASSERT_TRUE(m.status.is<UpdateStatus::Available>());
    m.maybe_startup_check();
    EXPECT_TRUE(m.status.is<UpdateStatus::Checking>());
    EXPECT_FALSE(m.startup_check_pending);
    EXPECT_FALSE(m.manual_check);
}

TEST(UpdateManager, StartInstallOnlyFromAvailable) {
    UpdateManager idle(offline_config());
    idle.start_install();
    EXPECT_TRUE(idle.status.is<UpdateStatus::Idle>());
    EXPECT_FALSE(idle.install_rx.has_value());

    UpdateManager m(offline_config());
    m.status.value = UpdateStatus::Available{release("0.2.0")};
    m.start_install();
    ASSERT_TRUE(m.status.is<UpdateStatus::Installing>());
    EXPECT_EQ(m.status.get<UpdateStatus::Installing>()->progress, UpdateProgress{});
    EXPECT_TRUE(m.install_rx.has_value());
    EXPECT_FALSE(m.window_open);
}

TEST(UpdateManager, PollTakesAllProgressThenTheEnd) {
    UpdateManager m(offline_config());
    m.status.value = UpdateStatus::Available{release("0.2.0")};
    m.start_install();
    Scripted s;
    s.take_install(m);

    for (std::uint64_t i = 1; i <= 300; ++i)
        s.install_tx->send({UpdateInstallEvent::Progress{downloading(i)}});
    m.poll();
    ASSERT_TRUE(m.status.is<UpdateStatus::Installing>());
    EXPECT_EQ(m.status.get<UpdateStatus::Installing>()->progress, downloading(300));
    EXPECT_TRUE(m.install_rx.has_value());

    m.poll();  // nothing new: unchanged
    EXPECT_EQ(m.status.get<UpdateStatus::Installing>()->progress, downloading(300));

    s.install_tx->send({UpdateInstallEvent::Progress{downloading(301)}});
    s.install_tx->send({UpdateInstallEvent::Finished{}});
    m.poll();
    EXPECT_TRUE(m.status.is<UpdateStatus::Installed>());
    EXPECT_FALSE(m.install_rx.has_value());
}

TEST(UpdateManager, FailedInstallKeepsTheMessage) {
    UpdateManager m(offline_config());
    m.status.value = UpdateStatus::Available{release("0.2.0")};
    m.start_install();
    Scripted s;
    s.take_install(m);
    s.install_tx->send(
        {UpdateInstallEvent::Finished{"Download request failed with status: 404 Not Found", {}}});
    m.poll();
    ASSERT_TRUE(m.status.is<UpdateStatus::InstallFailed>());
    EXPECT_EQ(m.status.get<UpdateStatus::InstallFailed>()->message,
              "Download request failed with status: 404 Not Found");
    // A failed install accepts a new check.
    m.check_now();
    EXPECT_TRUE(m.status.is<UpdateStatus::Checking>());
}

TEST(UpdateManager, SenderGoneWithoutResultKeepsWaiting) {
    UpdateManager m(offline_config());
    m.check_now();
    {
        Scripted s;
        s.take_check(m);
    }  // sender dropped without a message
    m.poll();
    EXPECT_TRUE(m.status.is<UpdateStatus::Checking>());
    EXPECT_TRUE(m.check_rx.has_value());

    m.status.value = UpdateStatus::Installing{};
    {
        Scripted s;
        s.take_install(m);
        s.install_tx->send({UpdateInstallEvent::Progress{downloading(5)}});
    }
    m.poll();
    EXPECT_EQ(m.status.get<UpdateStatus::Installing>()->progress, downloading(5));
    EXPECT_TRUE(m.install_rx.has_value());
}

TEST(UpdateManager, RealThreadsReportOnce) {
    // The real check fails on its configuration and the real install on the release format,
    // both without network access; each reaches the manager through its channel.
    UpdateManager m(offline_config());
    m.check_now();
    // Bounded by time, not by rounds: a thread may wait long for a core on a loaded machine.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m.status.is<UpdateStatus::Checking>() && std::chrono::steady_clock::now() < until) {
        m.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(m.status.is<UpdateStatus::CheckFailed>());
    EXPECT_EQ(m.status.get<UpdateStatus::CheckFailed>()->message.rfind(
                  "invalid current_version 'not a version': ", 0),
              0u);

    m.status.value = UpdateStatus::Available{release("0.2.0")};
    m.start_install();
    until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m.status.is<UpdateStatus::Installing>() && std::chrono::steady_clock::now() < until) {
        m.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(m.status.is<UpdateStatus::InstallFailed>());
    EXPECT_EQ(m.status.get<UpdateStatus::InstallFailed>()->message,
              "Unsupported update format for the current target");
}

TEST(GuiUpdateManager, ForwardsToTheHeldManager) {
    GuiUpdateManager gui(offline_config());
    EXPECT_TRUE(gui.manager.status.is<UpdateStatus::Idle>());
    EXPECT_FALSE(gui.manager.window_open);
    gui.manager.startup_check_pending = true;
    gui.maybe_startup_check();
    EXPECT_TRUE(gui.manager.status.is<UpdateStatus::Checking>());
    Scripted s;
    s.take_check(gui.manager);
    s.check_tx->send({release("0.2.0")});
    gui.poll();
    EXPECT_TRUE(gui.manager.status.is<UpdateStatus::Available>());
    EXPECT_TRUE(gui.manager.window_open);
}

}  // namespace
}  // namespace vesk
