/*
 * Looks up embedded files by path and turns them into base64 data URLs. icon_font_css builds, once
 * on first call, a copy of icons.css whose served font URL is replaced by the embedded font's data
 * URL, so the font travels inside the style text.
 */
#include "assets/assets.hpp"

namespace vesk::assets {

std::optional<Asset> find(std::string_view path) {
    // Linear scan over all(): the first matching path wins, and an unknown path gives nullopt.
    for (const auto& a : all())
        if (a.path == path) return a;
    return std::nullopt;
}

std::string data_url(const Asset& asset) {
    static constexpr char table[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "data:";
    out += asset.mime;
    out += ";base64,";
    const auto* d = reinterpret_cast<const unsigned char*>(asset.data.data());
    const std::size_t n = asset.data.size();
    // Each 3 input bytes become 4 characters, rounded up: 4 bytes reserve (6/3)*4 = 8.
    out.reserve(out.size() + (n + 2) / 3 * 4);
    std::size_t i = 0;
    // Full 3-byte groups: the 24-bit value splits into four 6-bit table indices.
    for (; i + 2 < n; i += 3) {
        unsigned v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "=". For example, 4
    // bytes give one full group plus two characters and "==".
    if (i + 1 == n) {
        unsigned v = d[i] << 16;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == n) {
        unsigned v = (d[i] << 16) | (d[i + 1] << 8);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

const std::string& icon_font_css() {
    // The lambda runs only on the first call, through static initialisation.
    static const std::string css = [] {
        std::string sheet(find("icons.css")->data);
        const std::string_view served = "url(app://local/fonts/material-icons-outlined.woff2)";
        auto at = sheet.find(served);
        sheet.replace(at, served.size(),
                      "url(" + data_url(*find("fonts/material-icons-outlined.woff2")) + ")");
        return sheet;
    }();
    return css;
}

}  // namespace vesk::assets
