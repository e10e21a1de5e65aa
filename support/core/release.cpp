/*
 * Turns an updater release manifest (JSON) into a Release, and holds the helpers that reading
 * relies on: a strict RFC 3339 date-time reader, a display formatter for DateTime, URL normalising
 * through libcurl's URL API, and the names of the build's target. parse_manifest reads `version`
 * (or `name`), `notes` and `pub_date`. It then reads `url`, `signature` and `format` through
 * read_platform_fields, either from the target's entry under `platforms` or from the manifest's
 * top level. Every type error is worded "invalid type: X, expected Y", with X described by
 * json_type.
 */
#include "support/core/release.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/core/semver.hpp"
#include "text/utf8.hpp"

namespace vesk::updater {
namespace {

// Gregorian rule: 2024 and 2000 are leap years, 1900 and 2023 are not.
bool is_leap(std::int32_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(std::int32_t year, int month) {
    static constexpr std::array<int, 12> days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The caller must pass a month in 1..12, because the index is month - 1; parse_rfc3339 checks
    // the month before it calls this. For example, (2024, 2) gives 29, (2023, 2) gives 28 and
    // (2023, 4) gives 30.
    return month == 2 && is_leap(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t n) {
    // On failure `pos` is left where it was; on success it moves past the n digits. For example,
    // "2024-02" at pos 0 with n 4 gives 2024 and leaves pos at 4. n is at most 4 here, so `value`
    // cannot overflow an int.
    if (pos + n > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return value;
}

// Consumes one character when it is any of `any_of`. Passing "Tt" or "Zz" makes the separator and
// the UTC marker case-insensitive.
bool take(std::string_view text, std::size_t& pos, std::string_view any_of) {
    if (pos < text.size() && any_of.find(text[pos]) != std::string_view::npos) {
        ++pos;
        return true;
    }
    return false;
}

// Names a JSON value's kind for error messages. Booleans and numbers also show their value, for
// example "number `3.5`"; strings, arrays and objects show only their kind. Any other kind falls
// to the default and is called "map".
std::string json_type(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            return fmt::format("number `{}`", value.dump());
        case nlohmann::json::value_t::string:
            return "string";
        case nlohmann::json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

// A text field: absent when missing or null, an error when of another type.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object,
                                                   std::string_view key) {
    const auto it = object.find(key);
    // A missing key and an explicit null are both treated as "not given".
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) {
        return Error::Other(
            fmt::format("invalid type: {}, expected a string for `{}`", json_type(*it), key));
    }
    return std::optional<std::string>{it->get<std::string>()};
}

struct UrlHandle {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

struct PlatformFields {
    std::string url, signature, format;
};

// `url`, `signature` and `format` are all required; `in_platform` only picks the wording of the
// missing-field error. `format` is lowercased and must be one of four names, and `url` is replaced
// by libcurl's normalised form.
Result<PlatformFields> read_platform_fields(const nlohmann::json& object, bool in_platform) {
    PlatformFields fields;
    const std::array<std::pair<const char*, std::string*>, 3> wanted{
        {{"url", &fields.url}, {"signature", &fields.signature}, {"format", &fields.format}}};
    for (const auto& [key, slot] : wanted) {
        auto value = optional_string(object, key);
        if (!value) return std::move(value).error();
        if (!*value) {
            return Error::Other(
                in_platform
                    ? fmt::format("missing field `{}`", key)
                    : fmt::format("the `{}` field was not set on the updater response", key));
        }
        *slot = std::move(**value);
    }
    std::string lower;
    // Lowercases ASCII letters only, so "AppImage" becomes "appimage" and any non-ASCII bytes pass
    // through unchanged.
    for (const char c : fields.format) lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    if (lower != "nsis" && lower != "wix" && lower != "app" && lower != "appimage") {
        return Error::Other(
            "Unkown updater format, expected one of 'nsis', 'wix', 'app' or 'appimage'");
    }
    fields.format = lower;
    auto url = parse_url(fields.url);
    if (!url)
        return Error::Other(fmt::format("invalid value for `url`: {}", url.error().display()));
    fields.url = std::move(*url);
    return fields;
}

}  // namespace

// Reads, in fixed order, a four-digit year, two-digit month/day, 'T', two-digit
// hour:minute:second, an optional fraction, then 'Z' or ±hh:mm, and allows nothing after it.
// Example: "2024-02-29T23:59:59.5+02:00" gives nanosecond 500000000 and offset_seconds 7200.
// Second 60 and lowercase 't'/'z' are handled as the checks below show.
Result<DateTime> DateTime::parse_rfc3339(std::string_view text) {
    const auto bad = [&](std::string_view what) {
        return Error::Other(fmt::format("'{}' is not an RFC 3339 date-time: {}", text, what));
    };
    DateTime dt;
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || !take(text, pos, "-")) return bad("expected a four-digit year and '-'");
    const auto month = digits(text, pos, 2);
    if (!month || !take(text, pos, "-")) return bad("expected a two-digit month and '-'");
    const auto day = digits(text, pos, 2);
    if (!day) return bad("expected a two-digit day");
    if (!take(text, pos, "Tt")) return bad("expected 'T' between date and time");
    const auto hour = digits(text, pos, 2);
    if (!hour || !take(text, pos, ":")) return bad("expected a two-digit hour and ':'");
    const auto minute = digits(text, pos, 2);
    if (!minute || !take(text, pos, ":")) return bad("expected two-digit minutes and ':'");
    const auto second = digits(text, pos, 2);
    if (!second) return bad("expected two-digit seconds");
    // Ranges are checked only after the whole date and time have been read, so a malformed shape
    // reports its shape error first. Month is checked before day because days_in_month indexes by
    // month.
    if (*month < 1 || *month > 12) return bad("month out of range");
    if (*day < 1 || *day > days_in_month(*year, *month)) return bad("day out of range");
    if (*hour > 23 || *minute > 59 || *second > 59) return bad("time out of range");
    if (take(text, pos, ".")) {
        const std::size_t start = pos;
        std::uint32_t nanos = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are below a nanosecond and dropped.
            if (pos - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++pos;
        }
        if (pos == start) return bad("expected digits after '.'");
        // Scales the fraction up to nanoseconds: ".25" reads as 25 and then becomes 250000000.
        for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
        dt.nanosecond = nanos;
    }
    if (take(text, pos, "Zz")) {
        dt.offset_seconds = 0;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const bool negative = text[pos++] == '-';
        const auto oh = digits(text, pos, 2);
        if (!oh || !take(text, pos, ":")) return bad("expected a UTC offset of the form +hh:mm");
        const auto om = digits(text, pos, 2);
        if (!om) return bad("expected a UTC offset of the form +hh:mm");
        if (*oh > 23 || *om > 59) return bad("UTC offset out of range");
        // Example: "-05:30" gives -(5*3600 + 30*60) = -19800.
        dt.offset_seconds = (negative ? -1 : 1) * (*oh * 3600 + *om * 60);
    } else {
        return bad("expected 'Z' or a UTC offset");
    }
    if (pos != text.size()) return bad("unexpected characters after the UTC offset");
    // The date and time fields are stored only once everything has been accepted; nanosecond and
    // offset were already set on `dt` above.
    dt.year = *year;
    dt.month = static_cast<std::uint8_t>(*month);
    dt.day = static_cast<std::uint8_t>(*day);
    dt.hour = static_cast<std::uint8_t>(*hour);
    dt.minute = static_cast<std::uint8_t>(*minute);
    dt.second = static_cast<std::uint8_t>(*second);
    return dt;
}

// Example: nanosecond 250000000 prints as "250000000" and trims to "25", zero prints as "0", and
// offset -19800 prints as "-05:30:00". The date and the time are separated by a space, not 'T'.
std::string format_date_time(const DateTime& v) {
    // The widening to 64 bits keeps the negation defined even for the lowest int32 year. Negative
    // years get a minus sign and at least four digits, for example "-0044".
    std::string year = v.year < 0 ? fmt::format("-{:04}", -static_cast<std::int64_t>(v.year))
                                  : fmt::format("{:04}", v.year);
    std::string fraction = fmt::format("{:09}", v.nanosecond);
    while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
    const std::int32_t off = v.offset_seconds;
    const std::int32_t abs_off = off < 0 ? -off : off;
    return fmt::format("{}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", year, v.month, v.day,
                       v.hour, v.minute, v.second, fraction, off < 0 ? '-' : '+', abs_off / 3600,
                       abs_off / 60 % 60, abs_off % 60);
}

// Chosen at compile time, so a build for any other architecture stops with an error instead of
// producing a wrong name.
std::string_view target_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#error "unsupported architecture"
#endif
}

std::string_view target_name() {
    // Built once on first use; the returned view refers to this function-static string, so it
    // stays valid for the life of the program.
    static const std::string name = fmt::format("linux-{}", target_arch());
    return name;
}

Result<std::string> parse_url(std::string_view text) {
    // The UrlHandle deleter frees the CURLU handle on every return path.
    std::unique_ptr<CURLU, UrlHandle> handle(curl_url());
    if (!handle) return Error::Other("out of memory");
    // curl_url_set needs a NUL-terminated string, which a string_view does not guarantee.
    const std::string copy(text);
    if (const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), 0);
        rc != CURLUE_OK) {
        return Error::Other(curl_url_strerror(rc));
    }
    char* out = nullptr;
    // Reading the URL back from the handle yields libcurl's normalised form, and that form is what
    // callers store.
    if (const CURLUcode rc = curl_url_get(handle.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK) {
        return Error::Other(curl_url_strerror(rc));
    }
    std::string result(out);
    // The text from curl_url_get must be released with curl_free, so it is copied into a
    // std::string first.
    curl_free(out);
    return result;
}

std::string trim_unicode(std::string_view text) {
    return std::string(text::trim(text));
}

// Fails on the first problem found. The version is normalised to Version::to_string form, and
// pub_date, when given, must be valid RFC 3339.
Result<Release> parse_manifest(const nlohmann::json& manifest, std::string_view target) {
    if (!manifest.is_object()) {
        return Error::Other(fmt::format("invalid type: {}, expected a release manifest object",
                                        json_type(manifest)));
    }
    Release release;

    auto version = optional_string(manifest, "version");
    if (!version) return std::move(version).error();
    if (!*version) {
        // `name` is consulted only when `version` is missing or null; a non-string `version` has
        // already failed above.
        version = optional_string(manifest, "name");
        if (!version) return std::move(version).error();
        if (!*version) return Error::Other("missing field `version`");
    }
    std::string_view version_text = **version;
    while (!version_text.empty() && version_text.front() == 'v') version_text.remove_prefix(1);
    auto parsed = Version::parse(version_text);
    if (!parsed) {
        return Error::Other(
            fmt::format("invalid value for `version`: {}", parsed.error().display()));
    }
    // Stored in canonical form, for example "v1.2.3-beta+7" becomes "1.2.3-beta+7", so check() can
    // parse it again.
    release.version = parsed->to_string();

    auto notes = optional_string(manifest, "notes");
    if (!notes) return std::move(notes).error();
    release.notes = std::move(*notes);

    auto pub_date = optional_string(manifest, "pub_date");
    if (!pub_date) return std::move(pub_date).error();
    if (*pub_date) {
        auto date = DateTime::parse_rfc3339(**pub_date);
        if (!date) {
            return Error::Other(
                fmt::format("invalid value for `pub_date`: {}", date.error().display()));
        }
        release.pub_date = *date;
    }

    const auto platforms = manifest.find("platforms");
    // Overwritten by either branch below before it is read.
    Result<PlatformFields> fields = Error::Other("");
    // When `platforms` is present and not null, only the target's own entry is read and top-level
    // url/signature/format are ignored. A missing target entry is an error rather than a fall back
    // to the top level.
    if (platforms != manifest.end() && !platforms->is_null()) {
        if (!platforms->is_object()) {
            return Error::Other(fmt::format("invalid type: {}, expected a map for `platforms`",
                                            json_type(*platforms)));
        }
        const auto entry = platforms->find(target);
        if (entry == platforms->end()) {
            return Error::Other(fmt::format(
                "the platform `{}` was not found on the response `platforms` object", target));
        }
        if (!entry->is_object()) {
            return Error::Other(fmt::format("invalid type: {}, expected a platform entry for `{}`",
                                            json_type(*entry), target));
        }
        fields = read_platform_fields(*entry, true);
    } else {
        // With no `platforms` object, the three fields come from the manifest's top level, and a
        // missing one is reported as not set on the updater response.
        fields = read_platform_fields(manifest, false);
    }
    if (!fields) return std::move(fields).error();
    release.url = std::move(fields->url);
    release.signature = std::move(fields->signature);
    release.format = std::move(fields->format);
    return release;
}

}  // namespace vesk::updater
