/*
 * Runs both functions over tables of literal versions, checking each ordering pair in both
 * directions.
 */
#include "runner/update/release_version.h"

#include <gtest/gtest.h>

#include <string>

namespace runner::update {
namespace {

TEST(ReleaseVersion, RecognisesOnlyCanonicalThreePartVersions) {
  struct Case {
    std::string text;
    bool release;
  };
  // The rejected rows leave Split at different points: "V1.2.3" at the prefix, "v1.2" at the
  // missing second dot, "v1..3" at an empty number, "v1.2.3 " at the leftover space.
  const Case cases[] = {
      {"v1.2.3", true},
      {"v0.0.0", true},
      {"v10.20.300", true},
      {"v1.0.3296", true},
      {"v99999999999999999999.0.1", true},  // longer than any machine integer
      {"1.2.3", false},                     // no "v"
      {"V1.2.3", false},
      {"v1.2", false},  // shortened forms
      {"v1", false},
      {"v1.2.3-rc.1", false},  // pre-release
      {"v1.2.3+build.5", false},
      {"v01.2.3", false},  // leading zeros
      {"v1.02.3", false},
      {"v1.2.03", false},
      {"v1.2.3.4", false},
      {"v1..3", false},
      {"v1.2.", false},
      {"v1.2.3 ", false},
      {" v1.2.3", false},
      {"v1.-2.3", false},
      {"v", false},
      {"", false},
      {"dev", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsReleaseVersion(c.text), c.release) << c.text;
  }
}

TEST(ReleaseVersion, OrdersByNumericParts) {
  struct Case {
    std::string a, b;
    int order;
  };
  // In the last row the longer first part wins, although as text its leading 1 sorts before 9.
  const Case cases[] = {
      {"v1.2.3", "v1.2.3", 0},
      {"v1.2.3", "v1.2.4", -1},
      {"v1.2.10", "v1.2.9", 1},  // numbers, not texts
      {"v1.10.0", "v1.9.99", 1},
      {"v2.0.0", "v1.99.99", 1},
      {"v0.9.0", "v1.0.0", -1},
      {"v1.0.3296", "v1.0.3297", -1},
      {"v100000000000000000000.0.0", "v99999999999999999999.0.0", 1},
  };
  for (const Case& c : cases) {
    int got = CompareReleaseVersions(c.a, c.b);
    // Only the sign is promised, so the result is reduced to -1, 0 or 1: a return of 5 would give
    // 1 - 0 = 1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    // Swapped arguments must give the opposite sign, and equal versions 0 again.
    int back = CompareReleaseVersions(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace runner::update
