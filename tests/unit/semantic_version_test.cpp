/*
 * Checks how version text is parsed and how two parsed versions compare. Each test feeds literal
 * text to parse_semantic_version, whose result is false for refused text, and then reads the
 * fields or applies the comparison operators. The tests share no state, so they can run in any
 * order.
 */
#include "update/semantic_version.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvd {
namespace {

TEST(SemanticVersion, ReadsTheThreeNumbersAPrereleaseAndDropsBuildMetadata) {
  // One input carries the optional parts together: the leading v is passed over, the prerelease is
  // split at its dot into "rc" and "1", both kept as text, and +build.7 leaves no trace in the
  // prerelease list.
  const auto v = parse_semantic_version("v10.20.30-rc.1+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 10u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 30u);
  EXPECT_EQ(v->prerelease, (std::vector<std::string>{"rc", "1"}));
}

TEST(SemanticVersion, RefusesWhatIsNotASemanticVersion) {
  for (const char* text : {"",
                           "v",
                           "1",
                           "1.2",
                           "1.2.3.4",
                           "1..3",
                           "01.2.3",
                           "1.02.3",
                           "1.2.03",
                           "a.b.c",
                           "1.2.3-",
                           "1.2.3-rc..1",
                           "1.2.3-01",
                           "1.2.3+",
                           "1.2.3+a..b",
                           "1.2.3-rc_1",
                           " 1.2.3",
                           "1.2.3 ",
                           "vv1.2.3",
                           "-1.2.3",
                           "18446744073709551616.0.0",
                           "1.2.3-rc.1\n"}) {
    EXPECT_FALSE(parse_semantic_version(text)) << '"' << text << '"';
  }
  // This is 2^64 - 1, the largest 64-bit unsigned number. The list above holds the next one,
  // 18446744073709551616, which has to be refused and not wrapped to 0.
  EXPECT_TRUE(parse_semantic_version("18446744073709551615.0.0"));
  EXPECT_TRUE(parse_semantic_version("1.2.3-0a.01a.x-y"));  // alphanumerics may start with 0
}

struct Ordered {
  const char* lower;
  const char* higher;
};

TEST(SemanticVersion, OrdersByPrecedence) {
  // The chain from the semantic versioning rules, plus the number cases that a
  // text comparison would get wrong.
  const std::vector<Ordered> cases = {
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.1.1", "1.1.2"},
      {"1.1.1", "1.2.0"},
      {"1.1.1", "2.0.0"},
      {"1.9.0", "1.10.0"},
      {"1.1.1", "1.1.10"},
      {"1.1.1-rc.9", "1.1.1"},
      {"0.99.99", "1.1.1"},
  };
  for (const auto& c : cases) {
    const auto lower = parse_semantic_version(c.lower);
    const auto higher = parse_semantic_version(c.higher);
    ASSERT_TRUE(lower && higher) << c.lower << " " << c.higher;
    // Both directions are checked, so a comparison that answers true whichever way round it is
    // asked fails here.
    EXPECT_LT(*lower, *higher) << c.lower << " < " << c.higher;
    EXPECT_GT(*higher, *lower) << c.higher << " > " << c.lower;
  }
}

TEST(SemanticVersion, BuildMetadataAndTheLeadingVDoNotChangePrecedence) {
  EXPECT_EQ(*parse_semantic_version("1.1.1"), *parse_semantic_version("v1.1.1"));
  EXPECT_EQ(*parse_semantic_version("1.1.1"), *parse_semantic_version("1.1.1+nightly.5"));
  // Build parts that differ, +a against +b, still compare equal, and an upper-case V is passed
  // over like the lower-case one.
  EXPECT_EQ(*parse_semantic_version("1.1.1-rc.1+a"), *parse_semantic_version("V1.1.1-rc.1+b"));
}

}  // namespace
}  // namespace kvd
