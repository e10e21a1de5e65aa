#include "support/gui/theme.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "ui/context.hpp"
#include "ui/hooks.hpp"

namespace vesk::theme {

Children children(std::function<ui::Node()> render) {
    return std::make_shared<const std::function<ui::Node()>>(std::move(render));
}

bool ThemeProviderProps::memoize(const ThemeProviderProps& next) {
    if (children == next.children && theme == next.theme) return true;
    *this = next;
    return false;
}

namespace {

struct ProviderState {
    // What the provider places into the context: fixed at its first render.
    Theme provided;
    ThemeProviderProps last;
    std::uint64_t generation = 0;
};

}  // namespace

ui::Node ThemeProvider(const ThemeProviderProps& props) {
    // Each mounted provider has its own state, kept while its subtree is in the tree: nested
    // providers never share one, and a provider mounted again starts from its current theme.
    const std::string key = ui::instance_key(props.scope) + ".children";
    auto& state = ui::use_mounted<ProviderState>(key, [&] {
        return ProviderState{props.theme, props, 0};
    });
    if (!state.last.memoize(props)) ++state.generation;
    return ui::memo(key, state.generation, [&] {
        ui::Provide<Theme> provide(state.provided);
        return props.children ? (*props.children)() : ui::empty();
    });
}

Theme use_theme() {
    const Theme* theme = ui::try_use_context<Theme>();
    if (!theme) {
        std::fputs(
            "fatal: no vesk::theme::Theme in the interface context; render the component "
            "below a theme::ThemeProvider\n",
            stderr);
        std::abort();
    }
    return *theme;
}

std::string overlay_style(const Theme& t, int z_index) {
    return fmt::format(
        "position:fixed;inset:0;background:{};display:flex;align-items:center;justify-content:"
        "center; z-index: {};",
        t.overlay, z_index);
}

std::string dialog_style(const Theme& t, int width, std::string_view suffix) {
    return fmt::format(
        "background:{};color:{};padding:{}px;border-radius:{};width:{}px;max-width:90vw;max-"
        "height:90vh;overflow-y:auto;box-shadow:{};{}",
        t.bg_surface, t.text_primary, t.space_xl, t.radius_lg, width, t.shadow_lg, suffix);
}

std::string primary_button_style(const Theme& t) {
    return fmt::format(
        "background:{};color:{};border:none;padding:{}px {}px;border-radius:{};cursor:pointer;",
        t.accent, t.text_on_accent, t.space_sm, t.space_lg, t.radius_sm);
}

std::string secondary_button_style(const Theme& t) {
    return fmt::format(
        "background:#555;color:{};border:none;padding:{}px {}px;border-radius:{};cursor:pointer;",
        t.text_primary, t.space_sm, t.space_lg, t.radius_sm);
}

std::string rule_style(const Theme& t) {
    return fmt::format("border:none;border-top:1px solid #444;margin:{}px 0;", t.space_md);
}

std::string close_button_style(const Theme& t) {
    return fmt::format("background: none; border: none; cursor: pointer; color: {}; padding: 4px;",
                       t.text_muted);
}

}  // namespace vesk::theme
