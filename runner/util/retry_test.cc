/*
 * Drives the retry loop with a fake clock and a fixed random source, so that waits can be compared
 * to the nanosecond. The operations are lambdas that count their calls, and several choose failure
 * or success by that count. Each behaviour test then checks some of the returned status, the
 * recorded sleeps and the captured warnings. The clock moves on with the sleeps and with explicit
 * advances, which is how a ten-minute budget can run out within a test.
 */
#include "runner/util/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/sync.h"
#include "testsupport/fake_clock.h"
#include "testsupport/log_capture.h"

namespace runner::util {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using testsupport::FakeClock;
using testsupport::FixedRandom;

core::Status AlwaysFails() { return core::Fail("boom"); }

// Spells the presets out a second time, so changing a default fails here until the table is
// changed too.
TEST(RetryTest, PresetsHoldTheirValues) {
  struct Case {
    RetryConfig config;
    nanoseconds max, initial, max_delay;
    double jitter;
  } cases[] = {
      {kDefaultRetryConfig, std::chrono::minutes(10), seconds(1), seconds(60), 0.2},
      {kDefaultUploadRetryConfig, seconds(120), seconds(1), seconds(30), 0.2},
      {kShortRetryConfig, seconds(10), milliseconds(500), seconds(5), 0.1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.max_duration, c.max);
    EXPECT_EQ(c.config.initial_delay, c.initial);
    EXPECT_EQ(c.config.max_delay, c.max_delay);
    EXPECT_EQ(c.config.jitter, c.jitter);
  }
}

TEST(RetryTest, NominalWaitsDoubleToTheCeilingAndTheLastIsCutToTheBudget) {
  testsupport::LogCapture logs;
  FakeClock clock;
  FixedRandom random;
  RetryConfig config = kDefaultRetryConfig;
  // Without spread each sleep equals its nominal delay, whatever the random source yields.
  config.jitter = 0;
  int calls = 0;
  auto st =
      RetryWithExponentialBackoff(core::Context::Background(), config, "op", clock, random, [&] {
        // Numbering the failures lets the message check tell the last error from an earlier one.
        ++calls;
        return core::Fail("failure " + std::to_string(calls));
      });
  ASSERT_FALSE(st);
  std::vector<nanoseconds> want = {seconds(1), seconds(2),  seconds(4),
                                   seconds(8), seconds(16), seconds(32)};
  // Doubling 32 s gives 64 s, which the ceiling cuts to 60 s; each later doubling of 60 s is cut
  // the same way.
  for (int i = 0; i < 8; ++i) want.push_back(seconds(60));  // 63 s + 480 s = 543 s
  want.push_back(seconds(57));                              // up to the 600 s budget
  EXPECT_EQ(clock.Sleeps(), want);
  // The final attempt runs at the end of the budget, and its error is returned.
  EXPECT_EQ(calls, 16);
  EXPECT_EQ(st.error().Message(), "failure 16");
  // One warning goes with each wait, 6 + 8 + 1 = 15. The sixteenth failure finds no budget left
  // and returns before the warning.
  EXPECT_EQ(logs.Count("retrying in"), 15);
}

// One failure followed by a success leaves a single sleep, the spread of the initial delay. With
// jitter 0.2 and r 0.999999 the factor is 0.8 + 0.4 × 0.999999 = 1.1999996, hence 1,199,999,600
// ns. The last two rows take the early return for a jitter of 0 or less.
TEST(RetryTest, JitterSpreadsEachWaitAroundTheNominalDelay) {
  struct Case {
    double jitter, r;
    nanoseconds initial, want;
  } cases[] = {
      {0.2, 0.0, seconds(1), milliseconds(800)},
      {0.2, 0.5, seconds(1), seconds(1)},
      {0.2, 0.999999, seconds(1), nanoseconds(1'199'999'600)},
      {0.1, 0.0, milliseconds(500), milliseconds(450)},
      // Truncated to whole nanoseconds: 3 ns * 0.8 = 2.4 ns.
      {0.2, 0.0, nanoseconds(3), nanoseconds(2)},
      {0.0, 0.0, seconds(1), seconds(1)},
      {-1.0, 0.0, seconds(1), seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "jitter " << c.jitter << " r " << c.r);
    FakeClock clock;
    FixedRandom random(c.r);
    // The budget and the ceiling lie far above the waits in the table, so neither can cut the
    // value being checked.
    RetryConfig config{seconds(100), c.initial, seconds(60), c.jitter};
    int calls = 0;
    auto st = RetryWithExponentialBackoff(
        core::Context::Background(), config, "op", clock, random,
        [&]() -> core::Status { return ++calls < 2 ? AlwaysFails() : core::Ok(); });
    ASSERT_TRUE(st);
    EXPECT_EQ(clock.Sleeps(), std::vector<nanoseconds>{c.want});
  }
}

// With r at 0 each wait is 0.8 of its nominal delay, so 1, 2 and 4 s become 0.8, 1.6 and 3.2 s.
// Doubling the spread wait instead would make the second one 0.8 × 2 × 0.8 = 1.28 s.
TEST(RetryTest, DoublingStartsFromTheNominalDelayNotTheJitteredWait) {
  FakeClock clock;
  FixedRandom random(0.0);
  int calls = 0;
  auto st = RetryWithExponentialBackoff(
      core::Context::Background(), kDefaultRetryConfig, "op", clock, random,
      [&]() -> core::Status { return ++calls < 4 ? AlwaysFails() : core::Ok(); });
  ASSERT_TRUE(st);
  EXPECT_EQ(clock.Sleeps(),
            (std::vector<nanoseconds>{milliseconds(800), milliseconds(1600), milliseconds(3200)}));
}

// The clock does not move during the attempt, so the remaining budget is exactly 0. The loop must
// treat that as spent and hand back the first error before it warns or sleeps.
TEST(RetryTest, ZeroBudgetRunsOnceWithoutLogging) {
  testsupport::LogCapture logs;
  FakeClock clock;
  FixedRandom random;
  int calls = 0;
  auto st = RetryWithExponentialBackoff(core::Context::Background(),
                                        RetryConfig{nanoseconds(0), seconds(1), seconds(1), 0},
                                        "op", clock, random, [&] {
                                          ++calls;
                                          return AlwaysFails();
                                        });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_EQ(logs.Count("Operation"), 0);
}

// Two ordinary failures come first, so the permanent one is met inside the loop rather than by the
// template's check of the first attempt. Waits of about 1 s and 2 s leave most of the 120 s
// budget, so it is the mark that stops the retries.
TEST(RetryTest, APermanentErrorEndsTheRetriesAtOnce) {
  testsupport::LogCapture logs;
  FakeClock clock;
  FixedRandom random;
  const core::Error cause = core::Error::New("refused for good");
  int calls = 0;
  auto st = RetryWithExponentialBackoff(core::Context::Background(), kDefaultUploadRetryConfig,
                                        "op", clock, random, [&]() -> core::Status {
                                          if (++calls < 3) return AlwaysFails();
                                          return core::Fail(Permanent(cause));
                                        });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refused for good");
  // Marking wraps the error, so the original must still be found as a cause.
  EXPECT_TRUE(st.error().Is(cause));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.Sleeps().size(), 2u);
  EXPECT_EQ(logs.Count("Operation 'op' failed"), 2);
}

TEST(RetryTest, CancelDuringAWaitReturnsTheContextsError) {
  FakeClock clock;
  FixedRandom random;
  // A held sleep does not finish by itself, which leaves the cancellation to end it.
  clock.set_hold_sleeps(true);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  int calls = 0;
  auto cancel_when_waiting = [&clock, cancel = cancel] {
    // Waiting for the sleep to begin makes the cancellation fall within the wait and not before
    // it.
    EXPECT_TRUE(clock.WaitForSleeps(1));
    cancel();
  };
  // The retry call below blocks in its sleep, so the cancellation has to come from another task.
  core::Task canceller = core::Task::Start(cancel_when_waiting).value();
  auto st = RetryWithExponentialBackoff(ctx, kDefaultRetryConfig, "op", clock, random, [&] {
    ++calls;
    return AlwaysFails();
  });
  // The task refers to the local clock, so it must end before the clock goes out of scope.
  canceller.Join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), core::Canceled());
  EXPECT_EQ(calls, 1);
}

// An ended context is noticed only at the first sleep. A success therefore returns normally, while
// a failure still runs once and then gives the context's error in place of "boom".
TEST(RetryTest, FirstAttemptIsMadeEvenWhenTheContextHasEnded) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  FakeClock clock;
  FixedRandom random;
  int calls = 0;
  auto ok = RetryWithExponentialBackoff(ctx, kDefaultRetryConfig, "op", clock, random, [&] {
    ++calls;
    return core::Ok();
  });
  EXPECT_TRUE(ok);
  auto failed = RetryWithExponentialBackoff(ctx, kDefaultRetryConfig, "op", clock, random, [&] {
    ++calls;
    return AlwaysFails();
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), core::Canceled());
  // One call from each of the two runs: the failing one got no second attempt.
  EXPECT_EQ(calls, 2);
}

// The first attempt ends at 1.25 s, shown as 1s, and is followed by a wait of 0.8 s. The second
// ends at 1.25 + 0.8 + 1.25 = 3.3 s, shown as 3s, and its nominal 2 s becomes 1.6 s. The third
// succeeds and logs no warning.
TEST(RetryTest, WarnsBeforeEachRetryWithAttemptElapsedAndWait) {
  testsupport::LogCapture logs;
  FakeClock clock;
  FixedRandom random(0.0);
  int calls = 0;
  auto st =
      RetryWithExponentialBackoff(core::Context::Background(), kDefaultRetryConfig,
                                  "Start Step 0 for Job j1", clock, random, [&]() -> core::Status {
                                    ++calls;
                                    // Each attempt takes 1.25 s, so elapsed times are 1.25
                                    // s and 3.3 s.
                                    clock.Advance(milliseconds(1250));
                                    if (calls < 3) return core::Fail("HTTP 503: busy");
                                    return core::Ok();
                                  });
  ASSERT_TRUE(st);
  EXPECT_EQ(logs.Count("Operation 'Start Step 0 for Job j1' failed (attempt 1, 1s elapsed), "
                       "retrying in 800ms: HTTP 503: busy"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("Operation 'Start Step 0 for Job j1' failed (attempt 2, 3s elapsed), "
                       "retrying in 1.6s: HTTP 503: busy"),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("level=warning"), 2);
}

// Checks the rounding through the warning text, as the function itself is local to its source
// file. Twice 499 ms is under a second and rounds down; twice 500 ms is exactly a second and
// rounds up.
TEST(RetryTest, ElapsedTimeIsRoundedToTheNearestSecond) {
  struct Case {
    nanoseconds took;
    std::string shown;
  } cases[] = {{milliseconds(499), "0s"},
               {milliseconds(500), "1s"},
               {milliseconds(1499), "1s"},
               {milliseconds(1500), "2s"},
               {seconds(61), "1m1s"}};
  for (const auto& c : cases) {
    // A new capture for each row keeps the count below to that row's own warning.
    testsupport::LogCapture logs;
    FakeClock clock;
    FixedRandom random;
    int calls = 0;
    ASSERT_TRUE(RetryWithExponentialBackoff(core::Context::Background(), kDefaultRetryConfig, "op",
                                            clock, random, [&]() -> core::Status {
                                              if (++calls > 1) return core::Ok();
                                              // The start is read before the first attempt, so the
                                              // time spent inside it is the whole elapsed time of
                                              // the first warning.
                                              clock.Advance(c.took);
                                              return AlwaysFails();
                                            }));
    EXPECT_EQ(logs.Count("(attempt 1, " + c.shown + " elapsed)"), 1) << logs.Text();
  }
}

}  // namespace
}  // namespace runner::util
