#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::assets {

// One embedded file, served by the shell as app://local/<path>.
struct Asset {
    std::string_view path;
    std::string_view mime;
    std::string_view data;
};

std::vector<Asset> all();
std::optional<Asset> find(std::string_view path);

// "data:<mime>;base64,<data>" for an embedded file (fonts inside a style text).
std::string data_url(const Asset& asset);

// The icon-font style sheet with the embedded Material Icons font as a data URL: elements of
// the class "ms" show the glyph named by their text (what icons.css does for the page).
const std::string& icon_font_css();

}  // namespace vesk::assets
