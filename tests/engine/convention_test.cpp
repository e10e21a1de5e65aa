#include <gtest/gtest.h>

#include "engine/convention.hpp"

namespace vesk {
namespace {

using R = SegmentRole;

TEST(SegmentRoleGuess, FirstMatchingRuleWins) {
    struct Case {
        const char* segment;
        std::size_t index;
        SegmentRole::Value role;
    };
    const Case cases[] = {
        {"S02", 1, R::Series},
        {"s2", 1, R::Series},
        {"S", 1, R::Camera},
        {"S", 0, R::Project},
        {"ep104", 1, R::Rx},
        {"RX12", 1, R::Rx},
        {"RX", 2, R::Camera},
        {"RX", 0, R::Project},
        {"EP", 1, R::Camera},
        {"c3", 1, R::Camera},
        {"C", 1, R::Camera},
        {"10h22m05s", 1, R::Timecode},
        {"Christmas", 1, R::Timecode},
        {"10H22M05S", 1, R::Ignore},
        {"10:22:05:12", 1, R::Timecode},
        {"12.5", 0, R::Timecode},
        {"2024.03.15", 1, R::Timecode},
        {"20240315", 1, R::Date},
        {"0315", 0, R::Date},
        {"SHOW", 0, R::Project},
        {"SHOW", 1, R::Ignore},
        {"A", 1, R::Camera},
        {"AB", 1, R::Camera},
        {"ABC", 1, R::Ignore},
        {"A1", 1, R::Ignore},
        {"V01", 1, R::Ignore},
        {"", 0, R::Project},
        {"", 1, R::Camera},
        {"./:", 1, R::Ignore},
        {"S1a", 1, R::Ignore},
        // Multi-byte text: lengths are bytes and only ASCII letters and digits count.
        {"\xC3\xA9", 1, R::Ignore},          // "é": two bytes, not an ASCII letter
        {"S\xD9\xA1", 1, R::Ignore},         // "S" + Arabic-Indic one
        {"C\xEF\xBC\x91", 1, R::Ignore},     // "C" + fullwidth one
        {"\xD9\xA1\xD9\xA2", 1, R::Ignore},  // Arabic-Indic digits are no date
        {"h\xC3\xA9ms", 1, R::Timecode},     // h, m and s among other characters
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "'" << c.segment << "' at " << c.index);
        EXPECT_EQ(SegmentRole::guess(c.segment, c.index), c.role);
    }
}

TEST(SegmentRole, NextCyclesInDeclaredOrderAndNamesRoundTrip) {
    SegmentRole role = R::Project;
    std::vector<std::string_view> seen;
    for (int i = 0; i < 9; ++i) {
        seen.push_back(role.name());
        EXPECT_EQ(SegmentRole::from_name(role.name()), role);
        role = role.next();
    }
    EXPECT_EQ(seen, (std::vector<std::string_view>{"Project", "Series", "Date", "Camera", "Rx",
                                                   "Timecode", "Take", "Ignore", "Project"}));
    EXPECT_EQ(SegmentRole::from_name("project"), std::nullopt);
}

TEST(Convention, DetectsDelimiter) {
    EXPECT_EQ(convention::detect_delimiter("A-B_C"), U'_');
    EXPECT_EQ(convention::detect_delimiter("A-B-C_D"), U'-');
    EXPECT_EQ(convention::detect_delimiter("A-B"), U'-');
    EXPECT_EQ(convention::detect_delimiter("ABC"), std::nullopt);
    EXPECT_EQ(convention::detect_delimiter("A B"), std::nullopt);
}

TEST(Convention, FromSampleNeedsMatchingPieceCount) {
    auto c = NameConvention::from_sample("SHOW_0315_A", {R::Project, R::Date, R::Camera});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->delimiter, U'_');
    EXPECT_EQ(c->segments, (std::vector<SegmentRole>{R::Project, R::Date, R::Camera}));
    EXPECT_FALSE(NameConvention::from_sample("SHOW_0315_A", {R::Project, R::Date}));
    EXPECT_TRUE(NameConvention::from_sample("SHOW__A", {R::Project, R::Ignore, R::Camera}));
    EXPECT_FALSE(NameConvention::from_sample("SHOW", {R::Project}));
    EXPECT_TRUE(NameConvention::from_sample("_", {R::Project, R::Camera}));
}

TEST(Convention, ParsesNamesIntoComponents) {
    using C = ConventionComponents;
    const NameConvention pdc{U'_', {R::Project, R::Date, R::Camera}};
    struct Case {
        const char* name;
        NameConvention convention;
        std::optional<C> expected;
    };
    const Case cases[] = {
        {"SHOW_0315_A", pdc, C{"SHOW", {}, "0315", "A", {}, {}, {}}},
        {"SHOW_0315", pdc, std::nullopt},
        {"SHOW_0315_A_B", pdc, std::nullopt},
        {"X_Y", {U'_', {R::Camera, R::Camera}}, C{{}, {}, {}, "Y", {}, {}, {}}},
        {"_A", {U'_', {R::Project, R::Camera}}, C{"", {}, {}, "A", {}, {}, {}}},
        {"a_b", {U'_', {R::Ignore, R::Ignore}}, C{}},
        {" S1 - EP2 ", {U'-', {R::Series, R::Rx}}, C{{}, " S1 ", {}, {}, " EP2 ", {}, {}}},
        {"P_S_D_C_R_T_K",
         {U'_', {R::Project, R::Series, R::Date, R::Camera, R::Rx, R::Timecode, R::Take}},
         C{"P", "S", "D", "C", "R", "T", "K"}},
        // A delimiter outside ASCII splits on the whole character.
        {"SHOW\xC2\xB7"
         "A",
         {U'\u00B7', {R::Project, R::Camera}},
         C{"SHOW", {}, {}, "A", {}, {}, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(convention::parse_with_convention(c.name, c.convention), c.expected);
    }
}

TEST(ConventionJson, WritesKeysInOrderInBothForms) {
    NameConvention c{U'_', {R::Project, R::Date, R::Camera, R::Ignore}};
    EXPECT_EQ(convention::to_json_compact(c),
              R"({"delimiter":"_","segments":["Project","Date","Camera","Ignore"]})");
    EXPECT_EQ(convention::to_json_pretty(NameConvention{U'-', {R::Take}}),
              "{\n  \"delimiter\": \"-\",\n  \"segments\": [\n    \"Take\"\n  ]\n}");
    EXPECT_EQ(convention::to_json_compact(NameConvention{U'\u00B7', {}}),
              "{\"delimiter\":\"\xC2\xB7\",\"segments\":[]}");
}

TEST(ConventionJson, RoundTripsThroughBothWriters) {
    const NameConvention conventions[] = {
        {U'_', {R::Project, R::Series, R::Date, R::Camera, R::Rx, R::Timecode, R::Take, R::Ignore}},
        {U'-', {}},
        {U'\U0001F3AC', {R::Camera}},
    };
    for (const auto& c : conventions) {
        for (const auto& text : {convention::to_json_compact(c), convention::to_json_pretty(c)}) {
            auto back = convention::from_json_text(text);
            ASSERT_TRUE(back) << back.error().display();
            EXPECT_EQ(*back, c);
        }
    }
}

TEST(ConventionJson, StrictReader) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: reads
    };
    const Case cases[] = {
        {R"({"segments":["Camera"],"delimiter":"-"})", nullptr},
        {R"({"delimiter":"_","segments":[],"extra":{"x":[1,2]}})", nullptr},
        {R"(["_",["Project","Camera"]])", nullptr},
        {R"({"delimiter":"__","segments":[]})",
         "JSON parsing error: invalid value: string \"__\", expected a character"},
        {R"({"delimiter":"","segments":[]})",
         "JSON parsing error: invalid value: string \"\", expected a character"},
        {R"({"delimiter":5,"segments":[]})",
         "JSON parsing error: invalid type: integer `5`, expected a character"},
        {R"({"delimiter":"_","segments":["project"]})",
         "JSON parsing error: unknown variant `project`, expected one of `Project`, `Series`, "
         "`Date`, `Camera`, `Rx`, `Timecode`, `Take`, `Ignore`"},
        {R"({"delimiter":"_","segments":[3]})",
         "JSON parsing error: invalid type: integer `3`, expected variant identifier"},
        {R"({"delimiter":"_","segments":"Project"})",
         "JSON parsing error: invalid type: string \"Project\", expected a sequence"},
        {R"({"delimiter":"_"})", "JSON parsing error: missing field `segments`"},
        {R"({"segments":[]})", "JSON parsing error: missing field `delimiter`"},
        {R"({"delimiter":"_","segments":[],"delimiter":"-"})",
         "JSON parsing error: duplicate field `delimiter`"},
        {R"(["_"])",
         "JSON parsing error: invalid length 1, expected struct NameConvention with 2 elements"},
        {R"(["_",[],1])", "JSON parsing error: invalid length 3, expected fewer elements in array"},
        {R"("_")",
         "JSON parsing error: invalid type: string \"_\", expected struct NameConvention"},
        {R"(null)", "JSON parsing error: invalid type: null, expected struct NameConvention"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = convention::from_json_text(c.text);
        if (c.error == nullptr) {
            EXPECT_TRUE(read) << read.error().display();
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().kind(), Error::Kind::Json);
            EXPECT_EQ(read.error().display(), c.error);
        }
    }
    auto garbage = convention::from_json_text("not json");
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error().kind(), Error::Kind::Json);
}

}  // namespace
}  // namespace vesk
