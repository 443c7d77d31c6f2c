/*
 * Checks parse_semver against Semantic Versioning: three dot-separated numbers without leading
 * zeros, an optional pre-release after '-' and build metadata after '+'. It also checks that
 * to_string gives the text back. Precedence compares numbers numerically, ranks a pre-release
 * below its release and ignores build metadata.
 */
#include <gtest/gtest.h>

#include "runtime/semver.hpp"

namespace qk::runtime {
namespace {

TEST(SemVer, ParsesValidAndRefusesInvalidTexts) {
    auto v = parse_semver("1.1.0");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 1u);
    EXPECT_EQ(v->patch, 0u);
    auto pre = parse_semver("2.0.0-rc.1+build.5");
    ASSERT_TRUE(pre.ok());
    EXPECT_EQ(pre->pre, "rc.1");
    EXPECT_EQ(pre->build, "build.5");
    EXPECT_EQ(to_string(*pre), "2.0.0-rc.1+build.5");
    // "01.1.0" and "1.1.0-01" fail for their leading zeros, "1.1.0-" and "1.1.0+" for empty parts,
    // and the last one for a major number too large to hold.
    for (const char* bad : {"", "1", "1.1", "1.1.0.0", "v1.1.0", "01.1.0", "1.1.x", "1.1.0-", "1.1.0-01",
                            "1.1.0+", "1..0", " 1.1.0", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semver(bad).ok()) << '"' << bad << '"';
}

TEST(SemVer, PrecedenceFollowsTheRules) {
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.1.0", "1.10.0", "2.0.0"};
    // Each entry must rank strictly below the next; for example, beta.2 < beta.11 and 1.1.0 <
    // 1.10.0 compare numerically.
    for (size_t i = 0; i + 1 < std::size(ordered); ++i)
        EXPECT_TRUE(semver_precedence(*parse_semver(ordered[i]), *parse_semver(ordered[i + 1])) < 0)
            << ordered[i] << " < " << ordered[i + 1];
    EXPECT_TRUE(semver_precedence(*parse_semver("1.1.0+a"), *parse_semver("1.1.0+b")) == 0);
}

}  // namespace
}  // namespace qk::runtime
