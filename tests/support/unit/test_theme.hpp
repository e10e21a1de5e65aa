#pragma once

#include "support/gui/theme.hpp"

namespace vesk::testing {

// A theme whose fields read apart, so that a style filled from the wrong field shows it.
inline theme::Theme distinct_theme() {
    theme::Theme t;
    t.bg_surface = "#surface";
    t.bg_card = "#card";
    t.bg_inset = "#inset";
    t.accent = "#accent";
    t.accent_light = "#accentlight";
    t.text_primary = "#primary";
    t.text_secondary = "#secondary";
    t.text_tertiary = "#tertiary";
    t.text_muted = "#muted";
    t.text_on_accent = "#onaccent";
    t.success_text = "#successtext";
    t.error_text = "#errortext";
    t.border = "#border";
    t.overlay = "#overlay";
    t.shadow_lg = "#shadow";
    t.space_sm = 6;
    t.space_md = 8;
    t.space_lg = 12;
    t.space_xl = 16;
    t.weight_bold = 700;
    t.font_size_xs = "11px";
    t.font_size_sm = "12px";
    t.font_size_md = "13px";
    t.font_size_lg = "14px";
    t.font_size_xl = "18px";
    t.radius_sm = "4px";
    t.radius_md = "6px";
    t.radius_lg = "8px";
    return t;
}

}  // namespace vesk::testing
