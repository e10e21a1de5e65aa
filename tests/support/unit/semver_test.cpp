#include "support/core/semver.hpp"

#include <gtest/gtest.h>

namespace vesk::updater {
namespace {

TEST(Version, ParsesCoreAndSuffixes) {
    const auto v = Version::parse("1.22.333-beta.2+exp.sha.5114f85");
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    EXPECT_EQ(v->pre, "beta.2");
    EXPECT_EQ(v->build, "exp.sha.5114f85");
    EXPECT_EQ(v->to_string(), "1.22.333-beta.2+exp.sha.5114f85");
}

TEST(Version, RefusesMalformedTexts) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"0.1", "unexpected end of input while parsing minor version number"},
        {"", "empty string, expected a semver version"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3+a..b", "empty identifier segment in build metadata"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {"1.x.3", "unexpected character 'x' while parsing minor version number"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
    };
    for (const auto& c : cases) {
        const auto v = Version::parse(c.text);
        ASSERT_FALSE(v.ok()) << c.text;
        EXPECT_EQ(v.error().display(), c.message) << c.text;
    }
}

TEST(Version, OrdersByCoreThenPreReleaseThenBuild) {
    // Each text ranks strictly below the next.
    const char* ascending[] = {
        "0.1.7",         "0.1.8",          "0.2.0",
        "1.0.0-alpha",   "1.0.0-alpha.1",  "1.0.0-alpha.beta",
        "1.0.0-beta",    "1.0.0-beta.2",   "1.0.0-beta.11",
        "1.0.0-rc.1",    "1.0.0",          "1.0.0+build.1",
        "1.0.0+build.2", "1.0.0+build.10", "1.0.0+build.a",
        "1.0.1",         "1.10.0",         "2.0.0",
    };
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        const auto a = Version::parse(ascending[i]);
        const auto b = Version::parse(ascending[i + 1]);
        ASSERT_TRUE(a.ok() && b.ok()) << ascending[i] << " " << ascending[i + 1];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
    }
    EXPECT_EQ(*Version::parse("0.1.7"), *Version::parse("0.1.7"));
}

}  // namespace
}  // namespace vesk::updater
