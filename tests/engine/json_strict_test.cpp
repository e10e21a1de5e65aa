/*
 * Checks the strict JSON parser. Duplicate keys are refused only within a single object, and
 * syntax errors come back as Json errors without the underlying library's own tag. Nesting stops
 * at kMaxDepth, large objects keep every member, and typed reads give messages naming both the
 * value found and the type wanted.
 */
#include <gtest/gtest.h>

#include "engine/json_strict.hpp"

namespace vesk {
namespace {

TEST(JsonStrict, RejectsKeysGivenTwiceInOneObjectOnly) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", nullptr},
        {R"({"a":1,"a":1})", "duplicate field `a`"},
        {R"({"x":{"k":1,"y":{},"k":2}})", "duplicate field `k`"},
        {R"([{"k":1},{"k":1,"k":1}])", "duplicate field `k`"},
        {R"({"a":1,})", nullptr},  // syntax error: message from the parser
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = json_strict::parse(c.text);
        // The two syntax-error rows are told apart by their text: either empty, or ending in a
        // comma right before the closing brace.
        bool syntax_error =
            std::string_view(c.text).empty() || std::string_view(c.text).ends_with(",}");
        if (c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), Error::Json(c.error));
        } else if (syntax_error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind(), Error::Kind::Json);
            // The underlying library's exception tag must not show through in the message.
            EXPECT_EQ(parsed.error().message().find("[json.exception"), std::string::npos);
        } else {
            EXPECT_TRUE(parsed);
        }
    }
}

TEST(JsonStrict, NestingIsBoundedAndLargeObjectsKeepEveryMember) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(json_strict::parse(nested(json_strict::kMaxDepth)));
    // 8 << 20 is 8388608 opening brackets with none closed. The depth limit must refuse this with
    // the same message it gives for a single level too deep.
    for (std::size_t depth : {json_strict::kMaxDepth + 1, std::size_t{8} << 20}) {
        SCOPED_TRACE(depth);
        // 8 MB of '[' once cost gigabytes; it now stops at the limit.
        auto parsed = json_strict::parse(std::string(depth, '['));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), Error::Json("nested deeper than 32 levels"));
    }

    // A map of many keys (learned labels), in order, with a repeat found at the very end.
    std::string text = "{";
    constexpr int kKeys = 200000;
    for (int i = 0; i < kKeys; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    // Overwrites the trailing comma with '}' to close the object.
    text.back() = '}';
    auto parsed = json_strict::parse(text);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kKeys));
    EXPECT_EQ(parsed->begin().key(), "k0");
    EXPECT_EQ((*parsed)["k123456"], 123456);
    // Reopens the object and appends a repeat of k17, far from its first use, to show the
    // duplicate check covers the whole object.
    text.back() = ',';
    text += "\"k17\":0}";
    EXPECT_EQ(json_strict::parse(text).error(), Error::Json("duplicate field `k17`"));
}

TEST(JsonStrict, TypedReadsNameTheWantedType) {
    using J = json_strict::Json;
    EXPECT_EQ(*json_strict::get_unsigned(J(7), 0xFFFFFFFF, "u32"), 7u);
    // 4294967296 is one past 0xFFFFFFFF, the maximum passed in, so the range check fires rather
    // than the type check.
    EXPECT_EQ(json_strict::get_unsigned(J(4294967296ULL), 0xFFFFFFFF, "u32").error(),
              Error::Json("invalid value: integer `4294967296`, expected u32"));
    EXPECT_EQ(json_strict::get_unsigned(J(-1), 0xFFFFFFFF, "u32").error(),
              Error::Json("invalid value: integer `-1`, expected u32"));
    EXPECT_EQ(json_strict::get_unsigned(J("1"), 0xFFFFFFFF, "u32").error(),
              Error::Json("invalid type: string \"1\", expected u32"));
    EXPECT_EQ(json_strict::get_unsigned(J(1.5), 0xFFFFFFFF, "u32").error(),
              Error::Json("invalid type: floating point `1.5`, expected u32"));
    EXPECT_EQ(json_strict::get_bool(J::array()).error(),
              Error::Json("invalid type: sequence, expected a boolean"));
    EXPECT_EQ(json_strict::get_string(J::object()).error(),
              Error::Json("invalid type: map, expected a string"));
    // A two-byte UTF-8 string must come back byte for byte.
    EXPECT_EQ(*json_strict::get_string(J("\xC3\xA9")), "\xC3\xA9");
}

}  // namespace
}  // namespace vesk
