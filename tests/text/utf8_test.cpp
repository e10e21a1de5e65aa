#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "ui/json_out.hpp"

namespace vesk::text {
namespace {

constexpr std::string_view R = kReplacementUtf8;

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// Bytes that are not UTF-8, read under the one rule: one U+FFFD per maximal ill-formed
// subpart. Several of these used to differ between the copies this module replaces.
struct IllFormed {
    std::string bytes;
    std::string display;
    std::size_t characters;
    std::size_t breaks_at;  // the first byte that is not well-formed, or the size at a cut
};

const IllFormed kIllFormed[] = {
    // A truncated sequence is one subpart, and the byte after it is read on its own.
    {"A\xE2\x82"
     "B",
     cat({"A", R, "B"}), 3, 3},
    {"\xF0\x9F\x98", std::string(R), 1, 3},
    {"\xF0\x9F\x98"
     "A",
     cat({R, "A"}), 2, 3},
    {"\xE2\x82", std::string(R), 1, 2},
    {"\xE1\x80\xE2\x82\xAC", cat({R, "\u20AC"}), 2, 2},
    // Lead bytes that never start a sequence, and stray continuation bytes: one each.
    {"\xC0\x80", cat({R, R}), 2, 0},
    {"\xF5\x80", cat({R, R}), 2, 0},
    {"\x80\xBF", cat({R, R}), 2, 0},
    {"\xFF", std::string(R), 1, 0},
    // After well-formed text, the offset counts every byte before the break.
    {"abc\xC3(", cat({"abc", R, "("}), 5, 4},
    {"\u00E9\xFF", cat({"\u00E9", R}), 2, 2},
    // Overlong, surrogate and beyond U+10FFFF: the second byte is out of range, so the lead
    // stands alone.
    {"\xE0\x80\x80", cat({R, R, R}), 3, 1},
    {"\xED\xA0\x80", cat({R, R, R}), 3, 1},
    {"\xF4\x90\x80\x80", cat({R, R, R, R}), 4, 1},
    {"\xF0\x80\x80\x80", cat({R, R, R, R}), 4, 1},
};

TEST(Utf8, IllFormedBytesBecomeOneReplacementPerMaximalSubpart) {
    for (const auto& c : kIllFormed) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_FALSE(is_valid(c.bytes));
        EXPECT_EQ(invalid_at(c.bytes), c.breaks_at);
        EXPECT_EQ(lossy(c.bytes), c.display);
        EXPECT_EQ(decode(c.bytes).size(), c.characters);
        EXPECT_EQ(boundaries(c.bytes).size(), c.characters + 1);
        // The page receives the same characters as every other display of the text.
        std::string json;
        ui::detail::append_json_string(json, c.bytes);
        EXPECT_EQ(nlohmann::json::parse(json).get<std::string>(), c.display);
    }
}

TEST(Utf8, WellFormedTextIsKeptAndDecoded) {
    const std::string text = "a\u00E9\u20AC\U0001F3AC\uFFFD\U0010FFFF";
    EXPECT_TRUE(is_valid(text));
    EXPECT_TRUE(is_valid(""));
    EXPECT_EQ(invalid_at(text), std::string_view::npos);
    EXPECT_EQ(invalid_at(""), std::string_view::npos);
    EXPECT_EQ(lossy(text), text);
    EXPECT_EQ(decode(text), (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F3AC, 0xFFFD, 0x10FFFF}));
    EXPECT_EQ(boundaries(text), (std::vector<std::size_t>{0, 1, 3, 6, 10, 13, 17}));
    std::string encoded;
    for (char32_t c : decode(text)) append(encoded, c);
    EXPECT_EQ(encoded, text);
    // What UTF-8 cannot carry is written as U+FFFD.
    EXPECT_EQ(encode(0xD800), R);
    EXPECT_EQ(encode(0x110000), R);
}

TEST(Utf8, TrimRemovesWhiteSpaceOnlyAtTheEnds) {
    const struct {
        std::string text;
        std::string_view trimmed;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x\u3000", "x"},
        {" Show A\u00A0\n", "Show A"},
        {"a \u2003 b", "a \u2003 b"},
        // Not White_Space: zero-width space, byte-order mark, NUL.
        {"\u200B\uFEFFx\u200B", "\u200B\uFEFFx\u200B"},
        {std::string("\0x", 2), std::string_view("\0x", 2)},
        // An ill-formed byte is not white space and is kept as it is.
        {" \xC2 ", "\xC2"},
        {"\xE2\x80 ", "\xE2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(trim(c.text), c.trimmed);
    }
}

TEST(Utf8, SplitKeepsEmptyPiecesAndReplaceDoesNotRescan) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(split("a__b_", "_"), (Pieces{"a", "", "b", ""}));
    EXPECT_EQ(split("", "_"), (Pieces{""}));
    EXPECT_EQ(split("a - b - c", " - "), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(split("a\u00B7b", "\u00B7"), (Pieces{"a", "b"}));
    EXPECT_EQ(split("abc", ""), (Pieces{"abc"}));

    const struct {
        std::string text, from, to, result;
    } cases[] = {
        {"a__b___c", "__", "_", "a_b__c"},
        {"YYYY-MM", "YY", "26", "2626-MM"},
        {"{x}{x}", "{x}", "{x}{x}", "{x}{x}{x}{x}"},
        {"abc", "", "z", "abc"},
        {"abc", "d", "z", "abc"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        replace_all(text, c.from, c.to);
        EXPECT_EQ(text, c.result) << c.text << " " << c.from;
    }
}

}  // namespace
}  // namespace vesk::text
