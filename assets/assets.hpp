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

}  // namespace vesk::assets
