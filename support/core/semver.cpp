/*
 * Parses, prints and orders semantic versions. parse reads major, minor and patch with read_number
 * and expect_dot, then an optional "-pre" and "+build" that check_identifiers validates.
 * operator<=> compares the numeric core, then the pre-release and then the build text, both
 * through compare_identifiers. compare_identifiers splits on dots and compares all-digit
 * identifiers by magnitude through compare_numeric, which works on the digit strings so no
 * conversion can overflow.
 */
#include "support/core/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace vesk::updater {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
    // Identifiers may hold only ASCII letters, digits and '-'.
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Always yields at least one part. Empty text gives one empty part and "a..b" gives "a", "", "b",
// which lets check_identifiers reject empty segments.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Reads one number of the version core at `pos`; `what` names it in messages.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, const char* what) {
    if (pos >= text.size()) {
        return Error::Other(fmt::format("unexpected end of input while parsing {}", what));
    }
    if (!is_digit(text[pos])) {
        return Error::Other(
            fmt::format("unexpected character '{}' while parsing {}", text[pos], what));
    }
    const std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
        // value*10 + digit fits in 64 bits exactly when value <= (UINT64_MAX - digit) / 10 in
        // integer division. So 18446744073709551615 is accepted and 18446744073709551616 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return Error::Other(fmt::format("value of {} exceeds u64::MAX", what));
        }
        value = value * 10 + digit;
        ++pos;
    }
    // Checked after the whole number is read: "0" is accepted, "01" is refused, and "0" followed
    // by a letter stops at the letter instead.
    if (pos - start > 1 && text[start] == '0') {
        return Error::Other(fmt::format("invalid leading zero in {}", what));
    }
    return value;
}

Result<void> expect_dot(std::string_view text, std::size_t& pos, const char* after) {
    if (pos >= text.size()) {
        return Error::Other(fmt::format("unexpected end of input while parsing {}", after));
    }
    if (text[pos] != '.') {
        return Error::Other(fmt::format("unexpected character '{}' after {}", text[pos], after));
    }
    ++pos;
    return {};
}

Result<void> check_identifiers(std::string_view part, bool is_pre) {
    const char* what = is_pre ? "pre-release identifier" : "build metadata";
    for (const auto ident : split_dots(part)) {
        if (ident.empty()) return Error::Other(fmt::format("empty identifier segment in {}", what));
        for (const char c : ident) {
            if (!is_ident_char(c)) {
                return Error::Other(fmt::format("unexpected character '{}' in {}", c, what));
            }
        }
        // Only all-digit pre-release identifiers forbid leading zeros, so "1.0.0-01" fails while
        // "1.0.0+007" is accepted.
        if (is_pre && ident.size() > 1 && ident[0] == '0' && all_digits(ident)) {
            return Error::Other("invalid leading zero in pre-release identifier");
        }
    }
    return {};
}

// Compares two numeric identifiers of any length without overflow.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // With leading zeros stripped, a longer digit string means a larger number: "10" beats "9".
    // Equal values are ordered by their original length, so "01" ranks above "1" and distinct
    // strings never compare equal. This case can arise in build metadata.
    const auto strip = [](std::string_view s) {
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    const auto sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (const auto c = sa.compare(sb); c != 0) return c <=> 0;
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    const auto pa = split_dots(a), pb = split_dots(b);
    for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
        const bool na = all_digits(pa[i]), nb = all_digits(pb[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = compare_numeric(pa[i], pb[i]);
        } else if (na != nb) {
            // An all-digit identifier ranks below an alphanumeric one: "1" < "alpha".
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            // Non-numeric identifiers compare byte-wise in ASCII, so "Z" < "a" and "beta" < "rc".
            c = pa[i].compare(pb[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    // When every shared identifier is equal, the one with more identifiers is greater: "alpha" <
    // "alpha.1".
    return pa.size() <=> pb.size();
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    if (text.empty()) return Error::Other("empty string, expected a semver version");
    Version v;
    std::size_t pos = 0;
    auto major = read_number(text, pos, "major version number");
    if (!major) return std::move(major).error();
    if (auto r = expect_dot(text, pos, "major version number"); !r) return std::move(r).error();
    auto minor = read_number(text, pos, "minor version number");
    if (!minor) return std::move(minor).error();
    if (auto r = expect_dot(text, pos, "minor version number"); !r) return std::move(r).error();
    auto patch = read_number(text, pos, "patch version number");
    if (!patch) return std::move(patch).error();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;

    std::string_view rest = text.substr(pos);
    if (!rest.empty() && rest[0] != '-' && rest[0] != '+') {
        return Error::Other(
            fmt::format("unexpected character '{}' after patch version number", rest[0]));
    }
    if (!rest.empty() && rest[0] == '-') {
        const auto plus = rest.find('+');
        // The pre-release runs to the first '+'. A bare "-" or "-+b" leaves it empty, and
        // check_identifiers then reports an empty segment.
        const auto pre = rest.substr(1, plus == std::string_view::npos ? rest.npos : plus - 1);
        if (auto r = check_identifiers(pre, true); !r) return std::move(r).error();
        v.pre = std::string(pre);
        rest = plus == std::string_view::npos ? std::string_view{} : rest.substr(plus);
    }
    if (!rest.empty()) {
        // Drops the leading '+'; a bare "+" likewise fails as an empty segment.
        const auto build = rest.substr(1);
        if (auto r = check_identifiers(build, false); !r) return std::move(r).error();
        v.build = std::string(build);
    }
    return v;
}

std::string Version::to_string() const {
    std::string s = fmt::format("{}.{}.{}", major, minor, patch);
    // Parsing never produces an empty but present pre-release or build, so printing the result of
    // parse gives back the same text.
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    if (const auto c = major <=> other.major; c != 0) return c;
    if (const auto c = minor <=> other.minor; c != 0) return c;
    if (const auto c = patch <=> other.patch; c != 0) return c;
    // A release ranks above its pre-releases: 1.0.0 > 1.0.0-rc.1.
    if (pre.empty() != other.pre.empty()) {
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (!pre.empty()) {
        if (const auto c = compare_identifiers(pre, other.pre); c != 0) return c;
    }
    // Build metadata takes part in the ordering and in ==: 1.0.0 < 1.0.0+1, and 1.0.0+a !=
    // 1.0.0+b.
    if (build.empty() != other.build.empty()) {
        return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    if (build.empty()) return std::strong_ordering::equal;
    return compare_identifiers(build, other.build);
}

}  // namespace vesk::updater
