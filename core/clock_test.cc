#include "core/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace core {
namespace {

using std::chrono::milliseconds;

TEST(RealClockTest, WaitsAndDrawsNumbersBelowOne) {
  Clock& clock = RealClock();
  Time before = clock.Now();
  ASSERT_TRUE(clock.After(milliseconds(20))->Wait(Context::Background()));
  EXPECT_GE(clock.Now() - before, milliseconds(20));
  for (int i = 0; i < 1000; ++i) {
    double r = clock.RandomFraction();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(clock.After(std::chrono::hours(1))->Wait(ctx));
}

}  // namespace
}  // namespace core
