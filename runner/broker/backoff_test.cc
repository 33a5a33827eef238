#include "runner/broker/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/random.h"
#include "testsupport/fake_clock.h"

namespace runner::broker {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The nominal waits of ten failed polls in a row.
std::vector<nanoseconds> Nominal() {
  std::vector<nanoseconds> waits;
  for (int s : {1, 2, 4, 8, 16, 32, 60, 60, 60, 60}) waits.push_back(seconds(s));
  return waits;
}

std::vector<nanoseconds> TenFailures(RetryBackoff& backoff) {
  std::vector<nanoseconds> waits;
  for (int i = 0; i < 10; ++i) waits.push_back(backoff.Next());
  return waits;
}

// The wait taken is the nominal one times 0.8 + 0.4 r, and the doubling runs
// on the nominal waits whatever was drawn, so the sequence holds at r = 0.5
// and stays a fixed share of it at any other r; a success starts it over.
TEST(PollBackoffTest, EachWaitIsItsNominalWaitSpreadByAFifth) {
  const double largest = 1 - std::ldexp(1.0, -53);  // the largest the sources give
  const struct Case {
    double r;
    double factor;
  } cases[] = {{0.5, 1.0}, {0.0, 0.8}, {0.25, 0.9}, {largest, 1.2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.r);
    testsupport::FixedRandom random(c.r);
    RetryBackoff backoff = PollBackoff(random);
    std::vector<nanoseconds> want;
    for (nanoseconds n : Nominal()) {
      want.push_back(nanoseconds(static_cast<int64_t>(static_cast<double>(n.count()) * c.factor)));
    }
    const std::vector<nanoseconds> waits = TenFailures(backoff);
    for (size_t i = 0; i < waits.size(); ++i) {
      // Within a nanosecond's rounding of the share (exact at r = 0.5).
      EXPECT_LE(std::abs((waits[i] - want[i]).count()), c.r == 0.5 ? 0 : 1) << "failure " << i;
    }
    EXPECT_TRUE(backoff.ShouldLogRecovery());
    backoff.Reset();
    EXPECT_FALSE(backoff.ShouldLogRecovery());
    EXPECT_EQ(backoff.Next(), waits[0]) << "after a success, the first wait again";
  }
}

// A fleet's runners draw their own numbers: over many of them each wait
// falls inside its bounds and the spread fills them, rather than clustering
// at the nominal wait.
TEST(PollBackoffTest, SpreadWaitsFillTheirBounds) {
  core::PseudoRandom random(20240307);
  const std::vector<nanoseconds> nominal = Nominal();
  std::vector<double> low(nominal.size(), 2), high(nominal.size(), 0);
  for (int runner = 0; runner < 2000; ++runner) {
    RetryBackoff backoff = PollBackoff(random);
    const std::vector<nanoseconds> waits = TenFailures(backoff);
    for (size_t i = 0; i < waits.size(); ++i) {
      const double share =
          static_cast<double>(waits[i].count()) / static_cast<double>(nominal[i].count());
      low[i] = std::min(low[i], share);
      high[i] = std::max(high[i], share);
    }
  }
  for (size_t i = 0; i < nominal.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(low[i], 0.8);
    EXPECT_LT(low[i], 0.81);
    EXPECT_LT(high[i], 1.2);
    EXPECT_GT(high[i], 1.19);
  }
}

}  // namespace
}  // namespace runner::broker
