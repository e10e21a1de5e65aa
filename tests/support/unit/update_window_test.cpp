#include "support/gui/update_manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/unit/test_theme.hpp"
#include "ui/hooks.hpp"
#include "ui/test_runtime.hpp"

namespace vesk::update_manager {
namespace {

using updater::Duration;
using updater::InstallPhase;
using updater::UpdateProgress;

GuiUpdateManager offline_manager() {
    updater::UpdaterConfig config;
    config.current_version = "not a version";  // a real check fails at once, offline
    return GuiUpdateManager(std::move(config));
}

struct Window {
    ui::Signal<GuiUpdateManager> manager{offline_manager()};
    ui::TestRuntime rt{[this] {
        return theme::ThemeProvider(
            {theme::children([this] { return UpdateManagerWindow({manager}); }),
             testing::distinct_theme()});
    }};

    void set(UpdateStatus status, bool open = true) {
        auto m = manager.write();
        m->manager.status = std::move(status);
        m->manager.window_open = open;
    }
    std::vector<std::string> paragraphs() const {
        std::vector<std::string> out;
        collect(rt.tree(), out);
        return out;
    }
    static void collect(const ui::Node& n, std::vector<std::string>& out) {
        if (n.is_element() && n.tag == "p") out.push_back(n.text_content());
        for (const auto& c : n.children) collect(c, out);
    }
};

updater::UpdateInfo info(std::optional<std::string> date, std::optional<std::string> notes) {
    updater::UpdateInfo i;
    i.version = "0.2.0";
    i.pub_date = std::move(date);
    i.notes = std::move(notes);
    return i;
}

TEST(UpdateWindow, WhatWasDoneAtStartStaysAboveEveryStatus) {
    Window w;
    w.manager.write()->manager.recovered = {"An update that was cut off was finished."};
    for (UpdateStatus s :
         {UpdateStatus{UpdateStatus::Idle{}}, UpdateStatus{UpdateStatus::Checking{}},
          UpdateStatus{UpdateStatus::UpToDate{}}}) {
        w.set(s);
        w.rt.pump();
        const auto lines = w.paragraphs();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "An update that was cut off was finished.");
    }
}

TEST(UpdateWindow, ClosedWindowRendersNothingWhateverTheStatus) {
    Window w;
    for (UpdateStatus s :
         {UpdateStatus{UpdateStatus::Idle{}}, UpdateStatus{UpdateStatus::Available{info("d", "n")}},
          UpdateStatus{UpdateStatus::InstallFailed{"x"}}}) {
        w.set(s, false);
        w.rt.pump();
        EXPECT_EQ(w.rt.tree().kind, ui::Node::Kind::Empty);
    }
    w.set(UpdateStatus{UpdateStatus::Idle{}}, true);
    w.rt.pump();
    const ui::Node* overlay = w.rt.by_class("update-manager-overlay");
    ASSERT_TRUE(overlay);
    EXPECT_EQ(*overlay->attribute("style"),
              "position:fixed;inset:0;background:#overlay;display:flex;align-items:center;"
              "justify-content:center; z-index: 998;");
    EXPECT_FALSE(overlay->listener("click"));  // a click beside the box does nothing
    EXPECT_EQ(*w.rt.by_class("update-manager-window")->attribute("style"),
              "background:#surface;color:#primary;padding:16px;border-radius:8px;width:420px;"
              "max-width:90vw;max-height:90vh;overflow-y:auto;box-shadow:#shadow; overflow-y: "
              "visible;");
    EXPECT_EQ(w.rt.by_tag("h3")->text_content(), "Check for Updates");
}

TEST(UpdateWindow, EachStatusWithItsLinesAndButtons) {
    const struct {
        UpdateStatus status;
        std::vector<std::string> lines;
        bool check_enabled;
        bool install_enabled;
    } cases[] = {
        {{UpdateStatus::Idle{}}, {"Ready to check for updates."}, true, false},
        {{UpdateStatus::Checking{}}, {"Checking for updates..."}, false, false},
        {{UpdateStatus::Available{info(std::nullopt, std::nullopt)}},
         {"Update available: 0.2.0"},
         true,
         true},
        {{UpdateStatus::Available{info("2025-01-02 3:04:05.0 +00:00:00", "Fixes.\nFaster.")}},
         {"Update available: 0.2.0", "Published: 2025-01-02 3:04:05.0 +00:00:00",
          "Release notes:", "Fixes.\nFaster."},
         true,
         true},
        {{UpdateStatus::UpToDate{}}, {"You're up to date."}, true, false},
        {{UpdateStatus::CheckFailed{"<b>offline</b>"}},
         {"Update check failed.", "<b>offline</b>"},
         true,
         false},
        {{UpdateStatus::Installing{UpdateProgress{}}},
         {"Preparing update...", "Waiting for download to begin..."},
         false,
         false},
        {{UpdateStatus::Installed{}},
         {"Update installed. Restart the app to finish."},
         true,
         false},
        {{UpdateStatus::Installed{{"Files you added that the new version also ships are kept in "
                                   "/opt/lib/vesk.previous."}}},
         {"Update installed. Restart the app to finish.",
          "Files you added that the new version also ships are kept in /opt/lib/vesk.previous."},
         true,
         false},
        {{UpdateStatus::InstallFailed{"bad signature"}},
         {"Update install failed.", "bad signature"},
         true,
         false},
    };
    const std::string disabled =
        "background:#444;color:#888;border:none;padding:6px 12px;border-radius:4px;cursor:not-"
        "allowed;";
    const std::string primary =
        "background:#accent;color:#onaccent;border:none;padding:6px 12px;border-radius:4px;"
        "cursor:pointer;";
    Window w;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines.front());
        w.set(c.status);
        w.rt.pump();
        EXPECT_EQ(w.paragraphs(), c.lines);
        const ui::Node* check = w.rt.by_text("Check Now");
        const ui::Node* install = w.rt.by_text("Install Update");
        const ui::Node* close = w.rt.by_text("Close");
        ASSERT_TRUE(check && install && close);
        EXPECT_EQ(check->disabled, !c.check_enabled);
        EXPECT_EQ(*check->attribute("style"), c.check_enabled ? primary : disabled);
        EXPECT_EQ(install->disabled, !c.install_enabled);
        EXPECT_EQ(*install->attribute("style"), c.install_enabled ? primary : disabled);
        EXPECT_FALSE(close->disabled);
    }
}

TEST(UpdateWindow, VersionInBoldNotesKeepTheirBreaksAndTextsStayText) {
    Window w;
    w.set({UpdateStatus::Available{info(std::nullopt, "<i>one</i>\ntwo")}});
    w.rt.pump();
    EXPECT_EQ(w.rt.by_tag("strong")->text_content(), "0.2.0");
    const ui::Node* notes = w.rt.by_text("<i>one</i>\ntwo");
    ASSERT_TRUE(notes);
    EXPECT_NE(notes->attribute("style")->find("white-space: pre-wrap;"), std::string::npos);
    EXPECT_FALSE(w.rt.by_tag("i"));
}

TEST(UpdateWindow, ButtonsDriveTheManager) {
    Window w;
    w.set({UpdateStatus::UpToDate{}});
    w.rt.pump();
    // A disabled button receives no clicks.
    EXPECT_FALSE(w.rt.click(w.rt.by_text("Install Update")));

    w.rt.click(w.rt.by_text("Check Now"));
    EXPECT_TRUE(w.manager().manager.status.is<UpdateStatus::Checking>());
    EXPECT_TRUE(w.manager().manager.manual_check);
    EXPECT_TRUE(w.rt.by_text("Checking for updates..."));
    ASSERT_TRUE(w.rt.pump_until([&] {
        w.manager.write()->manager.poll();
        return !w.manager().manager.busy();
    }));
    EXPECT_TRUE(w.rt.by_text("Update check failed."));

    w.set({UpdateStatus::Available{info(std::nullopt, std::nullopt)}});
    w.rt.pump();
    w.rt.click(w.rt.by_text("Install Update"));
    EXPECT_TRUE(w.manager().manager.status.is<UpdateStatus::Installing>());
    EXPECT_TRUE(w.manager().manager.install_rx.has_value());
    EXPECT_TRUE(w.rt.by_text("Preparing update..."));

    w.rt.click(w.rt.by_text("Close"));
    EXPECT_FALSE(w.manager().manager.window_open);
    EXPECT_TRUE(w.manager().manager.status.is<UpdateStatus::Installing>());  // goes on
    EXPECT_EQ(w.rt.tree().kind, ui::Node::Kind::Empty);
}

struct ProgressView {
    std::string line1, line2, line3, fill_width;
};

ProgressView render_progress(const UpdateProgress& progress) {
    ui::TestRuntime rt([&] {
        return theme::ThemeProvider({theme::children([&] { return UpdateProgressUi({progress}); }),
                                     testing::distinct_theme()});
    });
    const ui::Node& root = rt.tree();
    ProgressView v;
    v.line1 = root.children.at(0).text_content();
    v.line3 = root.children.at(2).text_content();
    const ui::Node& fill = root.children.at(1).children.at(0);
    v.line2 = fill.text_content();
    const std::string& style = *fill.attribute("style");
    auto at = style.find("width: ");
    v.fill_width = style.substr(at, style.find(';', at) - at + 1);
    return v;
}

TEST(UpdateProgressUi, LinesAndBarByPhase) {
    const Duration five{5, 0};
    const struct {
        UpdateProgress progress;
        ProgressView want;
    } cases[] = {
        {{1000, five, 250, InstallPhase::Preparing},
         {"Preparing update...", "Preparing download...", "Waiting for download to begin...",
          "width: 0%;"}},
        {{1000, five, 250, InstallPhase::Downloading},
         {"Downloading update...", "250 B / 1000 B", "Time left: 15s", "width: 25%;"}},
        {{std::nullopt, five, 250, InstallPhase::Downloading},
         {"Downloading update...", "250 B downloaded", "Time left: calculating...", "width: 0%;"}},
        {{1000, five, 0, InstallPhase::Downloading},
         {"Downloading update...", "0 B / 1000 B", "Time left: calculating...", "width: 0%;"}},
        {{1000, std::nullopt, 1000, InstallPhase::Downloading},
         {"Downloading update...", "1000 B / 1000 B", "Time left: 0s", "width: 100%;"}},
        {{100, five, 150, InstallPhase::Downloading},
         {"Downloading update...", "150 B / 100 B", "Time left: 0s", "width: 100%;"}},
        {{3, five, 1, InstallPhase::Downloading},  // 33.33...%: cut, not rounded
         {"Downloading update...", "1 B / 3 B", "Time left: 10s", "width: 33%;"}},
        {{1000, five, 1000, InstallPhase::Verifying},
         {"Verifying update...", "Verifying package...", "Checking update integrity...",
          "width: 0%;"}},
        {{1000, five, 1000, InstallPhase::Installing},
         {"Installing update...", "Installing files...", "Applying update...", "width: 0%;"}},
        {{1000, five, 1000, static_cast<InstallPhase>(7)},
         {"Installing update...", "Installing files...", "Applying update...", "width: 0%;"}},
    };
    for (const auto& c : cases) {
        const ProgressView got = render_progress(c.progress);
        SCOPED_TRACE(c.want.line2);
        EXPECT_EQ(got.line1, c.want.line1);
        EXPECT_EQ(got.line2, c.want.line2);
        EXPECT_EQ(got.line3, c.want.line3);
        EXPECT_EQ(got.fill_width, c.want.fill_width);
    }
}

TEST(UpdateProgressUi, TimeLeftTexts) {
    // One byte in one second leaves exactly `secs` seconds for `secs` more bytes.
    const struct {
        std::uint64_t secs;
        std::string text;
    } cases[] = {
        {59, "Time left: 59s"},     {60, "Time left: 1m 0s"},   {3599, "Time left: 59m 59s"},
        {3600, "Time left: 1h 0m"}, {3661, "Time left: 1h 1m"}, {90000, "Time left: 25h 0m"},
    };
    for (const auto& c : cases) {
        UpdateProgress p{c.secs + 1, Duration{1, 0}, 1, InstallPhase::Downloading};
        EXPECT_EQ(render_progress(p).line3, c.text);
    }
}

TEST(FormatBytes, UnitChosenBeforeRounding) {
    const struct {
        std::uint64_t n;
        std::string text;
    } cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1280, "1.2 KB"},  // 1.25: a tie goes to even
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"},
        {1073741824, "1.00 GB"},
        {5368709120, "5.00 GB"},
        {UINT64_MAX, "17179869184.00 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace vesk::update_manager

namespace vesk::update_manager {
namespace {

using namespace std::chrono_literals;
using updater::CheckResult;

// The application's wiring: the manager's signal, the poll task and the window.
struct Polled {
    ui::Signal<GuiUpdateManager> manager{offline_manager()};
    int renders = 0;
    ui::TestRuntime rt{[this] {
        ++renders;
        ui::use_local<ui::Timer>("test.poll", [this] { return update_poll_task(manager); });
        return theme::ThemeProvider(
            {theme::children([this] { return UpdateManagerWindow({manager}); }),
             testing::distinct_theme()});
    }};
    std::optional<updater::Sender<CheckResult>> check_tx;

    // Replaces the running check's channel by one the test answers.
    void script_check() {
        auto [tx, rx] = updater::channel<CheckResult>();
        check_tx.emplace(std::move(tx));
        manager.write()->manager.check_rx = std::move(rx);
        rt.pump();
    }
    const UpdateManager& m() const { return manager().manager; }
};

TEST(UpdatePollTask, ArmsOnTheFirstTickChecksOnTheSecondAndRendersOnlyOnChange) {
    Polled p;
    p.rt.advance(0ms);
    EXPECT_TRUE(p.m().startup_check_pending);  // armed at once
    EXPECT_TRUE(p.m().status.is<UpdateStatus::Idle>());
    EXPECT_EQ(p.rt.tree().kind, ui::Node::Kind::Empty);

    p.rt.advance(499ms);
    EXPECT_TRUE(p.m().status.is<UpdateStatus::Idle>());
    p.rt.advance(1ms);  // second tick: the automatic check starts
    EXPECT_TRUE(p.m().status.is<UpdateStatus::Checking>());
    EXPECT_FALSE(p.m().startup_check_pending);
    EXPECT_FALSE(p.m().manual_check);

    p.script_check();
    const int renders = p.renders;
    const auto version = p.manager.version();
    p.rt.advance(5000ms);  // ten ticks with nothing to take
    EXPECT_EQ(p.renders, renders);
    EXPECT_EQ(p.manager.version(), version);

    p.check_tx->send({info(std::nullopt, "Notes")});
    p.rt.advance(500ms);
    EXPECT_TRUE(p.m().status.is<UpdateStatus::Available>());
    EXPECT_EQ(p.renders, renders + 1);
    EXPECT_TRUE(p.rt.by_class("update-manager-overlay"));  // found by the automatic check
    EXPECT_TRUE(p.rt.by_text("Update available: 0.2.0"));
}

TEST(UpdatePollTask, AutomaticCheckWithoutReleaseKeepsTheWindowClosed) {
    for (CheckResult result :
         {CheckResult{CheckResult::NoRelease{}}, CheckResult{CheckResult::Failure{"offline"}}}) {
        Polled p;
        p.rt.advance(500ms);
        p.script_check();
        p.check_tx->send(std::move(result));
        p.rt.advance(500ms);
        EXPECT_FALSE(p.m().busy());
        EXPECT_FALSE(p.m().check_rx.has_value());
        EXPECT_FALSE(p.m().window_open);
        EXPECT_EQ(p.rt.tree().kind, ui::Node::Kind::Empty);
        p.rt.advance(5000ms);  // one automatic check per run
        EXPECT_FALSE(p.m().busy());
    }
}

}  // namespace
}  // namespace vesk::update_manager
