#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "engine/error.hpp"

namespace vesk::updater {

// A date and time with its UTC offset, as read from an RFC 3339 text.
struct DateTime {
    std::int32_t year = 1970;
    std::uint8_t month = 1;
    std::uint8_t day = 1;
    std::uint8_t hour = 0;
    std::uint8_t minute = 0;
    std::uint8_t second = 0;
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;

    // Fails with a message saying what is wrong with the text.
    static Result<DateTime> parse_rfc3339(std::string_view text);
    bool operator==(const DateTime&) const = default;
};

// The display form of a publication date: "2024-11-30 18:45:00.25 +02:00:00".
std::string format_date_time(const DateTime& value);

// Settings of the update client. The defaults are what the program uses; tests point the CA
// file at their own certificate and shorten the time-outs.
struct ClientOptions {
    // Trusted certificates in place of the system store when set.
    std::optional<std::filesystem::path> ca_file;
    long connect_timeout_secs = 30;
    // A transfer slower than one byte per second for this long is abandoned.
    long low_speed_time_secs = 60;
    // Whole-request deadline of a manifest request.
    long check_timeout_secs = 30;
    // A download must finish within this many seconds plus one second per
    // `download_min_bytes_per_sec` of its announced size (or of `max_archive_bytes`).
    long download_base_secs = 60;
    std::uint64_t download_min_bytes_per_sec = 16 * 1024;
    std::uint64_t max_manifest_bytes = std::uint64_t{1} << 20;
    std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
    // What an unpacked bundle may hold: the declared sizes of its files and its entries.
    std::uint64_t max_unpacked_bytes = std::uint64_t{512} << 20;
    std::uint64_t max_unpacked_entries = 8192;
    // The bundle to replace; when unset, the one holding the running executable.
    std::optional<std::filesystem::path> bundle_dir;
};

// Everything the client needs to download and install one release.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<DateTime> pub_date;
    std::string url;
    std::string signature;  // base64 text of a minisign signature file
    std::string format;     // lower case: "nsis", "wix", "app" or "appimage"
    std::string target;
    std::string public_key;  // base64 text of a minisign public-key file
    ClientOptions options;
};

// "linux-x86_64" or "linux-aarch64": the platform entry this build reads.
std::string_view target_name();
// "x86_64" or "aarch64".
std::string_view target_arch();

// Reads a release manifest for `target`. Fills everything but `target`, `public_key` and
// `options`. Fails with the manifest reader's message.
Result<Release> parse_manifest(const nlohmann::json& manifest, std::string_view target);

// Checks that `text` is an absolute URL; fails with the URL parser's message.
Result<std::string> parse_url(std::string_view text);

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string trim_unicode(std::string_view text);

}  // namespace vesk::updater
