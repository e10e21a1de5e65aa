#include "app/app.hpp"

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/components/analysis.hpp"
#include "app/components/essence_dialog.hpp"
#include "app/components/learn_dialog.hpp"
#include "app/components/parts/context.hpp"
#include "app/components/processed.hpp"
#include "app/components/project_dialog.hpp"
#include "app/components/rollback_dialog.hpp"
#include "app/components/setup_dialog.hpp"
#include "app/components/slash_dialog.hpp"
#include "app/components/sources.hpp"
#include "app/components/variables_help_dialog.hpp"
#include "app/components/wizard_dialog.hpp"
#include "assets/assets.hpp"
#include "support/gui/about_page.hpp"
#include "support/gui/site.hpp"
#include "support/gui/theme.hpp"
#include "support/gui/update_config.hpp"
#include "support/gui/update_manager.hpp"
#include "ui/context.hpp"
#include "ui/dialog.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"
#include "version.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

std::mutex g_clock_mutex;
Clock g_clock;
std::optional<updater::UpdaterConfig> g_updater_config;
std::vector<std::string> g_update_recovery;

std::chrono::system_clock::time_point now() {
    std::lock_guard lock(g_clock_mutex);
    return g_clock ? g_clock() : std::chrono::system_clock::now();
}

int utc_year(std::chrono::system_clock::time_point t) {
    auto days = std::chrono::floor<std::chrono::days>(t);
    return static_cast<int>(std::chrono::year_month_day(days).year());
}

std::string_view asset(std::string_view path) {
    return assets::find(path)->data;
}

const std::string& logo_url() {
    static const std::string url = assets::data_url(*assets::find("vesk_icon.png"));
    return url;
}

std::string font_face(std::string_view file, std::string_view range) {
    std::string url = assets::data_url(*assets::find(file));
    url.replace(0, url.find(','), "data:font/woff2;base64");
    return "@font-face { font-family: 'Outfit'; font-style: normal; font-weight: 100 900; "
           "font-display: swap; src: url(" +
           url + ") format('woff2'); unicode-range: " + std::string(range) + "; }";
}

const std::string& style_text() {
    static const std::string text =
        font_face("fonts/outfit-latin.woff2",
                  "U+0000-00FF, U+0131, U+0152-0153, U+02BB-02BC, U+02C6, U+02DA, U+02DC, U+0304, "
                  "U+0308, U+0329, U+2000-206F, U+20AC, U+2122, U+2191, U+2193, U+2212, U+2215, "
                  "U+FEFF, U+FFFD") +
        "\n" +
        font_face("fonts/outfit-latin-ext.woff2",
                  "U+0100-02BA, U+02BD-02C5, U+02C7-02CC, U+02CE-02D7, U+02DD-02FF, U+0304, "
                  "U+0308, U+0329, U+1D00-1DBF, U+1E00-1E9F, U+1EF2-1EFF, U+2020, U+20A0-20AB, "
                  "U+20AD-20C0, U+2113, U+2C60-2C7F, U+A720-A7FF") +
        "\n" + std::string(asset("app.css"));
    return text;
}

// A ready job: the selected job exists, is Ready and has its analysis.
bool has_ready_job(const AppState& s) {
    if (!s.selected_job) return false;
    const Job* job = s.selected();
    return job && job->state.is(JobState::Kind::Ready) && job->analysis;
}

// The dialogs and when each is mounted, in mounting order. A dialog renders nothing while its
// record is absent; these rules decide which dialogs may show together.
struct ModalMount {
    ui::Node (*component)();
    bool (*mounted)(const AppState&);
};
const ModalMount kModals[] = {
    {slash_dialog::SlashDialogModal, [](const AppState&) { return true; }},
    {rollback_dialog::RollbackDialogModal, [](const AppState&) { return true; }},
    {wizard_dialog::WizardDialogModal,
     [](const AppState& s) { return !s.slash_dialog && !s.rollback_dialog; }},
    {learn_dialog::LearnDialogModal,
     [](const AppState& s) { return !s.slash_dialog && !s.rollback_dialog; }},
    {variables_help_dialog::VariablesHelpDialogModal,
     [](const AppState& s) { return !s.slash_dialog && !s.rollback_dialog; }},
    {setup_dialog::SetupDialogModal,
     [](const AppState& s) { return !s.slash_dialog && !s.rollback_dialog; }},
    {project_dialog::ProjectDialogModal,
     [](const AppState& s) {
         return !s.slash_dialog && !s.rollback_dialog && !s.wizard_dialog && !s.learn_dialog;
     }},
    {essence_dialog::EssenceDialogModal,
     [](const AppState& s) {
         return !s.slash_dialog && !s.rollback_dialog && !s.project_dialog && !s.wizard_dialog &&
                !s.learn_dialog;
     }},
};

ui::Node header(const worker::StateSignal& state, ui::Signal<bool> show_about) {
    const AppState& s = state.read();
    bool ready = has_ready_job(s);
    bool variables = s.settings.mode == "variables";
    return ui::el("header", "header")
        .child(ui::el("img").attr("src", logo_url()).attr("alt", "Vesk"))
        .child(
            ui::el("div", "brand-row")
                .child(ui::el("span", "brand-dalvo").add_text("Dalvo"))
                .child(ui::el("span", "brand-separator").add_text("|"))
                .child(ui::el("span", "brand-app").add_text("Vesk"))
                .child(ui::el("span", "brand-separator").add_text("|"))
                .child(
                    ui::el("button", "project-display")
                        .attr("title", "Switch project")
                        .on_click([state] { worker::open_project_dialog(state); })
                        .child(ui::text(vesk::state::project_label(s.current_project)))
                        .child(ui::el("span", "project-caret").child(ui::icon("expand_more", 13)))))
        .child(ui::el("div", "header-actions")
                   .child(ui::el("button", "header-btn")
                              .attr("title", "Naming convention wizard")
                              .disable(!(ready && variables))
                              .on_click([state] { worker::open_wizard(state); })
                              .child(ui::icon("auto_fix_high", 18))
                              .child(ui::text("Wizard")))
                   .child(ui::el("button", "header-btn")
                              .attr("title", "Learn audio channel labels")
                              .disable(!ready)
                              .on_click([state] { worker::open_learn_dialog(state); })
                              .child(ui::icon("audio_file", 18))
                              .child(ui::text("Learn")))
                   .child(ui::el("button", "header-btn icon-btn")
                              .attr("title", "About Dalvo | Vesk")
                              .attr("aria-label", "About Dalvo | Vesk")
                              .on_click([show_about] { show_about.set(true); })
                              .child(ui::icon("info", 18))));
}

}  // namespace

Theme app_theme() {
    Theme t;
    t.bg_app = "#111113";
    t.bg_surface = "#1a1a1c";
    t.bg_card = "rgba(255,255,255,0.03)";
    t.bg_inset = "#111118";
    t.bg_hover = "rgba(255,255,255,0.05)";
    t.bg_subtle = "rgba(255,255,255,0.04)";
    t.accent_bg = "rgba(20,184,166,0.15)";
    t.accent = "#14b8a6";
    t.accent_light = "#2dd4bf";
    t.accent_subtle = "rgba(20,184,166,0.12)";
    t.accent_border = "rgba(20,184,166,0.40)";
    t.text_primary = "#f0f0f2";
    t.text_secondary = "#c0c0c8";
    t.text_tertiary = "#9090a8";
    t.text_muted = "#606068";
    t.text_on_accent = "#ffffff";
    t.success = "#22c55e";
    t.success_text = "#86efac";
    t.error = "#ef4444";
    t.error_text = "#e05050";
    t.warning = "#eab308";
    t.warning_text = "#fb923c";
    t.info = "#4a9eff";
    t.border = "rgba(255,255,255,0.07)";
    t.border_strong = "rgba(255,255,255,0.09)";
    t.focus_ring = "rgba(20,184,166,0.38)";
    t.border_accent = "rgba(20,184,166,0.40)";
    t.overlay = "rgba(0,0,0,0.65)";
    t.shadow_lg = "0 24px 64px rgba(0,0,0,0.7)";
    t.shadow_md = "0 4px 20px rgba(0,0,0,0.5)";
    t.space_xs = 4;
    t.space_sm = 6;
    t.space_md = 8;
    t.space_lg = 12;
    t.space_xl = 16;
    t.gap_sm = 6;
    t.gap_xs = 4;
    t.space_xxl = 20;
    t.weight_regular = 400;
    t.weight_medium = 500;
    t.weight_semibold = 600;
    t.weight_bold = 700;
    t.font_family = "'Outfit', -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif";
    t.font_size_xs = "11px";
    t.font_size_sm = "12px";
    t.font_size_md = "13px";
    t.font_size_lg = "14px";
    t.font_size_xl = "18px";
    t.radius_sm = "4px";
    t.radius_md = "6px";
    t.radius_lg = "8px";
    t.radius_xl = "12px";
    t.radius_full = "50%";
    return t;
}

shell::WindowConfig window_config() {
    shell::WindowConfig config;
    config.title = "Dalvo | Vesk";
    config.width = 1440;
    config.height = 900;
    config.min_width = 1100;
    config.min_height = 700;
    config.icon_png = asset("vesk_icon.png");
    return config;
}

std::string status_text(std::chrono::system_clock::time_point t) {
    return "© " + std::to_string(utc_year(t)) + " Dalvo Media Tools";
}

void set_clock(Clock clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}

void set_updater_config(updater::UpdaterConfig config) {
    g_updater_config = std::move(config);
}

void set_update_recovery(std::vector<std::string> notes) {
    g_update_recovery = std::move(notes);
}

about_page::AboutPageConfig about_config() {
    about_page::AboutPageConfig c;
    c.title = "About Dalvo | Vesk";
    c.app_name = "Dalvo | Vesk";
    c.version = std::string(kVersion);
    c.tagline = "MXF renaming for Avid OP-Atom workflows";
    c.description =
        "Dalvo | Vesk renames Avid OP-Atom MXF media into package-based, human-readable names so "
        "camera cards, reels and edited material line up cleanly in the Avid environment.";
    c.features_heading = "Key Features:";
    c.features = {"Package-name renaming from MXF metadata",
                  "Resolution & codec recognition (DNxHD/HR, AVC-Intra, ProRes)",
                  "Per-show project memory", "Rollback for every rename run"};
    c.links = {{std::string(site::kMakerHost), std::string(site::kMakerSite)}};
    return c;
}

ui::Node AppStyle() {
    return ui::memo("app.style", 0, [] { return ui::el("style").add_text(style_text()); });
}

ui::Node App() {
    auto state = ui::use_local<ui::Signal<AppState>>(
        "app.state", [] { return ui::Signal<AppState>(worker::initial_state()); });
    // The pump holds the receiver; App holds a sender for its lifetime, so the channel stays open
    // while the window exists.
    auto& sender = ui::use_local<std::optional<worker::JobSender>>("app.sender", [&] {
        auto [tx, rx] = ui::channel<worker::JobEvent>();
        worker::start_event_pump(std::move(rx), state);
        return std::optional<worker::JobSender>(std::move(tx));
    });
    auto show_about = ui::use_state<bool>("app.show_about", [] { return false; });
    auto year = ui::use_state<std::string>("app.status", [] { return status_text(now()); });
    // The status bar follows the UTC year; the tick writes only when the text changed.
    ui::use_local<ui::Timer>("app.year_timer", [year] {
        return ui::every(1s, [year] {
            std::string text = status_text(now());
            if (text != year.read()) year.set(std::move(text));
        });
    });

    // Jobs waiting on storage that does not answer say so after a few ticks.
    ui::use_local<ui::Timer>("app.storage_watch", [state] {
        return ui::every(1s, [state] { worker::watch_storage(state); });
    });

    auto updates = ui::use_local<ui::Signal<GuiUpdateManager>>("app.update_manager", [] {
        GuiUpdateManager manager(g_updater_config
                                     ? *g_updater_config
                                     : site::updater_config(std::string(kVersion), false));
        manager.manager.recovered = g_update_recovery;
        manager.manager.window_open = !g_update_recovery.empty();
        return ui::Signal<GuiUpdateManager>(std::move(manager));
    });
    ui::use_local<ui::Timer>("app.update_poll",
                             [updates] { return update_manager::update_poll_task(updates); });
    const auto& logo = ui::use_local<about_page::Element>("app.about_logo", [] {
        return std::make_shared<const ui::Node>(ui::el("img")
                                                    .attr("src", logo_url())
                                                    .attr("width", "64px")
                                                    .style("border-radius: 12px;"));
    });
    const auto& about =
        ui::use_local<about_page::AboutPageConfig>("app.about_config", about_config);

    worker::JobSender tx = *sender;

    auto content = [state, tx, show_about, year, updates, logo, &about] {
        ui::Provide<ui::Signal<AppState>> provide_state(state);
        ui::Provide<worker::JobSender> provide_sender(tx);

        ui::Node app = ui::el("div", "app");
        app.child(header(state, show_about));
        app.child(ui::el("div", "columns")
                      .child(sources::SourcesColumn())
                      .child(analysis::AnalysisColumn())
                      .child(processed::ProcessedColumn()));
        for (const auto& modal : kModals)
            app.child(modal.mounted(state.read()) ? modal.component() : ui::empty());
        app.child(ui::el("footer", "status-bar").add_text(year.read()));

        // The window's one root element: the provider adds none of its own. Files may have
        // changed while the window was in the background.
        return ui::el("div", "vesk-root")
            .on("windowfocus", [state](const ui::Event&) { worker::recheck_disk(state); })
            .child(ui::memo("app.icon_font", 0,
                            [] { return ui::el("style").add_text(assets::icon_font_css()); }))
            .child(AppStyle())
            .child(std::move(app))
            .child(update_manager::UpdateManagerWindow({updates}))
            .child(about_page::AboutPageComponent({show_about, about, logo, nullptr}));
    };
    return theme::ThemeProvider({theme::children(content), app_theme()});
}

}  // namespace vesk
