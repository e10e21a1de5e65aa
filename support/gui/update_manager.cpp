#include "support/gui/update_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "support/gui/memoised.hpp"
#include "support/gui/theme.hpp"
#include "ui/hooks.hpp"

namespace vesk::update_manager {

using theme::Theme;
using updater::InstallPhase;
using updater::UpdateProgress;

bool UpdateManagerWindowProps::memoize(const UpdateManagerWindowProps& next) {
    if (manager.same(next.manager)) return true;
    *this = next;
    return false;
}

bool UpdateManagerUiProps::memoize(const UpdateManagerUiProps& next) {
    if (manager.same(next.manager)) return true;
    *this = next;
    return false;
}

bool UpdateProgressUiProps::memoize(const UpdateProgressUiProps& next) {
    if (progress == next.progress) return true;
    *this = next;
    return false;
}

std::string format_bytes(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1024) return fmt::format("{} B", n);
    if (n < (std::uint64_t{1} << 20)) return fmt::format("{:.1f} KB", v / 1024.0);
    if (n < (std::uint64_t{1} << 30)) return fmt::format("{:.1f} MB", v / 1048576.0);
    return fmt::format("{:.2f} GB", v / 1073741824.0);
}

namespace {

std::string time_text(const updater::Duration& d) {
    const std::uint64_t s = d.secs;
    if (s >= 3600) return fmt::format("{}h {}m", s / 3600, (s % 3600) / 60);
    if (s >= 60) return fmt::format("{}m {}s", s / 60, s % 60);
    return fmt::format("{}s", s);
}

ui::Node line(std::string style, std::string_view text) {
    return ui::el("p").style(style).add_text(text);
}

ui::Node status_block(const Theme& t, const UpdateStatus& status) {
    const std::string plain = fmt::format("margin: 8px 0; color: {};", t.text_primary);
    const std::string success = fmt::format("margin: 8px 0; color: {};", t.success_text);
    const std::string failure_heading =
        fmt::format("margin: 8px 0; color: {}; font-weight: {};", t.error_text, t.weight_bold);
    const std::string detail =
        fmt::format("margin: 4px 0; font-size: {}; color: {};", t.font_size_md, t.text_secondary);
    const auto failed = [&](std::string_view heading, const std::string& message) {
        return ui::el("div")
            .style("display: contents;")
            .child(line(failure_heading, heading))
            .child(line(detail, message));
    };

    if (status.is<UpdateStatus::Idle>()) return line(plain, "Ready to check for updates.");
    if (status.is<UpdateStatus::Checking>()) return line(plain, "Checking for updates...");
    if (const auto* a = status.get<UpdateStatus::Available>()) {
        ui::Node block = ui::el("div").style("display: contents;");
        block.child(ui::el("p")
                        .style(plain)
                        .child(ui::text("Update available: "))
                        .child(ui::el("strong").add_text(a->info.version)));
        if (a->info.pub_date)
            block.child(line(fmt::format("margin: 4px 0; font-size: {}; color: {};", t.font_size_sm,
                                         t.text_tertiary),
                             "Published: " + *a->info.pub_date));
        if (a->info.notes) {
            block.child(ui::el("hr").style(theme::rule_style(t)))
                .child(line(fmt::format("margin: 4px 0; font-weight: {}; color: {};", t.weight_bold,
                                        t.text_primary),
                            "Release notes:"))
                .child(line(fmt::format("margin: 4px 0; font-size: {}; white-space: pre-wrap; "
                                        "color: {};",
                                        t.font_size_md, t.text_secondary),
                            *a->info.notes));
        }
        return block;
    }
    if (status.is<UpdateStatus::UpToDate>()) return line(success, "You're up to date.");
    if (const auto* f = status.get<UpdateStatus::CheckFailed>())
        return failed("Update check failed.", f->message);
    if (const auto* i = status.get<UpdateStatus::Installing>())
        return UpdateProgressUi({i->progress});
    if (const auto* i = status.get<UpdateStatus::Installed>()) {
        ui::Node block = ui::el("div").style("display: contents;");
        block.child(line(success, "Update installed. Restart the app to finish."));
        for (const auto& note : i->notes) block.child(line(detail, note));
        return block;
    }
    const auto* f = status.get<UpdateStatus::InstallFailed>();
    return failed("Update install failed.", f ? f->message : std::string());
}

// What was done at start about updates that were cut off.
ui::Node recovery_block(const Theme& t, const std::vector<std::string>& recovered) {
    if (recovered.empty()) return ui::empty();
    ui::Node block = ui::el("div").style("display: contents;");
    for (const auto& note : recovered) {
        block.child(line(fmt::format("margin: 4px 0; font-size: {}; color: {};", t.font_size_md,
                                     t.text_secondary),
                         note));
    }
    return block;
}

}  // namespace

namespace {

// What a poll or a start-up check can change.
struct PollSnapshot {
    std::size_t status = 0;
    std::optional<UpdateProgress> progress;
    bool check_rx = false;
    bool install_rx = false;
    bool manual_check = false;
    bool window_open = false;
    bool startup_check_pending = false;

    explicit PollSnapshot(const UpdateManager& m)
        : status(m.status.value.index()),
          check_rx(m.check_rx.has_value()),
          install_rx(m.install_rx.has_value()),
          manual_check(m.manual_check),
          window_open(m.window_open),
          startup_check_pending(m.startup_check_pending) {
        if (const auto* i = m.status.get<UpdateStatus::Installing>()) progress = i->progress;
    }
    bool operator==(const PollSnapshot&) const = default;
};

}  // namespace

ui::Timer update_poll_task(ui::Signal<GuiUpdateManager> manager) {
    return ui::every(
        std::chrono::milliseconds(500),
        [manager, armed = std::make_shared<bool>(false)] {
            if (!*armed) {
                *armed = true;
                manager.write()->manager.startup_check_pending = true;
                return;
            }
            // Polling only takes what the channels hold; most ticks find nothing. The manager is
            // polled in place and the signal written afterwards only when something changed, so
            // an idle window is not rendered twice a second. Only this thread touches it.
            auto& held = const_cast<GuiUpdateManager&>(manager.read());
            const PollSnapshot before(held.manager);
            held.poll();
            held.maybe_startup_check();
            if (!(PollSnapshot(held.manager) == before)) manager.write().release();
        },
        true);
}

ui::Node UpdateProgressUi(const UpdateProgressUiProps& props) {
    const Theme t = theme::use_theme();
    return gui_detail::memoised(
        "update_manager.progress", props, {}, [&](const UpdateProgressUiProps& p) {
            const UpdateProgress& progress = p.progress;
            std::string first, second, third;
            int percent = 0;
            switch (progress.phase) {
                case InstallPhase::Preparing:
                    first = "Preparing update...";
                    second = "Preparing download...";
                    third = "Waiting for download to begin...";
                    break;
                case InstallPhase::Downloading: {
                    first = "Downloading update...";
                    second = progress.total
                                 ? fmt::format("{} / {}", format_bytes(progress.downloaded),
                                               format_bytes(*progress.total))
                                 : fmt::format("{} downloaded", format_bytes(progress.downloaded));
                    const auto left = progress.estimated_remaining();
                    third = left ? "Time left: " + time_text(*left) : "Time left: calculating...";
                    if (const auto f = progress.fraction())
                        percent = static_cast<int>(std::min(*f * 100.0f, 100.0f));
                    break;
                }
                case InstallPhase::Verifying:
                    first = "Verifying update...";
                    second = "Verifying package...";
                    third = "Checking update integrity...";
                    break;
                default:
                    first = "Installing update...";
                    second = "Installing files...";
                    third = "Applying update...";
                    break;
            }
            return ui::el("div")
                .style("display: contents;")
                .child(line(fmt::format("margin: 8px 0; font-weight: {}; color: {};", t.weight_bold,
                                        t.text_primary),
                            first))
                .child(ui::el("div")
                           .style(fmt::format("width: 100%; height: 20px; background: {}; "
                                              "border-radius: {}; overflow: hidden; margin: 8px 0;",
                                              t.bg_inset, t.radius_sm))
                           .child(ui::el("div")
                                      .style(fmt::format(
                                          "height: 100%; background: {}; width: {}%; transition: "
                                          "width 0.3s; display: flex; align-items: center; "
                                          "justify-content: center;",
                                          t.accent, percent))
                                      .child(ui::el("span")
                                                 .style(fmt::format("font-size: 11px; color: {};",
                                                                    t.text_on_accent))
                                                 .add_text(second))))
                .child(line(fmt::format("margin: 4px 0; font-size: {}; color: {};", t.font_size_sm,
                                        t.text_tertiary),
                            third));
        });
}

ui::Node UpdateManagerUi(const UpdateManagerUiProps& props) {
    const Theme t = theme::use_theme();
    return gui_detail::memoised(
        "update_manager.ui", props, {props.manager.version()}, [&](const UpdateManagerUiProps& p) {
            const ui::Signal<GuiUpdateManager> manager = p.manager;
            const UpdateStatus status = manager().manager.status;
            const std::vector<std::string> recovered = manager().manager.recovered;
            const bool busy =
                status.is<UpdateStatus::Checking>() || status.is<UpdateStatus::Installing>();
            const bool can_install = status.is<UpdateStatus::Available>();
            const std::string disabled = fmt::format(
                "background:#444;color:#888;border:none;padding:{}px {}px;border-radius:{};cursor:"
                "not-allowed;",
                t.space_sm, t.space_lg, t.radius_sm);
            const std::string primary = theme::primary_button_style(t);

            return ui::el("div")
                .style("display: contents;")
                .child(ui::el("h3")
                           .style(fmt::format("margin: 0 0 12px 0; color: {}; font-size: {}; "
                                              "font-weight: {};",
                                              t.text_primary, t.font_size_lg, t.weight_bold))
                           .add_text("Check for Updates"))
                .child(recovery_block(t, recovered))
                .child(status_block(t, status))
                .child(ui::el("hr").style(theme::rule_style(t)))
                .child(ui::el("div")
                           .style("display: flex; gap: 8px;")
                           .child(ui::el("button")
                                      .style(busy ? disabled : primary)
                                      .disable(busy)
                                      .on_click([manager] { manager.write()->manager.check_now(); })
                                      .add_text("Check Now"))
                           .child(ui::el("button")
                                      .style(can_install ? primary : disabled)
                                      .disable(!can_install)
                                      .on_click(
                                          [manager] { manager.write()->manager.start_install(); })
                                      .add_text("Install Update"))
                           .child(ui::el("button")
                                      .style(theme::secondary_button_style(t))
                                      .on_click([manager] {
                                          manager.write()->manager.window_open = false;
                                      })
                                      .add_text("Close")));
        });
}

ui::Node UpdateManagerWindow(const UpdateManagerWindowProps& props) {
    const Theme t = theme::use_theme();
    return gui_detail::memoised(
        "update_manager.window", props, {props.manager.version()},
        [&](const UpdateManagerWindowProps& p) {
            if (!p.manager().manager.window_open) return ui::empty();
            return ui::el("div", "update-manager-overlay")
                .style(theme::overlay_style(t, 998))
                .child(ui::el("div", "update-manager-window")
                           .style(theme::dialog_style(t, 420, " overflow-y: visible;"))
                           .child(UpdateManagerUi({p.manager})));
        });
}

}  // namespace vesk::update_manager
