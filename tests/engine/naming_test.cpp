/*
 * Tests `NamingEngine`, which builds output file names from a clip's metadata and track under a
 * `NamingConfig`, in either "package_name" mode or "variables" mode with a placeholder pattern.
 * `make_file` builds an `MxfFile` with a fixed path from a few fields, and `variables` makes a
 * variables-mode config. The main table creates an engine per case and compares the generated
 * name. Further tests cover settings validation, slash handling in package names, camera
 * detection, date formats and sanitising.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "engine/naming.hpp"

namespace vesk {
namespace {

// Fields are in aggregate order (package, audio, track, file id, date, timecode), so `{"X"}` sets
// only the package name and leaves a video track 1 with no metadata.
struct FileFields {
    std::string package = "PKG";
    bool audio = false;
    int track = 1;
    std::optional<std::string> file_id = std::nullopt;
    std::optional<std::string> date = std::nullopt;
    std::optional<std::string> timecode = std::nullopt;
};

// The track number is narrowed to `std::uint8_t`; the path and file name are the same for every
// case.
MxfFile make_file(const FileFields& s) {
    MxfFile file;
    file.path = "/m/clip.mxf";
    file.file_name = "clip.mxf";
    file.metadata.package_name = s.package;
    file.metadata.date = s.date;
    file.metadata.start_timecode = s.timecode;
    file.track = {s.audio, static_cast<std::uint8_t>(s.track), s.file_id};
    return file;
}

// `resolution_variable` is on so that `{resolution}` renders; the "resolution off" case shows it
// emptied when off.
NamingConfig variables(std::string pattern) {
    NamingConfig config;
    config.mode = "variables";
    config.pattern = std::move(pattern);
    config.resolution_variable = true;
    return config;
}

// The delimiter defaults to underscore, the same separator the package names here use.
NameConvention convention(std::vector<SegmentRole> roles, char32_t delimiter = U'_') {
    return NameConvention{delimiter, std::move(roles)};
}

// Camera "A" maps to key "CamA", whose channel A03 is "MixL".
void learned_labels(NamingConfig& c) {
    c.audio_camera_keys = {{"A", "CamA"}};
    c.audio_channel_labels = {{"CamA", {{"A03", "MixL"}}}};
    // Without `use_audio_labels` the mapping is ignored, as the "labels not in use" case shows.
    c.use_audio_labels = true;
}

struct NamingCase {
    const char* label;
    NamingConfig config;
    FileFields file;
    Resolution resolution;
    const char* expected;
};

TEST(NamingEngine, GeneratesFileNames) {
    using R = Resolution;
    const auto with = [](NamingConfig c, const std::function<void(NamingConfig&)>& edit) {
        edit(c);
        return c;
    };
    // A default config is package-name mode. `res_marker` adds "Hi" or "Lo" before the track, and
    // nothing for `UnknownRes`.
    const NamingConfig marker = with({}, [](auto& c) { c.res_marker = true; });
    const NamingConfig typical = variables("{prefix}_{date}_{camera}_{resolution}_{track}");
    // Under the typical pattern its "0315" date piece comes out empty and collapses, while the
    // "DD-MM" format turns it into "15-03".
    const FileFields tc_pkg{"SHOW_CAM1_0315_10h00m00s"};
    // Metadata date "2024-03-15 10:20:30.000" with the default format gives "240315".
    const FileFields dated{"PKG", false, 1, std::nullopt, "2024-03-15 10:20:30.000"};
    // Audio track 3 renders as "A03" (a video track 1 as "V01"). "A", the second piece, is the
    // camera that `learned_labels` maps to "CamA", giving "MixL_A03".
    const FileFields labelled_audio{"SHOW_A_0315_10h", true, 3};

    // The cases show the suffix rules. The track is appended when the pattern lacks `{track}`, and
    // ".mxf" always ends the name, even when the pattern already ends in ".mxf" twice. Runs of
    // underscores collapse to one, and edge underscores are trimmed. A trailing dot part of up to
    // five bytes counts as an extension and pulls the underscores before it away ("x__.abcd" gives
    // "x.abcd"); six bytes do not ("x__.abcde" gives "x_.abcde").
    const NamingCase cases[] = {
        // Package-name mode.
        {"marker hi", marker, {"SHOW_A"}, R::HiRes, "SHOW_A_Hi_V01.mxf"},
        {"marker lo", marker, {"SHOW_A"}, R::LoRes, "SHOW_A_Lo_V01.mxf"},
        {"marker unknown", marker, {"SHOW_A"}, R::UnknownRes, "SHOW_A_V01.mxf"},
        {"no marker", {}, {"SHOW_A"}, R::HiRes, "SHOW_A_V01.mxf"},
        {"combine",
         with({}, [](auto& c) { c.slash_separator = " - "; }),
         {"A / B"},
         R::HiRes,
         "A - B_V01.mxf"},
        {"left",
         with({}, [](auto& c) { c.slash_mode = "left"; }),
         {"A / B"},
         R::HiRes,
         "A_V01.mxf"},
        {"combine sanitised",
         with({}, [](auto& c) { c.slash_separator = "/"; }),
         {"A/B:C?"},
         R::HiRes,
         "A-B-C__V01.mxf"},
        {"labels in package mode", with({}, learned_labels), labelled_audio, R::HiRes,
         "SHOW_A_0315_10h_MixL_A03.mxf"},

        // Variables mode: empty values collapse their separators.
        {"typical pattern", typical, tc_pkg, R::HiRes, "CAM1_HiRes_V01.mxf"},
        {"four-digit date without YY", with(typical, [](auto& c) { c.date_format = "DD-MM"; }),
         tc_pkg, R::LoRes, "15-03_CAM1_LoRes_V01.mxf"},
        {"resolution off", with(typical, [](auto& c) { c.resolution_variable = false; }), tc_pkg,
         R::HiRes, "CAM1_V01.mxf"},
        {"metadata date", variables("{date}_{track}"), dated, R::HiRes, "240315_V01.mxf"},
        {"metadata date dotted",
         with(variables("{date}"), [](auto& c) { c.date_format = "DD.MM.YYYY"; }), dated, R::HiRes,
         "15.03.2024_V01.mxf"},
        {"metadata date with T",
         variables("{date}"),
         {"PKG", false, 1, std::nullopt, "2024-03-15T10:20:30"},
         R::HiRes,
         "240315_V01.mxf"},
        {"short metadata date falls through",
         with(variables("{date}"), [](auto& c) { c.date_format = "MMDD"; }),
         {"P_C_0412_T", false, 1, std::nullopt, "2024-3-15 10:20:30.000"},
         R::HiRes,
         "0412_V01.mxf"},
        {"convention date unchanged",
         with(variables("{project}-{date}-{camera}-{track}"),
              [](auto& c) {
                  // The date comes from the convention's Date piece and is kept as written
                  // ("20240315"), not reformatted to the default "YYMMDD".
                  c.convention =
                      convention({SegmentRole::Project, SegmentRole::Date, SegmentRole::Camera});
              }),
         {"SHOW_20240315_C1"},
         R::HiRes,
         "SHOW-20240315-C1-V01.mxf"},
        // A prefix inserted first is scanned by the later "{date}" replacement ...
        {"prefix holding {date}",
         with(variables("{prefix}_{track}"), [](auto& c) { c.prefix = "{date}X"; }), dated,
         R::HiRes, "240315X_V01.mxf"},
        // ... but a value inserted after "{date}" is not.
        {"camera holding {date}",
         variables("{camera}_{track}"),
         {"X_{date}_D_T"},
         R::HiRes,
         "{date}_V01.mxf"},
        {"metadata timecode",
         variables("{timecode_in}"),
         {"P_C_D_01h02m03s", false, 1, std::nullopt, std::nullopt, "10203005"},
         R::HiRes,
         "10203005_V01.mxf"},
        {"convention timecode digits",
         with(variables("{timecode_in}"),
              [](auto& c) {
                  // With '-' as delimiter the Timecode piece is "10:20:30:05", and `{timecode_in}`
                  // keeps only its digits.
                  c.convention = convention({SegmentRole::Project, SegmentRole::Timecode}, U'-');
              }),
         {"SHOW-10:20:30:05"},
         R::HiRes,
         "10203005_V01.mxf"},
        {"components timecode",
         variables("{timecode_in}-{take}"),
         {"P_C_D_01h02m03s-4"},
         R::HiRes,
         "010203-4_V01.mxf"},
        {"regex groups",
         with(
             variables("{package_prefix}|{camera}|{take}|{group}|{original_8}"),
             [](auto& c) {
                 // Named groups fill the placeholders, with the "prefix" group used for
                 // `{package_prefix}`. The '|' separators in the pattern come out as underscores
                 // through sanitising.
                 c.package_regex =
                     R"(^(?<prefix>[A-Z]+)-(?<camera>C\d+)-(?<take>T\d+)-(?<group>G\w*)-(?<original_8>\w+)$)";
             }),
         {"SHOW-C2-T3-Gx-orig"},
         R::HiRes,
         "SHOW_C2_T3_Gx_orig_V01.mxf"},
        {"empty regex group falls back",
         with(variables("{camera}"), [](auto& c) { c.package_regex = "^(?<camera>Z*)"; }),
         {"P_CAM_D_T"},
         R::HiRes,
         "CAM_V01.mxf"},
        {"regex without match",
         with(variables("{group}x"), [](auto& c) { c.package_regex = "Q"; }),
         {"P_CAM_D_T"},
         R::HiRes,
         "x_V01.mxf"},
        // The cut counts characters, not bytes.
        {"original cut",
         with(variables("{original_8}"),
              [](auto& c) {
                  // Cuts count characters, so the two-byte "Ä" is dropped as one unit and "É" is
                  // kept whole.
                  c.original_head = 1;
                  c.original_tail = 1;
              }),
         {"\xC3\x84"
          "BC_\xC3\x89"
          "F_D_T"},
         R::HiRes,
         "BC_\xC3\x89_V01.mxf"},
        {"original cut past the end",
         with(variables("{original_8}x"), [](auto& c) { c.original_head = 9; }),
         {"AB_C_D_T"},
         R::HiRes,
         "x_V01.mxf"},
        {"uuid",
         variables("{package_name}_{uuid}"),
         {"PKG", false, 1, "0a1b2c3d"},
         R::HiRes,
         "PKG_0a1b2c3d_V01.mxf"},
        {"absent uuid", variables("{package_name}_{uuid}"), {"PKG"}, R::HiRes, "PKG_V01.mxf"},
        {"unknown placeholder", variables("{foo}"), {}, R::HiRes, "{foo}_V01.mxf"},
        {"slash in variables mode", variables("{package_name}"), {"A / B"}, R::HiRes, "B_V01.mxf"},
        {"sanitised", variables("{package_name}"), {"A:B*C"}, R::HiRes, "A-B_C_V01.mxf"},
        {"track already there", variables("{track}_{package_name}"), {}, R::HiRes, "V01_PKG.mxf"},
        {"track labels", with(variables("{track}"), learned_labels), labelled_audio, R::HiRes,
         "MixL_A03.mxf"},
        {"labels not in use",
         with(variables("{track}"),
              [](auto& c) {
                  // The labels are learned but switched off, so the raw "A03" is used.
                  learned_labels(c);
                  c.use_audio_labels = false;
              }),
         labelled_audio, R::HiRes, "A03.mxf"},
        {"labels under the raw camera",
         with(variables("{track}"),
              [](auto& c) {
                  // Labels filed under the raw camera "A" are not found, because the lookup goes
                  // through the camera key "CamA".
                  learned_labels(c);
                  c.audio_channel_labels = {{"A", {{"A03", "MixL"}}}};
              }),
         labelled_audio, R::HiRes, "A03.mxf"},

        // Extension split, collapse and the track and ".mxf" rules.
        {"plain", variables("clip"), {}, R::HiRes, "clip_V01.mxf"},
        {"plain mxf", variables("clip.mxf"), {}, R::HiRes, "clip_V01.mxf"},
        {"double mxf", variables("clip.mxf.mxf"), {}, R::HiRes, "clip_V01.mxf"},
        {"all empty", variables("{prefix}"), {}, R::HiRes, "_V01.mxf"},
        {"empty pattern", variables(""), {}, R::HiRes, "_V01.mxf"},
        {"long extension", variables("__a.abcdef__"), {}, R::HiRes, "a.abcdef_V01.mxf"},
        {"mxf extension", variables("__a__.mxf"), {}, R::HiRes, "a_V01.mxf"},
        {"collapse", variables("a____b"), {}, R::HiRes, "a_b_V01.mxf"},
        {"five-byte extension", variables("x__.abcd"), {}, R::HiRes, "x.abcd_V01.mxf"},
        {"six-byte extension", variables("x__.abcde"), {}, R::HiRes, "x_.abcde_V01.mxf"},
        // Extension length is in bytes: ".éé" is five, ".ééa" six.
        {"five bytes multi-byte",
         variables("x__.\xC3\xA9\xC3\xA9"),
         {},
         R::HiRes,
         "x.\xC3\xA9\xC3\xA9_V01.mxf"},
        {"six bytes multi-byte",
         variables("x__.\xC3\xA9\xC3\xA9"
                   "a"),
         {},
         R::HiRes,
         "x_.\xC3\xA9\xC3\xA9"
         "a_V01.mxf"},
        {"leading dot", variables(".ab"), {}, R::HiRes, ".ab_V01.mxf"},
    };
    // Each case must both create an engine and generate a name without error before the name is
    // compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto engine = NamingEngine::create(c.config);
        ASSERT_TRUE(engine.ok()) << engine.error().display();
        auto name = engine->generate_filename(make_file(c.file), c.resolution);
        ASSERT_TRUE(name.ok()) << name.error().display();
        EXPECT_EQ(*name, c.expected);
    }
}

// Mode names are case-sensitive, and the mode is checked before `slash_mode`, so an empty mode is
// reported even when `slash_mode` is also bad.
TEST(NamingEngine, RejectsInvalidSettings) {
    struct Case {
        std::function<void(NamingConfig&)> edit;
        const char* expected;
    };
    const Case cases[] = {
        {[](auto& c) { c.mode = "Variables"; },
         "Invalid naming pattern: Invalid naming mode: Variables"},
        // The mode is checked first.
        {[](auto& c) {
             c.mode = "";
             c.slash_mode = "middle";
         },
         "Invalid naming pattern: Invalid naming mode: "},
        {[](auto& c) { c.slash_mode = "middle"; },
         "Invalid naming pattern: Invalid slash_mode: middle (expected combine, left, or right)"},
    };
    for (const auto& c : cases) {
        NamingConfig config;
        c.edit(config);
        auto engine = NamingEngine::create(config);
        ASSERT_FALSE(engine.ok());
        EXPECT_EQ(engine.error().kind(), Error::Kind::InvalidPattern);
        EXPECT_EQ(engine.error().display(), c.expected);
    }

    // An unclosed named group must be rejected at creation, with the regex error appended after
    // the fixed prefix.
    NamingConfig bad_regex;
    bad_regex.package_regex = "(?<camera>";
    auto engine = NamingEngine::create(bad_regex);
    ASSERT_FALSE(engine.ok());
    EXPECT_TRUE(
        engine.error().display().starts_with("Invalid naming pattern: Invalid package_regex: "))
        << engine.error().display();
    EXPECT_GT(engine.error().display().size(), 45u);

    // Creating an engine with no pattern succeeds; the error only appears when a name is
    // generated.
    NamingConfig no_pattern = variables("");
    no_pattern.pattern.reset();
    auto vars = NamingEngine::create(no_pattern);
    ASSERT_TRUE(vars.ok());
    auto name = vars->generate_filename(make_file({}), Resolution::HiRes);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.error().display(),
              "Invalid naming pattern: Pattern required for variables mode");
}

// Variables mode always takes the part after the last slash, whatever `slash_mode` says. Names
// whose pieces are all empty after trimming, like "/" and " / ", come back unchanged. Empty pieces
// in "A//B/" are dropped before joining, and a name without a slash is returned untrimmed.
TEST(NamingEngine, ResolvesPackageNamesWithSlashes) {
    struct Case {
        const char* mode;
        const char* slash_mode;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"package_name", "combine", "A / B", "A - B"},
        {"package_name", "left", "A / B", "A"},
        {"package_name", "right", "A / B", "B"},
        {"variables", "left", "A / B", "B"},
        {"variables", "combine", "A / B", "B"},
        {"package_name", "combine", "/", "/"},
        {"package_name", "combine", " / ", " / "},
        {"package_name", "combine", "A//B/", "A - B"},
        {"package_name", "combine", " A ", " A "},
        // Unicode white space is trimmed too.
        {"package_name", "right",
         "A /\xE3\x80\x80"
         "B\xC2\xA0",
         "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NamingConfig config;
        config.mode = c.mode;
        config.pattern = "";
        config.slash_mode = c.slash_mode;
        config.slash_separator = " - ";
        auto engine = NamingEngine::create(config);
        ASSERT_TRUE(engine.ok());
        EXPECT_EQ(engine->resolve_package_name(c.name), c.expected);
    }
}

// A camera is found either as the second underscore piece or through the regex's camera group.
// With `slash_mode` "right", "X / R-Q" is matched as "R-Q". `resolve_camera` then maps through
// `audio_camera_keys`, and a name with neither yields no camera.
TEST(NamingEngine, FindsCameras) {
    NamingConfig config;
    config.slash_mode = "right";
    config.package_regex = "^R-(?<camera>[A-Z]+)$";
    config.audio_camera_keys = {{"B", "CamB"}};
    auto engine = NamingEngine::create(config);
    ASSERT_TRUE(engine.ok());
    struct Case {
        const char* name;
        std::optional<std::string> detected;
        std::optional<std::string> resolved;
    };
    const Case cases[] = {
        {"SHOW_A_D_T", "A", "A"}, {"SHOW_B_D_T", "B", "CamB"},           {"R-B", "B", "CamB"},
        {"X / R-Q", "Q", "Q"},    {"NOCAM", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine->detected_camera(c.name), c.detected);
        EXPECT_EQ(engine->resolve_camera(c.name), c.resolved);
    }
    // `camera_for` works from the file's package name.
    EXPECT_EQ(engine->camera_for(make_file({"SHOW_B_D_T"})), "CamB");

    // A convention's camera wins, even when its piece is empty.
    config = NamingConfig{};
    // A name without the '-' delimiter falls back to underscore detection, so "P_CAM_D_T" still
    // yields "CAM".
    config.convention = convention({SegmentRole::Project, SegmentRole::Camera}, U'-');
    auto with_convention = NamingEngine::create(config);
    ASSERT_TRUE(with_convention.ok());
    EXPECT_EQ(with_convention->resolve_camera("SHOW-C7"), "C7");
    EXPECT_EQ(with_convention->resolve_camera("SHOW-"), "");
    EXPECT_EQ(with_convention->resolve_camera("P_CAM_D_T"), "CAM");
}

// YYYY takes the whole year and YY its last two characters, matched left to right, so "YYY" gives
// "24Y". Without a year the Y tokens stay literal.
TEST(Naming, ApplyDateFormat) {
    struct Case {
        const char* format;
        std::optional<std::string_view> year;
        const char* expected;
    };
    const Case cases[] = {
        {"YYMMDD", "2024", "240315"},
        {"YYYY-MM-DD", "2024", "2024-03-15"},
        {"DD.MM.YYYY", "2024", "15.03.2024"},
        {"YYMMDD", std::nullopt, "YY0315"},
        {"YYYYMMDD", std::nullopt, "YYYY0315"},
        {"MM/DD", std::nullopt, "03/15"},
        {"YYY", "2024", "24Y"},
        // "YY" takes the last two characters, never half of one.
        {"YY",
         "2\xC3\xA9"
         "4",
         "\xC3\xA9"
         "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(naming::apply_date_format(c.format, c.year, "03", "15"), c.expected);
    }
}

// ':', '/' and '\' become '-'; '*', '?', '<', '>' and '|' become '_'; '"' becomes '\''. Letters,
// digits, space, ". - _" and non-ASCII bytes are kept.
TEST(Naming, SanitizeFilename) {
    EXPECT_EQ(naming::sanitize_filename("a:b/c\\d*e?f"), "a-b-c-d_e_f");
    EXPECT_EQ(naming::sanitize_filename("g<h>i|j"), "g_h_i_j");
    EXPECT_EQ(naming::sanitize_filename("say \"hi\""), "say 'hi'");
    EXPECT_EQ(naming::sanitize_filename("Az 09 .-_ \xC3\xA9"), "Az 09 .-_ \xC3\xA9");
}

}  // namespace
}  // namespace vesk
