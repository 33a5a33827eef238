/*
 * Checks FormatDuration against a table of exact texts, then feeds its output to ParseDuration and
 * expects the same count back.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, Formats) {
  // The table covers each unit, dropped trailing zeros, zero minutes and seconds that must still
  // show, and 999'999'999, the last value before seconds take over.
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5µs"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {-1'500'000'000, "-1.5s"},
      {90'000'000'000, "1m30s"},
      {60'000'000'000, "1m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {55'000'000'000, "55s"},
      {100'000'000, "100ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(DurationTest, ParseDurationReadsWhatFormatWrites) {
  for (int64_t ns :
       {0L, 1L, 1'500L, 1'500'000L, 90'000'000'000L, 3'600'000'000'000L, -1'500'000'000L}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
  EXPECT_EQ(ParseDuration("1h30m")->count(), 5'400'000'000'000);
  EXPECT_EQ(ParseDuration("300ms")->count(), 300'000'000);
  // These reach different refusals: no text, no unit ("55", "1.5"), an unknown unit ("1x"), and no
  // digits where a number must start ("s", "--1s").
  for (const char* bad : {"", "55", "1x", "s", "1.5", "--1s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("55").error().Message(), "time: missing unit in duration \"55\"");
}

}  // namespace
}  // namespace core
