#include "runner/broker/stop_grace.h"

#include <gtest/gtest.h>

#include "testsupport/fake_clock.h"

namespace runner::broker {
namespace {

using namespace std::chrono_literals;

// The grace runs on the clock it is given (a fake one here), whatever the
// stop's (the real one).
TEST(StopGrace, EndsItsGraceAfterTheStopOrAtOnceWhenEnded) {
  struct Case {
    std::string name;
    bool stop;  // the stop comes
    bool end;   // End is called (a second signal)
    std::chrono::nanoseconds advance;
    bool ended;
  };
  const Case cases[] = {
      {"no stop: never ends", false, false, 24h, false},
      {"within the grace", true, false, 30s - 1ns, false},
      {"at the grace's end", true, false, 30s, true},
      {"a second signal", true, true, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeClock clock;
    auto stop = core::WithCancel(core::Context::Background());
    StopGrace grace(clock, stop.ctx, 30s);
    // A call made under the grace with a time-out of its own, longer than
    // anything here.
    auto call = core::WithTimeout(grace.ctx(), 48h);
    clock.Advance(5min);  // nothing counts before the stop
    if (c.stop) stop.cancel();
    if (c.end) grace.End();
    clock.Advance(c.advance);
    EXPECT_EQ(grace.ctx().Done(), c.ended);
    EXPECT_EQ(call.ctx.Done(), c.ended);
  }
}

TEST(StopGrace, ForAStopThatHasAlreadyComeCountsFromItsMaking) {
  testsupport::FakeClock clock;
  auto stop = core::WithCancel(core::Context::Background(clock));
  stop.cancel();
  StopGrace grace(clock, stop.ctx, 10s);
  clock.Advance(9s);
  EXPECT_FALSE(grace.ctx().Done());
  clock.Advance(1s);
  EXPECT_TRUE(grace.ctx().Done());
}

}  // namespace
}  // namespace runner::broker
