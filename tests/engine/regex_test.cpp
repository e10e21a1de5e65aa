/*
 * Checks that Regex's `$` matches only at the very end of the subject, so a trailing newline or
 * CRLF prevents a match, even with a named group. An inline (?m) flag still lets `$` match before
 * each line break.
 */
#include "engine/regex.hpp"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Regex, DollarIsTheEndOfTheText) {
    const struct {
        const char* pattern;
        const char* subject;
        bool matches;
    } cases[] = {
        {"a$", "a", true},
        {"a$", "a\n", false},
        {"^(?<camera>\\w+)$", "CAM1\n", false},
        {"\\.mxf$", "x.mxf\r\n", false},
        // In multiline mode `$` still ends every line.
        {"(?m)a$", "a\nb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.pattern << " on " << testing::PrintToString(c.subject));
        auto regex = Regex::compile(c.pattern);
        ASSERT_TRUE(regex.has_value());
        EXPECT_EQ(regex->matches(c.subject), c.matches);
    }
}

}  // namespace
}  // namespace vesk
