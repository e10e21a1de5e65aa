/*
 * Reads and writes a project's profile file. `load` caps the read at `kMaxProfileBytes`, checks
 * for UTF-8 and passes the text to `from_json`. `from_json` refuses a newer version before
 * `read_profile` judges the shape. `save` serialises through `to_json` and writes the file
 * atomically. `read_profile` takes either an object keyed by the three field names or a
 * three-element array in the order version, project, settings, and both forms fill the same record
 * through one per-field reader.
 */
#include "engine/profile.hpp"

#include <fmt/format.h>

#include <limits>

#include "engine/atomic_file.hpp"
#include "engine/input_file.hpp"
#include "engine/json_strict.hpp"
#include "text/utf8.hpp"

namespace vesk {

namespace {

using Json = nlohmann::ordered_json;

// Far above any real profile (even with thousands of learned labels); a larger file is refused
// rather than read into memory.
constexpr std::uintmax_t kMaxProfileBytes = 64u << 20;

Result<ProjectProfile> read_profile(const Json& value) {
    // The 32-bit maximum is passed to `get_unsigned` as its bound, so the cast below only narrows
    // a value already checked to fit.
    auto version_of = [](const Json& v) -> Result<std::uint32_t> {
        auto n = json_strict::get_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (!n) return std::move(n).error();
        return static_cast<std::uint32_t>(*n);
    };
    ProjectProfile profile;
    // Index 0 is the version, 1 the project name and any other index the settings, so the array
    // and object branches check each field in the same way.
    auto read_field = [&](std::size_t index, const Json& member) -> Result<void> {
        switch (index) {
            case 0: {
                auto v = version_of(member);
                if (!v) return std::move(v).error();
                profile.version = *v;
                return {};
            }
            case 1: {
                auto p = json_strict::get_string(member);
                if (!p) return std::move(p).error();
                profile.project = std::move(p).value();
                return {};
            }
            default: {
                auto s = ProjectSettings::from_json(member);
                if (!s) return std::move(s).error();
                profile.settings = std::move(s).value();
                return {};
            }
        }
    };
    constexpr std::string_view kFields[] = {"version", "project", "settings"};
    // The array form must have exactly three elements, with a separate message for too few and for
    // too many.
    if (value.is_array()) {
        if (value.size() < 3)
            return json_strict::invalid_length(value.size(),
                                               "struct ProjectProfile with 3 elements");
        if (value.size() > 3)
            return json_strict::invalid_length(value.size(), "fewer elements in array");
        for (std::size_t i = 0; i < 3; ++i) {
            if (auto r = read_field(i, value[i]); !r) return std::move(r).error();
        }
        return profile;
    }
    if (!value.is_object()) return json_strict::invalid_type(value, "struct ProjectProfile");
    bool seen[3] = {};
    // Keys are visited in document order, so the first bad field in the text is the one reported;
    // a key that matches none of the three names is skipped.
    for (const auto& [key, member] : value.items()) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (key != kFields[i]) continue;
            if (auto r = read_field(i, member); !r) return std::move(r).error();
            seen[i] = true;
        }
    }
    // All three fields are required; the first missing one in declared order is reported.
    for (std::size_t i = 0; i < 3; ++i) {
        if (!seen[i]) return json_strict::missing_field(kFields[i]);
    }
    return profile;
}

}  // namespace

Result<std::string> ProjectProfile::to_json() const {
    Json out = Json::object();
    out["version"] = version;
    out["project"] = project;
    out["settings"] = settings.to_json();
    try {
        // With the strict error handler, `dump` throws on a string holding invalid UTF-8, and that
        // becomes an `Error::Json` here instead of escaping; `ensure_ascii` false writes non-ASCII
        // text unescaped.
        return out.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        return Error::Json(e.what());
    }
}

Result<ProjectProfile> ProjectProfile::from_json(std::string_view text) {
    auto value = json_strict::parse(text);
    if (!value) return std::move(value).error();
    // A newer format is refused before its shape is judged, so the user learns why.
    if (value->is_object()) {
        auto it = value->find("version");
        // Only a non-negative integer is compared here; a negative, fractional or non-numeric
        // version falls through to `read_profile`, which reports it as a type fault. Example:
        // version 2 against `kVersion` 1 gives the "newer" message even when the settings are
        // malformed.
        if (it != value->end() && it->is_number_integer() &&
            (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
            auto version = it->get<std::uint64_t>();
            if (version > kVersion)
                return Error::Other(fmt::format(
                    "profile version {} is newer than this Vesk supports ({})", version, kVersion));
        }
    }
    return read_profile(*value);
}

Result<void> ProjectProfile::save(const std::filesystem::path& path) const {
    auto text = to_json();
    if (!text) return std::move(text).error();
    return atomic_file::write(path, *text);
}

Result<ProjectProfile> ProjectProfile::load(const std::filesystem::path& path) {
    // A profile comes from anywhere the user points: never wait on a pipe, never read a giant.
    auto content = input_file::read(path, kMaxProfileBytes, "profile");
    if (!content) return std::move(content).error();
    // Checked before parsing, so a binary or mis-encoded file is reported as an I/O fault rather
    // than a JSON one.
    if (!text::is_valid(*content)) return Error::Io("stream did not contain valid UTF-8");
    return from_json(*content);
}

}  // namespace vesk
