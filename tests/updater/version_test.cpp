#include <gtest/gtest.h>

#include "updater/version.hpp"

namespace skiffly::updater {
namespace {

// Parses each remote version and compares it with 1.0.4; equal precedence counts as not newer, so
// a leading "v" or build metadata such as "+build.7" must not trigger an update.
TEST(Version, NewerOnlyWhenGreaterInSemanticVersionOrder) {
  struct Case {
    const char* remote;
    bool newer_than_1_0_4;
  };
  // Numbers compare as numbers: 1.0.10 beats 1.0.4 because 10 > 4, though as text it would sort
  // lower. A pre-release ranks below its own release, so 1.0.4-beta.1 is older while 1.0.5-alpha
  // is newer.
  const Case cases[] = {
      {"1.0.4", false},         {"v1.0.4", false},  {"vv1.0.4", false},
      {"1.0.3", false},         {"v0.9.99", false}, {"1.0.4-beta.1", false},
      {"1.0.4+build.7", false}, {"1.0.5", true},    {"v1.0.5", true},
      {"1.0.10", true},         {"1.1.0", true},    {"2.0.0-rc.1", true},
      {"1.0.5-alpha", true},
  };
  const auto current = Version::parse("1.0.4");
  ASSERT_TRUE(current.ok());
  for (const auto& c : cases) {
    const auto remote = Version::parse(c.remote);
    ASSERT_TRUE(remote.ok()) << c.remote << ": " << remote.error().text;
    EXPECT_EQ(*remote > *current, c.newer_than_1_0_4) << c.remote;
  }
}

TEST(Version, PreReleasesOrderByTheirIdentifiers) {
  // The order given as an example by the semantic versioning rules.
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  // Compares neighbours only, seven pairs from eight strings. Among them, beta.2 before beta.11
  // needs numeric comparison, and alpha.1 before alpha.beta needs numbers to rank below words.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    const auto lower = Version::parse(ascending[i]);
    const auto higher = Version::parse(ascending[i + 1]);
    ASSERT_TRUE(lower.ok() && higher.ok());
    EXPECT_LT(*lower, *higher) << ascending[i] << " < " << ascending[i + 1];
  }
}

TEST(Version, MalformedVersionsAreRefusedWithTheirText) {
  // Leading zeros are refused both in the core (01.0.4) and in a numeric pre-release identifier
  // (1.0.4-01).
  for (const char* text : {"", "1.0", "1.0.4.1", "1.0.x", "01.0.4", "1.0.4-", "1.0.4-01", "1..4",
                           " 1.0.4", "1.0.4+"}) {
    const auto parsed = Version::parse(text);
    ASSERT_FALSE(parsed.ok()) << '"' << text << '"';
    EXPECT_NE(parsed.error().text.find(std::string("`") + text + "`"), std::string::npos)
        << parsed.error().text;
  }
}

TEST(Version, TextDropsTheLeadingV) {
  EXPECT_EQ(Version::parse("v1.2.3-rc.1+abc")->text(), "1.2.3-rc.1+abc");
}

}  // namespace
}  // namespace skiffly::updater
