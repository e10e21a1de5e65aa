#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/paths.hpp"

namespace vesk {
namespace {

TEST(Paths, CompareComponentsOrdersByComponentBytes) {
    struct Case {
        const char* a;
        const char* b;
        int expected;  // -1, 0, 1
    };
    const Case cases[] = {
        // A whole-text byte comparison would put ' ' (0x20) before '/' (0x2F).
        {"/m/A/Z.mxf", "/m/A B/C.mxf", -1},
        {"/m/A", "/m/A/b", -1},
        {"/m/ab", "/m/a/z", 1},
        {"a//b", "a/b", 0},
        {"/m/B.MXF", "/m/a.mxf", -1},
        // Bytes are unsigned: a high byte sorts after ASCII.
        {"/m/\xC3\xA9", "/m/z", 1},
        {"/m/\xFF", "/m/\x7F", 1},
        {"rel", "/abs", 1},
        {"a/./b/", "a/b", 0},
        {"./a", "a", -1},
        // ".." is not a name: it sorts before names whose bytes are smaller.
        {"/m/..", "/m/-x", -1},
        {"", "/", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        const auto order = paths::compare_components(c.a, c.b);
        EXPECT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), c.expected);
        const auto reverse = paths::compare_components(c.b, c.a);
        EXPECT_EQ(reverse < 0 ? -1 : (reverse > 0 ? 1 : 0), -c.expected);
        EXPECT_EQ(paths::same_components(c.a, c.b), c.expected == 0);
    }
}

TEST(Paths, WithinComparesWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool within;
    };
    const Case cases[] = {
        {"/mnt/nas/a", "/mnt/nas", true},
        {"/mnt/nas", "/mnt/nas/", true},
        {"/mnt/nas//a/", "/mnt/nas", true},
        {"/anything", "/", true},
        // A longer name is another folder.
        {"/mnt/nas2/a", "/mnt/nas", false},
        {"/mnt", "/mnt/nas", false},
        {"mnt/nas", "/mnt", false},
        {"/mnt/nas/../x", "/mnt/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " within " + c.folder);
        EXPECT_EQ(paths::within(c.path, c.folder), c.within);
    }
}

TEST(Paths, SortingWithComponentOrder) {
    std::vector<std::filesystem::path> list = {"/m/A B/C.mxf", "/m/A/Z.mxf", "/m/A-/x.mxf",
                                               "/m/A/B/a.mxf"};
    std::sort(list.begin(), list.end(),
              [](const auto& a, const auto& b) { return paths::compare_components(a, b) < 0; });
    const std::vector<std::filesystem::path> expected = {"/m/A/B/a.mxf", "/m/A/Z.mxf",
                                                         "/m/A B/C.mxf", "/m/A-/x.mxf"};
    EXPECT_EQ(list, expected);
}

TEST(Paths, DisplayReplacesEachIllFormedSubsequence) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain.mxf", "plain.mxf"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        // A truncated three-byte sequence is one replacement, then the next byte stands alone.
        {"\xE2\x82"
         "x",
         fffd + "x"},
        {"end\xE2\x82", "end" + fffd},
        // Overlong form and a surrogate: the lead byte cannot start them, so each byte is bad.
        {"\xC0\xAF", fffd + fffd},
        {"\xED\xA0\x80", fffd + fffd + fffd},
        // Above U+10FFFF.
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"\x80\x80", fffd + fffd},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths::display(std::filesystem::path(c.in)), c.out);
    }
}

TEST(Paths, DisplayKeepsSeparatorsAndReplacesBadBytes) {
    EXPECT_EQ(paths::display("/media/card\xFE/A01.mxf"), "/media/card\xEF\xBF\xBD/A01.mxf");
}

}  // namespace
}  // namespace vesk
