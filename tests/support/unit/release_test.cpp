#include "support/core/release.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/core/updater.hpp"

namespace vesk::updater {
namespace {

using nlohmann::json;

json platform_manifest(json entry) {
    return json{{"version", "0.2.0"}, {"platforms", {{std::string(target_name()), entry}}}};
}

const json kEntry = {
    {"url", "https://127.0.0.1/vesk.tar.gz"}, {"signature", "c2ln"}, {"format", "app"}};

TEST(Manifest, ReadsPlatformEntryOfThisTarget) {
    json m = platform_manifest(kEntry);
    m["platforms"]["windows-x86_64"] = {{"url", "https://127.0.0.1/other"}};
    m["notes"] = "  Fixes.\n";
    m["pub_date"] = "2024-11-30T18:45:00.25+02:00";
    m["extra"] = 5;
    const auto r = parse_manifest(m, target_name());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->version, "0.2.0");
    EXPECT_EQ(r->url, "https://127.0.0.1/vesk.tar.gz");
    EXPECT_EQ(r->signature, "c2ln");
    EXPECT_EQ(r->format, "app");
    EXPECT_EQ(r->notes, "  Fixes.\n");
    ASSERT_TRUE(r->pub_date.has_value());
    EXPECT_EQ(format_date_time(*r->pub_date), "2024-11-30 18:45:00.25 +02:00:00");
}

TEST(Manifest, TopLevelFieldsNameKeyAndVersionPrefix) {
    const json m = {{"name", "vv1.0.0"},
                    {"url", "https://127.0.0.1/a"},
                    {"signature", "s"},
                    {"format", "AppImage"}};
    const auto r = parse_manifest(m, target_name());
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r->version, "1.0.0");
    EXPECT_EQ(r->format, "appimage");
    EXPECT_FALSE(r->notes.has_value());
    EXPECT_FALSE(r->pub_date.has_value());
}

TEST(Manifest, ReportsEachInvalidManifest) {
    const std::string target(target_name());
    json no_entry = platform_manifest(kEntry);
    no_entry["platforms"].erase(target);
    json entry_without_url = kEntry;
    entry_without_url.erase("url");
    json bad_format = kEntry;
    bad_format["format"] = "zip";
    const json top = {{"version", "0.2.0"},
                      {"url", "https://127.0.0.1/a"},
                      {"signature", "s"},
                      {"format", "app"}};
    const auto without = [&](const char* key) {
        json m = top;
        m.erase(key);
        return m;
    };
    json bad_date = top;
    bad_date["pub_date"] = "2025-01-02 03:04:05Z";
    json bad_url = top;
    bad_url["url"] = "not a url";

    const struct {
        json manifest;
        std::string prefix;
    } cases[] = {
        {no_entry,
         "the platform `" + target + "` was not found on the response `platforms` object"},
        {platform_manifest(entry_without_url), "missing field `url`"},
        {platform_manifest(bad_format),
         "Unkown updater format, expected one of 'nsis', 'wix', 'app' or 'appimage'"},
        {without("url"), "the `url` field was not set on the updater response"},
        {without("signature"), "the `signature` field was not set on the updater response"},
        {without("format"), "the `format` field was not set on the updater response"},
        {without("version"), "missing field `version`"},
        {bad_date, "invalid value for `pub_date`: "},
        {bad_url, "invalid value for `url`: "},
        {json{{"version", 7}}, "invalid type: number `7`, expected a string for `version`"},
        {json{{"version", "0.2"}}, "invalid value for `version`: "},
        {json::array(), "invalid type: sequence"},
    };
    for (const auto& c : cases) {
        const auto r = parse_manifest(c.manifest, target_name());
        ASSERT_FALSE(r.ok()) << c.manifest.dump();
        EXPECT_EQ(r.error().display().substr(0, c.prefix.size()), c.prefix) << r.error().display();
    }
}

TEST(DateTime, DisplaysRfc3339Dates) {
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"2025-01-02T03:04:05Z", "2025-01-02 3:04:05.0 +00:00:00"},
        {"2024-11-30T18:45:00.25+02:00", "2024-11-30 18:45:00.25 +02:00:00"},
        {"2024-02-29t00:00:00.123456789z", "2024-02-29 0:00:00.123456789 +00:00:00"},
        {"0099-12-31T23:59:59.1000-05:30", "0099-12-31 23:59:59.1 -05:30:00"},
        {"2024-01-01T10:00:00.1234567891+00:00", "2024-01-01 10:00:00.123456789 +00:00:00"},
    };
    for (const auto& c : cases) {
        const auto d = DateTime::parse_rfc3339(c.text);
        ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().display();
        EXPECT_EQ(format_date_time(*d), c.shown) << c.text;
    }
}

TEST(DateTime, RefusesNonRfc3339Texts) {
    for (const char* text :
         {"2025-01-02", "2025-01-02T03:04:05", "2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
          "2025-01-01T24:00:00Z", "2025-01-01T00:00:00.Z", "2025-01-01T00:00:00+0200",
          "2025-01-01T00:00:00Zjunk", ""}) {
        EXPECT_FALSE(DateTime::parse_rfc3339(text).ok()) << text;
    }
}

TEST(Notes, TrimsUnicodeWhiteSpace) {
    const struct {
        const char* notes;
        std::optional<std::string> shown;
    } cases[] = {
        {"  Fixes.\n", "Fixes."},
        {" \n \r\n\t", std::nullopt},
        {"\u3000\u00a0Line one\n  line two\u2029\u0085", "Line one\n  line two"},
        {"\xe2\x80\x8bZero width\xe2\x80\x8b", "\xe2\x80\x8bZero width\xe2\x80\x8b"},
        {"Bad \xff\n", "Bad \xff"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        Release release;
        release.notes = c.notes;
        EXPECT_EQ(UpdateInfo::from_update(release).notes, c.shown) << c.notes;
    }
    EXPECT_FALSE(UpdateInfo::from_update(Release{}).notes.has_value());
}

TEST(Endpoints, ReportsTheFirstInvalidEndpoint) {
    const auto ok = parse_endpoints({"https://127.0.0.1:8443/{{target}}/{{arch}}/update.json"});
    ASSERT_TRUE(ok.ok()) << ok.error().display();
    EXPECT_EQ(ok->size(), 1u);
    const auto bad = parse_endpoints({"https://127.0.0.1/u.json", "not a url", "also bad"});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().display().rfind("invalid update endpoint 'not a url': ", 0), 0u)
        << bad.error().display();
    EXPECT_GT(bad.error().display().size(),
              std::string("invalid update endpoint 'not a url': ").size());
}

}  // namespace
}  // namespace vesk::updater
