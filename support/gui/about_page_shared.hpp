#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::about_page_shared {

struct AboutLink {
    std::string label;
    std::string url;
    bool operator==(const AboutLink&) const = default;
};

// A value-initialised record holds the default labels.
struct AboutButtons {
    bool show_licenses = true;
    std::string licenses_label = "Third-Party Licenses";
    std::string privacy_label = "Privacy Policy";
    std::string eula_label = "EULA";
    std::string ok_label = "OK";

    bool operator==(const AboutButtons&) const = default;
};

// The content of the about page.
struct AboutPageConfig {
    std::string title;
    std::string app_name;
    std::string version;
    std::optional<std::string> tagline;
    std::optional<std::string> description;
    std::optional<std::string> features_heading;  // absent: "Key Features:"
    std::vector<std::string> features;
    std::optional<std::string> why_heading;  // absent: "Why this app?"
    std::optional<std::string> why_text;
    std::vector<AboutLink> links;
    std::optional<std::string> rights_line;
    std::optional<std::string> footer_note;
    AboutButtons buttons;
    // The licence list read by parse_license_entries; absent: no licences button.
    std::optional<std::string_view> licenses_text;

    bool operator==(const AboutPageConfig&) const = default;
};

// One package and its licence line.
using LicenseEntry = std::pair<std::string, std::string>;

// Reads a plain-text list of packages and their licences, in the usual forms: "name | licence",
// "name - licence", or a name line followed by a licence line. Never fails.
std::vector<LicenseEntry> parse_license_entries(std::string_view text);

// A title or boiler-plate line of such a list rather than a package.
bool is_header_line(std::string_view line);

// The licence line as shown: prefixed with "License: " unless it already says so.
std::string normalize_license_line(std::string_view text);

}  // namespace vesk::about_page_shared
