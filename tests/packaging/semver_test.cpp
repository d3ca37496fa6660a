// Semantic versions: what parses, what does not, and the text they print.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/semver.hpp"

namespace {

// Each case must parse, equal the expected fields, and print back as exactly the input text. So
// pre-release and build parts are kept verbatim.
TEST(ParseSemver, AcceptsVersionsWithPreReleaseAndBuildParts) {
  struct Case {
    std::string text;
    platform::SemVer expected;
  };
  const std::vector<Case> cases = {
      {"0.2.12", {0, 2, 12, "", ""}},
      {"0.0.0", {0, 0, 0, "", ""}},
      {"10.20.30", {10, 20, 30, "", ""}},
      {"1.0.0-alpha", {1, 0, 0, "alpha", ""}},
      {"1.0.0-alpha.1", {1, 0, 0, "alpha.1", ""}},
      {"1.0.0-0.3.7", {1, 0, 0, "0.3.7", ""}},
      {"1.0.0-x.7.z.92", {1, 0, 0, "x.7.z.92", ""}},
      {"1.0.0-x-y-z.--", {1, 0, 0, "x-y-z.--", ""}},
      {"1.0.0-alpha+001", {1, 0, 0, "alpha", "001"}},  // build metadata may lead with 0
      {"1.0.0+20130313144700", {1, 0, 0, "", "20130313144700"}},
      {"1.0.0-beta+exp.sha.5114f85", {1, 0, 0, "beta", "exp.sha.5114f85"}},
      {"1.0.0+21AF26D3----117B344092BD", {1, 0, 0, "", "21AF26D3----117B344092BD"}},
      {"1.0.0-0A.is.legal", {1, 0, 0, "0A.is.legal", ""}},
      {"18446744073709551615.0.0", {18446744073709551615ULL, 0, 0, "", ""}},
  };
  for (const Case& c : cases) {
    const auto parsed = platform::parse_semver(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
    // The round trip through to_string checks that printing reproduces every part in its original
    // form.
    EXPECT_EQ(parsed->to_string(), c.text);
  }
}

TEST(ParseSemver, RefusesEverythingElseWithAMessage) {
  // Each text must fail, with a non-empty message.
  const std::vector<std::string> cases = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "01.2.3",  // leading zeros in the numbers
      "1.02.3",
      "1.2.03",
      "1.2.3-01",  // and in numeric pre-release identifiers
      "1.2.3-alpha.01",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-alpha..1",
      "1.2.3+build..1",
      "1.2.3-alpha_beta",
      "1.2.3+build+again",
      "v1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1..3",
      ".2.3",
      "-1.2.3",
      "1.2.-3",
      "1.2.3-é",
      "18446744073709551616.0.0",  // one past the largest number
      "99999999999999999999999.0.0",
  };
  for (const std::string& text : cases) {
    const auto parsed = platform::parse_semver(text);
    // GoogleTest evaluates a streamed message only when the expectation fails, so
    // parsed->to_string() is called only when a text was wrongly accepted.
    EXPECT_FALSE(parsed.ok()) << "\"" << text << "\" parsed as " << parsed->to_string();
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().empty()) << text;
    }
  }
}

}  // namespace
