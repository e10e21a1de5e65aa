/*
 * Tests the shell's helpers: turning a text/uri-list into local paths, spotting the automation
 * flag among arguments, deciding whether icon bytes decode, and the embedded assets. The icon font
 * stylesheet must carry its font as a base64 data URL. Each test compares exact outputs for fixed
 * inputs, and the tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.hpp"
#include "shell/shell.hpp"

namespace vesk::shell {
namespace {

TEST(Shell, UriListsBecomeLocalPaths) {
    struct Case {
        std::string list;
        std::vector<std::filesystem::path> paths;
    };
    // Comments, blank lines, other schemes and malformed lines give no path. Percent escapes
    // become raw bytes, even when they are not valid UTF-8.
    const Case cases[] = {
        {"file:///media/card%201/MXF\r\nfile:///tmp/a.mxf\r\n",
         {"/media/card 1/MXF", "/tmp/a.mxf"}},
        {"# comment\nfile:///x\n", {"/x"}},
        {"https://example.invalid/a\nfile:///ok\n", {"/ok"}},  // only local files
        {"file:///caf%C3%A9%FF\n", {"/caf\xC3\xA9\xFF"}},      // bytes kept as they are
        {"file:///nul%00x\n", {}},                             // refused by GLib
        {"", {}},
        {"not a uri\n\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

TEST(Shell, AutomationOnlyWithItsFlag) {
    EXPECT_FALSE(parse_options({}).allow_automation);
    // Only the exact argument "--automation" turns it on; a value suffix, a bare word or another
    // flag does not.
    EXPECT_FALSE(parse_options({"--automation=1", "automation", "--rows"}).allow_automation);
    EXPECT_TRUE(parse_options({"--rows", "5", "--automation"}).allow_automation);
}

TEST(Shell, IconsMustDecode) {
    EXPECT_FALSE(icon_decodes(""));
    EXPECT_FALSE(icon_decodes("\x89PNG\r\n\x1a\n broken"));
    // A font is no image either; the embedded page and fonts are all present.
    auto font = assets::find("fonts/material-icons-outlined.woff2");
    ASSERT_TRUE(font);
    EXPECT_FALSE(icon_decodes(font->data));
    for (const char* name : {"page.html", "runtime.js", "icons.css", "fonts/outfit-latin.woff2",
                             "fonts/outfit-latin-ext.woff2"})
        EXPECT_TRUE(assets::find(name)) << name;
    EXPECT_FALSE(assets::find("../page.html"));
}

TEST(Shell, IconFontCssCarriesTheFontInline) {
    const std::string& css = assets::icon_font_css();
    EXPECT_EQ(css.find("app://"), std::string::npos);
    auto font = assets::find("fonts/material-icons-outlined.woff2");
    EXPECT_NE(css.find("url(" + assets::data_url(*font) + ")"), std::string::npos);
    EXPECT_NE(css.find(".ms {"), std::string::npos);
}

TEST(Shell, DataUrlsAreStandardBase64WithPadding) {
    const struct {
        std::string bytes, url;
    } cases[] = {
        {"", "data:x/y;base64,"},
        {"f", "data:x/y;base64,Zg=="},
        {"fo", "data:x/y;base64,Zm8="},
        {"foo", "data:x/y;base64,Zm9v"},
        {std::string("\xff\xfe\xfd\0", 4), "data:x/y;base64,//79AA=="},
    };
    // One byte "f" (0x66) gives "Zg" and two pads; three bytes need none. The four-byte string
    // keeps its NUL because its length is given.
    for (const auto& c : cases) EXPECT_EQ(assets::data_url({"p", "x/y", c.bytes}), c.url);
}

}  // namespace
}  // namespace vesk::shell
