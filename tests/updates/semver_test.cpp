#include "updates/semver.hpp"

#include <gtest/gtest.h>

namespace kadrel::updates {
namespace {

TEST(SemVer, ReadsVersionsAndRefusesOthers) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Case cases[] = {
      {"0.3.0", "0.3.0"},
      {"v1.2.3", "1.2.3"},
      {"vvv1.2.3", "1.2.3"},
      {"1.2.3-rc.1", "1.2.3-rc.1"},
      {"1.2.3-0.alpha-x.7", "1.2.3-0.alpha-x.7"},
      {"1.2.3+build.007", "1.2.3+build.007"},
      {"1.2.3-beta+exp.sha.5114f85", "1.2.3-beta+exp.sha.5114f85"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"", nullptr},
      {"v", nullptr},
      {"V1.2.3", nullptr},
      {"1.2", nullptr},
      {"1.2.3.4", nullptr},
      {"01.2.3", nullptr},
      {"1.02.3", nullptr},
      {"1.2.3-01", nullptr},
      {"1.2.3-", nullptr},
      {"1.2.3+", nullptr},
      {"1.2.3-a..b", nullptr},
      {"1.2.3+a_b", nullptr},
      {" 1.2.3", nullptr},
      {"1.2.3 ", nullptr},
      {"18446744073709551616.0.0", nullptr},
      {"1.2.-3", nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_semver(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->text(), c.canonical) << c.text;
    }
  }
}

TEST(SemVer, OrdersByPrecedenceThenBuildMetadata) {
  // Each version orders strictly after the previous one.
  const char* ascending[] = {
      "0.2.9",          "0.3.0-alpha",   "0.3.0-alpha.1", "0.3.0-alpha.beta", "0.3.0-beta",
      "0.3.0-beta.2",   "0.3.0-beta.11", "0.3.0-rc.1",    "0.3.0",            "0.3.0+1",
      "0.3.0+2",        "0.3.0+10",      "0.3.0+build",   "0.3.0+build.1",    "0.3.1",
      "0.10.0",         "1.0.0",         "18446744073709551615.0.0",
  };
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    const auto lower = parse_semver(ascending[i - 1]);
    const auto higher = parse_semver(ascending[i]);
    ASSERT_TRUE(lower && higher) << ascending[i];
    EXPECT_EQ(compare_versions(*higher, *lower), std::strong_ordering::greater) << ascending[i] << " > " << ascending[i - 1];
    EXPECT_EQ(compare_versions(*lower, *higher), std::strong_ordering::less) << ascending[i - 1] << " < " << ascending[i];
  }
  EXPECT_EQ(compare_versions(*parse_semver("v1.0.0"), *parse_semver("1.0.0")), std::strong_ordering::equal);
}

}  // namespace
}  // namespace kadrel::updates
