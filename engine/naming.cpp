/*
 * Builds output file names for analysed files from naming settings. `create` checks the mode and
 * slash mode strings and compiles the optional package regex. Every name starts from the package
 * name reduced by `resolve_package_name`. In package-name mode the name is the package name, an
 * optional Hi/Lo marker and the track label. In variables mode, placeholders in a pattern are
 * filled from the file's metadata, a naming convention, regex groups and the underscore-separated
 * parts, in that order of preference. Both paths end in `sanitize_filename`, and camera-based
 * audio labels feed the track label in both.
 */
#include "engine/naming.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "text/utf8.hpp"

namespace vesk {

namespace {

// Drops `head` characters from the start, then `tail` from the end.
std::string cut_characters(std::string_view text, std::size_t head, std::size_t tail) {
    // Offsets come from text::boundaries, whose last entry is the end of the text, so counts are
    // in characters. For "ABCDEFGH" with head 2 and tail 3: chars 8, first 2, left 6, last 5,
    // giving "CDE". A head or tail larger than what remains gives an empty text.
    const auto bounds = text::boundaries(text);
    const std::size_t chars = bounds.size() - 1;
    const std::size_t first = head < chars ? head : chars;
    const std::size_t left = chars - first;
    const std::size_t last = first + (tail < left ? left - tail : 0);
    return std::string(text.substr(bounds[first], bounds[last] - bounds[first]));
}

// An empty text yields true; the only caller also requires exactly four characters.
bool all_ascii_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A named group's text in a match; an absent match, a group that did not take part and an
// empty text all count as no value.
std::optional<std::string> group_text(const std::optional<Regex::Match>& match,
                                      std::string_view name) {
    if (!match) return std::nullopt;
    auto text = match->named(name);
    if (!text || text->empty()) return std::nullopt;
    return std::string(*text);
}

// Returns the first engaged optional in argument order. Every argument has already been evaluated
// before the call, so later sources are computed even when an earlier one wins.
template <typename... Sources>
std::optional<std::string> first_of(const std::optional<std::string>& first,
                                    const Sources&... rest) {
    if (first) return first;
    if constexpr (sizeof...(rest) > 0) {
        return first_of(rest...);
    } else {
        return std::nullopt;
    }
}

}  // namespace

NamingEngine::NamingEngine(NamingConfig config, std::optional<Regex> regex, bool variables_mode,
                           SlashMode slash_mode)
    : config_(std::move(config)),
      package_regex_(std::move(regex)),
      variables_mode_(variables_mode),
      slash_mode_(slash_mode) {}

// The mode must be "variables" or "package_name", and the slash mode must be one of its three
// words. Each bad value fails with InvalidPattern before the regex is compiled.
Result<NamingEngine> NamingEngine::create(NamingConfig config) {
    bool variables_mode = false;
    if (config.mode == "variables") {
        variables_mode = true;
    } else if (config.mode != "package_name") {
        return Error::InvalidPattern(fmt::format("Invalid naming mode: {}", config.mode));
    }

    SlashMode slash_mode;
    if (config.slash_mode == "combine") {
        slash_mode = SlashMode::Combine;
    } else if (config.slash_mode == "left") {
        slash_mode = SlashMode::Left;
    } else if (config.slash_mode == "right") {
        slash_mode = SlashMode::Right;
    } else {
        return Error::InvalidPattern(fmt::format(
            "Invalid slash_mode: {} (expected combine, left, or right)", config.slash_mode));
    }

    std::optional<Regex> regex;
    if (config.package_regex) {
        std::string error;
        regex = Regex::compile(*config.package_regex, &error);
        // The compiler's message is carried into the error, so a bad regex is reported when the
        // engine is created instead of on each name.
        if (!regex) return Error::InvalidPattern(fmt::format("Invalid package_regex: {}", error));
    }
    return NamingEngine(std::move(config), std::move(regex), variables_mode, slash_mode);
}

std::string NamingEngine::resolve_package_name(std::string_view package_name) const {
    // A name without '/' comes back unchanged, not even trimmed.
    if (package_name.find('/') == std::string_view::npos) return std::string(package_name);
    std::vector<std::string_view> parts;
    for (auto part : text::split(package_name, "/")) {
        part = text::trim(part);
        if (!part.empty()) parts.push_back(part);
    }
    // When every part is blank, as in " / ", the original text is kept.
    if (parts.empty()) return std::string(package_name);
    // Variables mode always takes the last part, whatever the slash mode says.
    if (variables_mode_) return std::string(parts.back());
    switch (slash_mode_) {
        case SlashMode::Left:
            return std::string(parts.front());
        case SlashMode::Right:
            return std::string(parts.back());
        case SlashMode::Combine:
            break;
    }
    // Combine joins the trimmed parts: "A / B" with separator "+" gives "A+B".
    std::string joined(parts.front());
    for (std::size_t i = 1; i < parts.size(); ++i) {
        joined += config_.slash_separator;
        joined += parts[i];
    }
    return joined;
}

std::optional<std::string> NamingEngine::regex_group(std::string_view name,
                                                     std::string_view group) const {
    if (!package_regex_) return std::nullopt;
    return group_text(package_regex_->search(name), group);
}

std::optional<std::string> NamingEngine::detected_camera(std::string_view package_name) const {
    const auto name = resolve_package_name(package_name);
    // Camera detection is tried in order: convention, then the regex's "camera" group, then the
    // second underscore part. A convention parse without a camera falls through to the next
    // source.
    if (config_.convention) {
        auto parsed = convention::parse_with_convention(name, *config_.convention);
        if (parsed && parsed->camera) return parsed->camera;
    }
    if (auto camera = regex_group(name, "camera")) return camera;
    if (auto components = types::parse_package_components_from(name))
        return std::move(components->camera);
    return std::nullopt;
}

std::optional<std::string> NamingEngine::resolve_camera(std::string_view package_name) const {
    auto camera = detected_camera(package_name);
    if (!camera) return std::nullopt;
    // A detected camera listed in audio_camera_keys is replaced by its mapped value; other cameras
    // pass through.
    if (auto key = config_.audio_camera_keys.find(*camera); key != config_.audio_camera_keys.end())
        return key->second;
    return camera;
}

std::optional<std::string> NamingEngine::camera_for(const MxfFile& file) const {
    return resolve_camera(file.metadata.package_name);
}

// Only audio tracks whose resolved camera has a label for this exact track get one. For example,
// camera "C1" with {"A01": "Boom"} gives "Boom_A01"; every other case returns the plain
// "V01"/"A01" label.
std::string NamingEngine::audio_track_identifier(const MxfFile& file) const {
    std::string base = file.track.track_identifier();
    if (!file.track.is_audio) return base;
    const auto camera = resolve_camera(file.metadata.package_name);
    if (!camera || !config_.use_audio_labels) return base;
    const auto labels = config_.audio_channel_labels.find(*camera);
    if (labels == config_.audio_channel_labels.end()) return base;
    const auto label = labels->second.find(base);
    if (label == labels->second.end()) return base;
    return fmt::format("{}_{}", label->second, base);
}

Result<std::string> NamingEngine::generate_filename(const MxfFile& file,
                                                    Resolution resolution) const {
    if (variables_mode_) {
        // Checked here so that generate_variables_mode can dereference the pattern without testing
        // it.
        if (!config_.pattern) return Error::InvalidPattern("Pattern required for variables mode");
        return generate_variables_mode(file, resolution);
    }
    const auto name = resolve_package_name(file.metadata.package_name);
    const auto track = audio_track_identifier(file);
    std::string text;
    // With res_marker set, a HiRes file named "P_C_D_T" on track V01 gives "P_C_D_T_Hi_V01.mxf";
    // any other resolution, or no marker, omits the middle part.
    if (config_.res_marker && resolution == Resolution::HiRes) {
        text = fmt::format("{}_{}_{}.mxf", name, "Hi", track);
    } else if (config_.res_marker && resolution == Resolution::LoRes) {
        text = fmt::format("{}_{}_{}.mxf", name, "Lo", track);
    } else {
        text = fmt::format("{}_{}.mxf", name, track);
    }
    return naming::sanitize_filename(text);
}

std::string NamingEngine::generate_variables_mode(const MxfFile& file,
                                                  Resolution resolution) const {
    const auto name = resolve_package_name(file.metadata.package_name);
    const auto track = audio_track_identifier(file);
    // A name is made for every file on every change of the settings, and a pattern uses a few
    // of the variables: each value is worked out only when its placeholder is in the text, and
    // what several of them read (the name's parts, the convention, the match) is parsed once,
    // on first use. Every value depends on the file and the settings alone.
    std::optional<std::optional<PackageComponents>> parsed_components;
    // The outer optional records that parsing ran; the inner one holds its result, which may
    // itself be absent.
    auto components = [&]() -> const std::optional<PackageComponents>& {
        if (!parsed_components)
            parsed_components.emplace(types::parse_package_components_from(name));
        return *parsed_components;
    };
    std::optional<std::optional<ConventionComponents>> parsed_convention;
    auto conv = [&]() -> const std::optional<ConventionComponents>& {
        if (!parsed_convention)
            parsed_convention.emplace(
                config_.convention ? convention::parse_with_convention(name, *config_.convention)
                                   : std::nullopt);
        return *parsed_convention;
    };
    // The match is read once; group texts are copied out.
    std::optional<std::optional<Regex::Match>> searched;
    auto group = [&](std::string_view group_name) {
        if (!searched)
            searched.emplace(package_regex_ ? package_regex_->search(name) : std::nullopt);
        return group_text(*searched, group_name);
    };
    // Reads one optional field of the convention result through a member pointer; no convention
    // result gives no value.
    auto from_conv = [&](std::optional<std::string> ConventionComponents::*field) {
        const auto& c = conv();
        return c ? (*c).*field : std::nullopt;
    };
    auto from_components = [&](auto&& get) -> std::optional<std::string> {
        const auto& c = components();
        if (!c) return std::nullopt;
        return get(*c);
    };

    auto date = [&]() -> std::optional<std::string> {
        if (const auto& meta = file.metadata.date) {
            // A date such as "2024-01-15 10:20:30.000" is cut at the first 'T' or space to
            // "2024-01-15". With neither character, find returns npos and the whole text is kept.
            const auto day_part = std::string_view(*meta).substr(0, meta->find_first_of("T "));
            const auto pieces = text::split(day_part, "-");
            if (pieces.size() >= 3 && pieces[0].size() == 4 && pieces[1].size() == 2 &&
                pieces[2].size() == 2)
                return naming::apply_date_format(config_.date_format, pieces[0], pieces[1],
                                                 pieces[2]);
        }
        if (auto from_convention = from_conv(&ConventionComponents::date)) return from_convention;
        const auto& c = components();
        // A four-digit date part is read as month then day: "0115" with format "DD.MM" gives
        // "15.01". It is skipped when the format asks for a year, since none is known.
        if (c && c->date && c->date->size() == 4 && all_ascii_digits(*c->date) &&
            config_.date_format.find("YY") == std::string::npos) {
            const std::string_view digits = *c->date;
            return naming::apply_date_format(config_.date_format, std::nullopt, digits.substr(0, 2),
                                             digits.substr(2, 2));
        }
        return std::nullopt;
    };

    auto timecode = [&]() -> std::optional<std::string> {
        // The metadata timecode is used as stored. A convention timecode is reduced to its digits,
        // and the package part has its h/m/s removed.
        if (file.metadata.start_timecode) return file.metadata.start_timecode;
        if (auto tc = from_conv(&ConventionComponents::timecode)) return types::digit_filter(*tc);
        if (const auto& c = components()) return c->clean_timecode();
        return std::nullopt;
    };

    auto original = [&]() -> std::optional<std::string> {
        auto text =
            first_of(group("original_8"), from_components([](const auto& c) {
                         return std::optional(fmt::format("{}_{}", c.package_prefix, c.camera));
                     }));
        // The trimming applies to whichever source won, counted in characters.
        if (text) text = cut_characters(*text, config_.original_head, config_.original_tail);
        return text;
    };

    std::string text = *config_.pattern;
    // A value is computed only when its placeholder occurs. An absent value erases the
    // placeholder, which leaves stray underscores for the cleanup below.
    auto put = [&](std::string_view placeholder, auto&& value) {
        if (text.find(placeholder) == std::string::npos) return;
        const std::optional<std::string> v = value();
        text::replace_all(text, placeholder, v ? std::string_view(*v) : std::string_view());
    };
    // Order matters: text inserted by one variable is scanned by every later one.
    put("{prefix}", [&] { return config_.prefix; });
    put("{date}", date);
    put("{timecode_in}", timecode);
    put("{camera}", [&] {
        return first_of(from_conv(&ConventionComponents::camera), group("camera"),
                        from_components([](const auto& c) { return std::optional(c.camera); }));
    });
    put("{project}", [&] { return from_conv(&ConventionComponents::project); });
    put("{series}", [&] { return from_conv(&ConventionComponents::series); });
    put("{rx}", [&] { return from_conv(&ConventionComponents::rx); });
    put("{group}", [&] { return group("group"); });
    put("{package_prefix}", [&] {
        return first_of(
            from_conv(&ConventionComponents::project), group("prefix"),
            from_components([](const auto& c) { return std::optional(c.package_prefix); }));
    });
    put("{take}", [&] {
        return first_of(from_conv(&ConventionComponents::take), group("take"),
                        from_components([](const auto& c) { return c.take; }));
    });
    put("{original_8}", original);
    put("{resolution}", [&] {
        return config_.resolution_variable ? std::optional<std::string>(resolution.display())
                                           : std::nullopt;
    });
    put("{package_name}", [&] { return std::optional<std::string>(name); });
    put("{track}", [&] { return std::optional<std::string>(track); });
    put("{uuid}", [&] { return file.track.file_id; });

    std::string extension;
    // Only a last '.' within the final five characters, such as ".mxf", counts as an extension. It
    // is set aside so the underscore cleanup cannot touch it.
    if (const auto dot = text.rfind('.'); dot != std::string::npos && text.size() - dot <= 5) {
        extension = text.substr(dot);
        text.erase(dot);
    }
    while (text.find("__") != std::string::npos) text::replace_all(text, "__", "_");
    const auto first = text.find_first_not_of('_');
    text = first == std::string::npos ? std::string()
                                      : text.substr(first, text.find_last_not_of('_') - first + 1);
    text += extension;

    // The track label must appear somewhere in the name. When it is missing, every trailing ".mxf"
    // is stripped and "_V01" is appended, so "Clip.mxf" becomes "Clip_V01.mxf". Any substring
    // match counts as present.
    if (text.find(track) == std::string::npos) {
        while (text.ends_with(".mxf")) text.resize(text.size() - 4);
        text += "_";
        text += track;
    }
    // Guarantees the extension, for example when the pattern ended in another suffix or in none.
    if (!text.ends_with(".mxf")) text += ".mxf";
    return naming::sanitize_filename(text);
}

namespace naming {

// YYYY is replaced before YY so that the shorter token cannot consume half of the longer one.
// Without a year, both tokens stay in the text as written. With year "2024", month "01" and day
// "15", "DD.MM.YY" gives "15.01.24".
std::string apply_date_format(std::string_view format, std::optional<std::string_view> year,
                              std::string_view month, std::string_view day) {
    std::string text(format);
    if (year) {
        text::replace_all(text, "YYYY", *year);
        const auto bounds = text::boundaries(*year);
        // The last two characters of the year are taken by character offset; a year shorter than
        // two characters is used whole.
        const std::size_t from = bounds.size() >= 3 ? bounds[bounds.size() - 3] : 0;
        text::replace_all(text, "YY", year->substr(from));
    }
    text::replace_all(text, "MM", month);
    text::replace_all(text, "DD", day);
    return text;
}

// Works byte by byte over the whole name, extension included. Separators and ':' become '-',
// wildcard and redirection characters become '_', and double quotes become single quotes.
std::string sanitize_filename(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        switch (c) {
            case ':':
            case '/':
            case '\\':
                out.push_back('-');
                break;
            case '*':
            case '?':
            case '<':
            case '>':
            case '|':
                out.push_back('_');
                break;
            case '"':
                out.push_back('\'');
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace naming

}  // namespace vesk
