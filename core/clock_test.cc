/*
 * Tests the clocks, the timer queue beneath them, random fractions and task starts. The real clock
 * is tried with millisecond waits, while queue and fake-clock tests pass chosen times in, so that
 * hours go by at once and order can be checked exactly. Timers here are handles: a callback stays
 * scheduled while its handle lives, and locals that a callback captures are declared before the
 * handle. The later clock tests combine clocks with contexts, whose deadlines run on the clock of
 * their root.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/random.h"
#include "core/sync.h"
#include "testsupport/fake_clock.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, SleepsRunsTimersAndEndsASleepWithItsContext) {
  Clock& clock = RealClock();
  ASSERT_TRUE(StartRealClock());
  SteadyTime before = clock.Now();
  ASSERT_TRUE(clock.SleepFor(Context::Background(), 2ms));
  EXPECT_GE(clock.Now() - before, 2ms);

  std::latch fired(1);
  Timer timer = clock.Schedule(clock.Now() + 1ms, [&] { fired.count_down(); });
  // Blocks without a limit, so a timer that never fires shows up as a hang and not as a failed
  // expectation.
  fired.wait();
  std::atomic<bool> cancelled_ran{false};
  Timer cancelled = clock.Schedule(clock.Now() + 1h, [&] { cancelled_ran = true; });
  cancelled.Cancel();
  EXPECT_FALSE(cancelled_ran.load());

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the sleep begins, so the one-hour sleep has to notice a context that has
  // already ended.
  cancel();
  Status slept = clock.SleepFor(ctx, 1h);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(Canceled()));
}

TEST(SystemRandomTest, DrawsNumbersBelowOne) {
  for (int i = 0; i < 1000; ++i) {
    double r = SystemRandom().Fraction();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
}

TEST(TimerQueueTest, RunsDueTimersInTimeOrderAndNeverACancelledOne) {
  TimerQueue queue;
  const SteadyTime t0{};
  std::vector<std::string> ran;
  Timer late = queue.Add(t0 + 3s, [&] { ran.push_back("late"); });
  Timer early = queue.Add(t0 + 1s, [&] { ran.push_back("early"); });
  Timer dropped = queue.Add(t0 + 2s, [&] { ran.push_back("dropped"); });
  // Declared before it is assigned so that the callback can capture the handle that will own it.
  Timer self;
  self = queue.Add(t0 + 2s, [&] {
    ran.push_back("self");
    self.Cancel();  // from its own callback: returns at once
  });
  // Assigning an empty handle over a live one cancels its callback, just as Cancel would.
  dropped = Timer();
  EXPECT_EQ(queue.Next(), t0 + 1s);
  // A timer due exactly at the given time counts as due: 1s and 2s run here, 3s stays queued.
  queue.RunDue(t0 + 2s);
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "self"}));
  queue.RunDue(t0 + 10s);
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "self", "late"}));
  EXPECT_FALSE(queue.Next().has_value());
}

TEST(TimerQueueTest, CancelWaitsForARunInProgressOnAnotherThread) {
  TimerQueue queue;
  std::latch running(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  Timer timer = queue.Add(SteadyTime{}, [&] {
    running.count_down();
    release.wait();
    finished = true;
  });
  std::thread runner([&] { queue.RunDue(SteadyTime{}); });
  // Cancel must meet a callback that has already begun; before that it could simply remove the
  // entry and prove nothing about waiting.
  running.wait();
  // Released from a third thread, because this one is about to block in Cancel while the runner is
  // held inside the callback.
  std::thread releaser([&] { release.count_down(); });
  timer.Cancel();
  EXPECT_TRUE(finished.load()) << "Cancel returned while the callback ran";
  releaser.join();
  runner.join();
}

TEST(FakeClockTest, AdvanceRunsWhatFallsDueAtItsOwnTime) {
  testsupport::FakeClock clock;
  const SteadyTime start = clock.Now();
  const WallTime wall = clock.WallNow();
  std::vector<std::chrono::nanoseconds> seen;
  // Scheduled first but due second, so the expected 1s, 2s order comes from due times. Each
  // callback reads its own due time from the clock, not the 5s that Advance ends at.
  Timer a = clock.Schedule(start + 2s, [&] { seen.push_back(clock.Now() - start); });
  Timer b = clock.Schedule(start + 1s, [&] { seen.push_back(clock.Now() - start); });
  clock.Advance(5s);
  EXPECT_EQ(seen, (std::vector<std::chrono::nanoseconds>{1s, 2s}));
  EXPECT_EQ(clock.Now() - start, 5s);
  EXPECT_EQ(clock.WallNow() - wall, 5s);
}

TEST(FakeClockTest, SleepsPassAtOnceUnlessHeld) {
  testsupport::FakeClock clock;
  const SteadyTime start = clock.Now();
  ASSERT_TRUE(clock.SleepFor(Context::Background(clock), 3s));
  EXPECT_EQ(clock.Now() - start, 3s);

  // A sleep moves the clock past a deadline on it: the context ends, and
  // its error wins.
  auto deadline = WithTimeout(Context::Background(clock), 1s);
  // The clock stands at 3s, so the deadline is at 4s and this sleep would end at 5s, beyond it.
  Status slept = clock.SleepFor(deadline.ctx, 2s);
  ASSERT_FALSE(slept);
  EXPECT_TRUE(slept.error().Is(DeadlineExceeded()));

  clock.set_hold_sleeps(true);
  Status held;
  std::thread sleeper([&] { held = clock.SleepFor(Context::Background(clock), 1min); });
  // The count includes the two sleeps already made, so the third is the held one; waiting for it
  // keeps FinishSleeps from coming too early.
  ASSERT_TRUE(clock.WaitForSleeps(3));
  clock.FinishSleeps();
  // The join must precede the read of the result, a plain Status written by the other thread.
  sleeper.join();
  EXPECT_TRUE(held);
  EXPECT_EQ(clock.Sleeps(), (std::vector<std::chrono::nanoseconds>{3s, 2s, 1min}));
}

// A clock with a sleep of its own, which passes at once and counts the
// sleeps that reached it.
class OwnSleepClock final : public Clock {
 public:
  SteadyTime Now() override { return SteadyTime{}; }
  WallTime WallNow() override { return WallTime{}; }
  // Never blocks: it reports whether the condition holds now, as time on this clock stands still.
  bool WaitUntil(std::condition_variable& /*cv*/, std::unique_lock<std::mutex>& /*lock*/,
                 SteadyTime /*until*/, const std::function<bool()>& done) override {
    return done();
  }
  Timer Schedule(SteadyTime when, std::function<void()> fire) override {
    return timers_.Add(when, std::move(fire));
  }
  int sleeps = 0;

 protected:
  Status DoSleepFor(const Context& /*ctx*/, std::chrono::nanoseconds /*d*/) override {
    ++sleeps;
    return Ok();
  }

 private:
  TimerQueue timers_;
};

// A sleep and its context's deadline on two clocks would each run on its
// own time: refused at once, on the real clock as on a fake one or one
// with a sleep of its own; a context without a deadline may come from
// anywhere.
TEST(ClockTest, ASleepRefusesADeadlineOnAnotherClock) {
  testsupport::FakeClock fake;
  testsupport::FakeClock other;
  OwnSleepClock own;
  struct Case {
    const char* name;
    Clock& sleeper;
    Clock& deadline_on;
  };
  const Case cases[] = {
      {"real sleep, fake deadline", RealClock(), fake},
      {"fake sleep, real deadline", fake, RealClock()},
      {"fake sleep, another fake's deadline", fake, other},
      {"a sleep of the clock's own, fake deadline", own, fake},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deadline = WithTimeout(Context::Background(c.deadline_on), 1h);
    const SteadyTime before = c.sleeper.Now();
    Status slept = c.sleeper.SleepFor(deadline.ctx, 1h);
    ASSERT_FALSE(slept);
    EXPECT_FALSE(deadline.ctx.Done());
    // A fake clock that slept would have jumped a full hour. The clock with its own sleep never
    // moves, so for it the count of sleeps below is the real check.
    EXPECT_LT(c.sleeper.Now() - before, 1min) << "refused before it slept";
  }
  EXPECT_TRUE(fake.Sleeps().empty());
  EXPECT_EQ(own.sleeps, 0);
  // Cancelled but without a deadline, so the foreign clock is no ground for refusal and the
  // context's own error comes back.
  auto cancelled = WithCancel(Context::Background(other));
  cancelled.cancel();
  EXPECT_TRUE(fake.SleepFor(cancelled.ctx, 1s).error().Is(Canceled()));
  // Its own deadline, or none, lets the sleep through to the clock's own.
  auto own_deadline = WithTimeout(Context::Background(own), 1h);
  EXPECT_TRUE(own.SleepFor(own_deadline.ctx, 1s));
  EXPECT_TRUE(own.SleepFor(Context::Background(fake), 1s));
  EXPECT_EQ(own.sleeps, 2);
}

TEST(TaskTest, StartReturnsTheErrorWhenNoThreadStarts) {
  std::atomic<bool> ran{false};
  {
    // Starts fail only while this object lives; the block ends it so that the next start can
    // succeed.
    FailThreadStartsForTest no_threads;
    Result<Task> refused = Task::Start([&] { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "failed to start thread: Resource temporarily unavailable");
  }
  Result<Task> task = Task::Start([&] { ran = true; });
  ASSERT_TRUE(task);
  task->Join();
  EXPECT_TRUE(ran.load());
}

TEST(TaskTest, ThreadStartsCanFailAfterTheFirstFew) {
  std::atomic<int> ran{0};
  // Lets two starts through, then fails the rest with the given text in place of the system's
  // message.
  FailThreadStartsForTest after_two("no more", 2);
  for (int i = 0; i < 2; ++i) {
    Result<Task> task = Task::Start([&] { ++ran; });
    ASSERT_TRUE(task) << task.error().Message();
  }
  for (int i = 0; i < 2; ++i) {
    Result<Task> refused = Task::Start([&] { ++ran; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "failed to start thread: no more");
  }
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace core
