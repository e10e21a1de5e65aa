#include "support/gui/about_page_shared.hpp"

#include "support/core/release.hpp"

namespace vesk::about_page_shared {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool is_header_line(std::string_view line) {
    const std::string lower = ascii_lower(line);
    return lower.find("third-party") != std::string::npos ||
           lower.find("third party") != std::string::npos || lower.starts_with("generated") ||
           lower.starts_with("this software");
}

std::string normalize_license_line(std::string_view text) {
    std::string trimmed = updater::trim_unicode(text);
    if (ascii_lower(trimmed).starts_with("license:")) return trimmed;
    return "License: " + trimmed;
}

std::vector<LicenseEntry> parse_license_entries(std::string_view text) {
    std::vector<LicenseEntry> entries;
    std::optional<std::string> pending;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = updater::trim_unicode(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#' || is_header_line(line)) continue;

        if (std::size_t bar = line.find('|'); bar != std::string::npos) {
            std::string name = updater::trim_unicode(std::string_view(line).substr(0, bar));
            std::string licence = updater::trim_unicode(std::string_view(line).substr(bar + 1));
            if (!name.empty() && !licence.empty())
                entries.emplace_back(std::move(name), normalize_license_line(licence));
            pending.reset();
            continue;
        }
        if (std::size_t dash = line.find(" - "); dash != std::string::npos) {
            std::string name = updater::trim_unicode(std::string_view(line).substr(0, dash));
            std::string licence = updater::trim_unicode(std::string_view(line).substr(dash + 3));
            if (!name.empty() && !licence.empty()) {
                entries.emplace_back(std::move(name), normalize_license_line(licence));
                pending.reset();
                continue;
            }
        }
        if (line.starts_with("License:")) {
            if (pending) entries.emplace_back(std::move(*pending), line);
            pending.reset();
            continue;
        }
        if (!pending) {
            pending = line;
        } else {
            entries.emplace_back(std::move(*pending), normalize_license_line(line));
            pending.reset();
        }
    }
    if (pending) entries.emplace_back(std::move(*pending), "License: Unknown");
    return entries;
}

}  // namespace vesk::about_page_shared
