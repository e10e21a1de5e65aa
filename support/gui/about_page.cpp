#include "support/gui/about_page.hpp"

#include <fmt/format.h>

#include "support/core/release.hpp"
#include "support/gui/memoised.hpp"
#include "support/gui/site.hpp"
#include "support/gui/theme.hpp"
#include "ui/hooks.hpp"
#include "ui/runtime.hpp"

namespace vesk::about_page {

using about_page_shared::parse_license_entries;
using theme::Theme;

namespace {

bool same_element(const Element& a, const Element& b) {
    return a == b;
}

// The box of a dialog stops clicks from reaching its backdrop, which would close it.
ui::Node dialog_box(std::string_view cls, std::string style) {
    return ui::el("div", cls).style(style).on("click", ui::noop_handler(), ui::kStopPropagation);
}

ui::Node close_icon_button(const Theme& t, ui::Signal<bool> show) {
    return ui::el("button")
        .style(theme::close_button_style(t))
        .on_click([show] { show.set(false); })
        .child(ui::icon("close", 20));
}

ui::Node title_bar(ui::Node heading, ui::Node close) {
    return ui::el("div")
        .style(
            "display: flex; justify-content: space-between; align-items: center; margin-bottom: "
            "12px;")
        .child(std::move(heading))
        .child(std::move(close));
}

ui::Node rule(const Theme& t) {
    return ui::el("hr").style(theme::rule_style(t));
}

std::string link_button_style(const Theme& t) {
    return theme::secondary_button_style(t) +
           " text-decoration: none; display: inline-flex; align-items: center;";
}

ui::Node licence_card(const Theme& t, const about_page_shared::LicenseEntry& entry) {
    return ui::el("div")
        .style(fmt::format("background: {}; border: 1px solid {}; border-radius: {}; padding: 8px "
                           "12px;",
                           t.bg_card, t.border, t.radius_md))
        .child(ui::el("p")
                   .style(fmt::format("margin: 0; font-weight: {}; color: {}; font-size: {};",
                                      t.weight_bold, t.text_primary, t.font_size_sm))
                   .add_text(entry.first))
        .child(ui::el("p")
                   .style(fmt::format("margin: 4px 0 0 0; color: {}; font-size: {};",
                                      t.text_tertiary, t.font_size_xs))
                   .add_text(entry.second));
}

ui::Node about_tree(const Theme& t, const AboutPageComponentProps& p,
                    const std::string& licenses_scope) {
    const AboutPageConfig& c = p.config;
    const ui::Signal<bool> show = p.show;
    const auto close = [show] { show.set(false); };

    ui::Node product = ui::el("div").style("text-align: center; margin-bottom: 16px;");
    if (p.logo) product.child(ui::el("div").style("margin-bottom: 8px;").child(*p.logo));
    product
        .child(ui::el("h3")
                   .style(fmt::format("margin: 0; color: {}; font-size: 22px; font-weight: {};",
                                      t.text_primary, t.weight_bold))
                   .add_text(c.app_name))
        .child(ui::el("p")
                   .style(fmt::format("margin: 4px 0 0 0; color: {}; font-size: {};",
                                      t.text_tertiary, t.font_size_sm))
                   .add_text("Version " + c.version));
    if (c.tagline)
        product.child(ui::el("p")
                          .style(fmt::format("margin: 4px 0 0 0; color: {}; font-size: {};",
                                             t.text_secondary, t.font_size_md))
                          .add_text(*c.tagline));

    const std::string paragraph_style =
        fmt::format("color: {}; font-size: {};", t.text_secondary, t.font_size_md);
    const std::string heading_style = fmt::format("color: {}; margin: 0 0 8px 0;", t.text_primary);

    ui::Node body = ui::el("div").style("overflow-y: auto; flex: 1;").child(std::move(product));
    if (c.description) {
        body.child(rule(t)).child(ui::el("p").style(paragraph_style).add_text(*c.description));
    }
    if (!c.features.empty()) {
        ui::Node list = ui::el("ul").style(
            fmt::format("margin: 0; padding-left: 18px; color: {};", t.text_secondary));
        for (const auto& feature : c.features)
            list.child(ui::el("li").style("margin-bottom: 4px;").add_text(feature));
        body.child(rule(t))
            .child(ui::el("h4")
                       .style(heading_style)
                       .add_text(c.features_heading.value_or("Key Features:")))
            .child(std::move(list));
    }
    if (c.why_text) {
        body.child(rule(t))
            .child(
                ui::el("h4").style(heading_style).add_text(c.why_heading.value_or("Why this app?")))
            .child(ui::el("p").style(paragraph_style).add_text(*c.why_text));
    }

    ui::Node footer = ui::el("div").style("text-align: center; margin: 12px 0;");
    if (p.footer_element)
        footer.child(ui::el("div").style("margin-bottom: 8px;").child(*p.footer_element));
    for (const auto& link : c.links) {
        footer.child(ui::el("a")
                         .attr("href", link.url)
                         .attr("target", "_blank")
                         .style(fmt::format("color:{};text-decoration:none; margin: 0 8px; "
                                            "font-size: {};",
                                            t.accent_light, t.font_size_sm))
                         .add_text(link.label));
    }
    if (c.rights_line)
        footer.child(ui::el("p")
                         .style(fmt::format("margin: 8px 0 0 0; color: {}; font-size: {};",
                                            t.text_tertiary, t.font_size_xs))
                         .add_text(*c.rights_line));
    if (c.footer_note)
        footer.child(ui::el("p")
                         .style(fmt::format("margin: 4px 0 0 0; color: {}; font-size: {};",
                                            t.text_muted, t.font_size_xs))
                         .add_text(*c.footer_note));
    body.child(rule(t)).child(std::move(footer)).child(rule(t));

    ui::Node buttons =
        ui::el("div").style("display: flex; gap: 8px; flex-wrap: wrap; justify-content: center;");
    if (c.buttons.show_licenses && c.licenses_text)
        buttons.child(
            LicensesTrigger({c.buttons.licenses_label, *c.licenses_text, licenses_scope}));
    const auto link_button = [&](const std::string& label, std::string_view path) {
        if (updater::trim_unicode(label).empty()) return;
        buttons.child(ui::el("a")
                          .attr("href", fmt::format("{}{}", site::kMakerSite, path))
                          .attr("target", "_blank")
                          .style(link_button_style(t))
                          .add_text(label));
    };
    link_button(c.buttons.privacy_label, "/privacy");
    link_button(c.buttons.eula_label, "/eula");
    buttons.child(ui::el("button")
                      .style(theme::primary_button_style(t))
                      .on_click(close)
                      .add_text(c.buttons.ok_label));
    body.child(std::move(buttons));

    return ui::el("div", "about-overlay")
        .style(theme::overlay_style(t, 1001))
        .on_click(close)
        .child(dialog_box("about-dialog", theme::dialog_style(t, 560, " max-height: 85vh;"))
                   .child(title_bar(ui::el("h2")
                                        .style(fmt::format("margin: 0; color: {}; font-size: {};",
                                                           t.text_primary, t.font_size_xl))
                                        .add_text(c.title),
                                    close_icon_button(t, show)))
                   .child(std::move(body)));
}

}  // namespace

bool AboutPageComponentProps::memoize(const AboutPageComponentProps& next) {
    if (show.same(next.show) && config == next.config && same_element(logo, next.logo) &&
        same_element(footer_element, next.footer_element))
        return true;
    *this = next;
    return false;
}

bool LicensesTriggerProps::memoize(const LicensesTriggerProps& next) {
    if (label == next.label && licenses_text == next.licenses_text && scope == next.scope)
        return true;
    *this = next;
    return false;
}

bool LicensesDialogComponentProps::memoize(const LicensesDialogComponentProps& next) {
    if (show.same(next.show) && licenses_text == next.licenses_text) return true;
    *this = next;
    return false;
}

ui::Node AboutPageComponent(const AboutPageComponentProps& props) {
    const Theme t = theme::use_theme();
    // The licences dialog's visibility belongs to the trigger inside the page; a page opened
    // again starts with a fresh one, closed.
    struct Mount {
        bool shown = false;
        std::uint64_t opened = 0;
    };
    auto& mount = ui::use_local<Mount>("about_page.mount", [] { return Mount{}; });
    const bool shown = props.show();
    if (shown && !mount.shown) ++mount.opened;
    mount.shown = shown;
    const std::string licenses_scope = fmt::format("about_page.licenses.{}", mount.opened);
    const auto licenses_open = ui::use_state<bool>(licenses_scope, [] { return false; });

    return gui_detail::memoised(
        "about_page", props, {props.show.version(), licenses_open.version()},
        [&](const AboutPageComponentProps& p) {
            return p.show() ? about_tree(t, p, licenses_scope) : ui::empty();
        });
}

ui::Node LicensesTrigger(const LicensesTriggerProps& props) {
    const Theme t = theme::use_theme();
    const auto open = ui::use_state<bool>(props.scope, [] { return false; });
    return gui_detail::memoised(props.scope + ".trigger", props, {open.version()},
                                [&](const LicensesTriggerProps& p) {
                                    return ui::el("span")
                                        .style("display: contents;")
                                        .child(ui::el("button")
                                                   .style(theme::secondary_button_style(t))
                                                   .on_click([open] { open.set(true); })
                                                   .add_text(p.label))
                                        .child(LicensesDialogComponent({open, p.licenses_text}));
                                });
}

ui::Node LicensesDialogComponent(const LicensesDialogComponentProps& props) {
    const Theme t = theme::use_theme();
    return gui_detail::memoised(
        "about_page.licenses_dialog", props, {props.show.version()},
        [&](const LicensesDialogComponentProps& p) {
            const auto entries = parse_license_entries(p.licenses_text);
            if (!p.show()) return ui::empty();
            const ui::Signal<bool> show = p.show;
            const auto close = [show] { show.set(false); };

            ui::Node list = ui::el("div").style("flex: 1; overflow-y: auto;");
            if (entries.empty()) {
                list.child(ui::el("p")
                               .style(fmt::format("color: {};", t.text_tertiary))
                               .add_text("No license data available."));
            } else {
                ui::Node grid = ui::el("div").style(
                    "display: grid; grid-template-columns: 1fr 1fr; gap: 12px;");
                for (const auto& entry : entries) grid.child(licence_card(t, entry));
                list.child(std::move(grid));
            }
            return ui::el("div", "licenses-overlay")
                .style(theme::overlay_style(t, 1002))
                .on_click(close)
                .child(dialog_box(
                           "licenses-dialog",
                           theme::dialog_style(
                               t, 900, " height: 500px; display: flex; flex-direction: column;"))
                           .child(title_bar(
                               ui::el("h3")
                                   .style(fmt::format("margin: 0; color: {};", t.text_primary))
                                   .add_text("Third-Party Software Licenses"),
                               close_icon_button(t, show)))
                           .child(ui::el("p")
                                      .style(fmt::format(
                                          "color: {}; font-size: {}; margin: 0 0 8px 0;",
                                          t.text_secondary, t.font_size_md))
                                      .add_text("This software uses the following open source "
                                                "packages:"))
                           .child(rule(t))
                           .child(std::move(list))
                           .child(rule(t))
                           .child(ui::el("div")
                                      .style("text-align: center;")
                                      .child(ui::el("button")
                                                 .style(theme::primary_button_style(t))
                                                 .on_click(close)
                                                 .add_text("Close"))));
        });
}

}  // namespace vesk::about_page
