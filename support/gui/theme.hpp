#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ui/node.hpp"

namespace vesk::theme {

// The colours, font, sizes, weights, spacings and radii the application gives to the support
// library's components. Texts are CSS values in static storage; numbers are pixels or weights.
struct Theme {
    std::string_view bg_app;
    std::string_view bg_surface;
    std::string_view bg_card;
    std::string_view bg_inset;
    std::string_view bg_hover;
    std::string_view bg_subtle;
    std::string_view accent_bg;
    std::string_view accent;
    std::string_view accent_light;
    std::string_view accent_subtle;
    std::string_view accent_border;
    std::string_view text_primary;
    std::string_view text_secondary;
    std::string_view text_tertiary;
    std::string_view text_muted;
    std::string_view text_on_accent;
    std::string_view success;
    std::string_view success_text;
    std::string_view error;
    std::string_view error_text;
    std::string_view warning;
    std::string_view warning_text;
    std::string_view info;
    std::string_view border;
    std::string_view border_strong;
    std::string_view focus_ring;
    std::string_view border_accent;
    std::string_view overlay;
    std::string_view shadow_lg;
    std::string_view shadow_md;
    std::uint16_t space_xs = 0;
    std::uint16_t space_sm = 0;
    std::uint16_t space_md = 0;
    std::uint16_t space_lg = 0;
    std::uint16_t space_xl = 0;
    std::uint16_t gap_sm = 0;
    std::uint16_t gap_xs = 0;
    std::uint16_t space_xxl = 0;
    std::uint16_t weight_regular = 0;
    std::uint16_t weight_medium = 0;
    std::uint16_t weight_semibold = 0;
    std::uint16_t weight_bold = 0;
    std::string_view font_family;
    std::string_view font_size_xs;
    std::string_view font_size_sm;
    std::string_view font_size_md;
    std::string_view font_size_lg;
    std::string_view font_size_xl;
    std::string_view radius_sm;
    std::string_view radius_md;
    std::string_view radius_lg;
    std::string_view radius_xl;
    std::string_view radius_full;

    // Texts by content, numbers by value, in declared order.
    bool operator==(const Theme&) const = default;
};

// A subtree that a provider renders below itself. It is built only once the theme is in place;
// copies share it, and two are equal only when they are the same one.
using Children = std::shared_ptr<const std::function<ui::Node()>>;
Children children(std::function<ui::Node()> render);

struct ThemeProviderProps {
    Children children;
    Theme theme;
    // Names the provider in the runtime; each mounted instance keeps its own state (its first
    // theme and its last properties) under this name and its place, until it unmounts.
    std::string scope = "theme.provider";

    // Equal: the same children and an equal theme. Returns true when `next` is equal (nothing to
    // render again); otherwise takes `next` over, releasing the old children, and returns false.
    bool memoize(const ThemeProviderProps& next);
};

// Places the theme it first rendered with into the interface context of everything its children
// render, and renders the children with no element of its own.
ui::Node ThemeProvider(const ThemeProviderProps& props);

// A copy of the theme of the nearest provider. Without one the program stops: every library
// component must be rendered below a provider.
Theme use_theme();

// The inline style texts the library's dialogs share.
std::string overlay_style(const Theme& t, int z_index);
// `suffix` is appended as it is (the dialogs' suffixes begin with a space).
std::string dialog_style(const Theme& t, int width, std::string_view suffix);
std::string primary_button_style(const Theme& t);
std::string secondary_button_style(const Theme& t);
std::string rule_style(const Theme& t);
std::string close_button_style(const Theme& t);

}  // namespace vesk::theme

namespace vesk {
using theme::Theme;
}  // namespace vesk
