#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto parent = WithCancel(Context::Background());
  auto child = WithCancel(parent.ctx);
  auto grandchild = WithTimeout(child.ctx, 1h);
  child.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  EXPECT_TRUE(child.ctx.Done());
  ASSERT_TRUE(grandchild.ctx.Err().has_value());
  EXPECT_TRUE(grandchild.ctx.Err()->Is(Canceled()));
  EXPECT_EQ(grandchild.ctx.Err()->Message(), "context canceled");
}

// Its going cancels it, and the copies of its context with it; one moved
// from, or assigned over, hands its context on without ending it first.
TEST(Context, CancelableContextCancelsWhenItGoes) {
  std::optional<Context> copy;
  {
    auto scoped = WithCancel(Context::Background());
    copy = scoped.ctx;
  }
  EXPECT_TRUE(copy->Done());
  EXPECT_TRUE(copy->Err()->Is(Canceled()));

  std::optional<CancelableContext> held;
  Context handed = Context::Background();
  {
    auto made = WithTimeout(Context::Background(), 1h);
    handed = made.ctx;
    held = std::move(made);
  }
  EXPECT_FALSE(handed.Done()) << "the moved-from pair cancelled what it handed on";
  *held = WithCancel(Context::Background());
  EXPECT_TRUE(handed.Done()) << "assigned over, the old pair ends its context";
  const Context last = held->ctx;
  EXPECT_FALSE(last.Done());
  held.reset();
  EXPECT_TRUE(last.Done());
}

TEST(Context, DeadlineIsTheEarlierOfOwnAndParent) {
  auto parent = WithTimeout(Context::Background(), 1h);
  auto shorter = WithTimeout(parent.ctx, 1min);
  auto longer = WithTimeout(parent.ctx, 2h);
  EXPECT_LT(*shorter.ctx.Deadline(), *parent.ctx.Deadline());
  EXPECT_EQ(*longer.ctx.Deadline(), *parent.ctx.Deadline());
}

TEST(Context, DeadlineOnTheRootsClockEndsWithDeadlineExceededAndWakesWaiters) {
  testsupport::FakeClock clock;
  Context root = Context::Background(clock);
  auto c = WithTimeout(root, 20ms);
  auto child = WithCancel(c.ctx);
  EXPECT_EQ(&child.ctx.clock(), &clock) << "a child runs on its parent's clock";
  EXPECT_EQ(*c.ctx.Deadline(), clock.Now() + 20ms);
  std::atomic<bool> called{false};
  DoneRegistration on_done = c.ctx.OnDone([&] { called = true; });
  bool woken = false;
  std::thread waiter([&] { woken = c.ctx.WaitFor(1h); });
  clock.Advance(19ms);
  EXPECT_FALSE(c.ctx.Done());
  EXPECT_EQ(*c.ctx.Remaining(), 1ms);
  clock.Advance(1ms);
  // The deadline's timer ran on this thread, inside Advance.
  EXPECT_TRUE(called.load());
  waiter.join();
  EXPECT_TRUE(woken);
  ASSERT_TRUE(c.ctx.Err().has_value());
  EXPECT_TRUE(c.ctx.Err()->Is(DeadlineExceeded()));
  EXPECT_TRUE(child.ctx.Err()->Is(DeadlineExceeded()));
  EXPECT_EQ(*c.ctx.Remaining(), 0ns);
  // A child of an expired parent is born ended, with the parent's reason.
  auto late = WithCancel(c.ctx);
  EXPECT_TRUE(late.ctx.Err()->Is(DeadlineExceeded()));
}

TEST(Context, WaitUntilEndsAtItsTimeOnTheContextsClock) {
  testsupport::FakeClock clock;
  Context root = Context::Background(clock);
  const SteadyTime until = clock.Now() + 5s;
  bool ended = true;
  // Whether the wait begins before or after the Advance, 5 s of the clock
  // and not an hour of real time end it.
  std::thread waiter([&] { ended = root.WaitUntil(until); });
  clock.Advance(5s);
  waiter.join();
  EXPECT_FALSE(ended);
}

TEST(Context, RealDeadlineEndsTheContextWithoutAnyoneAsking) {
  auto c = WithTimeout(Context::Background(), 1ms);
  std::atomic<bool> called{false};
  DoneRegistration on_done = c.ctx.OnDone([&] { called = true; });
  c.ctx.Wait();
  EXPECT_TRUE(c.ctx.Err()->Is(DeadlineExceeded()));
  // The timer thread ends it; a waiter may have seen it first.
  EXPECT_TRUE(testsupport::Eventually([&] { return called.load(); }));
}

TEST(Context, WaitWakesOnCancel) {
  testsupport::FakeClock clock;  // never moves: only the cancel can end the wait
  auto c = WithCancel(Context::Background(clock));
  std::thread t([&] { c.cancel(); });
  EXPECT_TRUE(c.ctx.WaitFor(1h));
  t.join();
}

TEST(Context, OnDoneRunsOnceAndUnregisters) {
  std::atomic<int> runs{0};
  auto c = WithCancel(Context::Background());
  {
    DoneRegistration dropped = c.ctx.OnDone([&] { runs += 100; });
  }
  DoneRegistration kept = c.ctx.OnDone([&] { runs += 1; });
  c.cancel();
  c.cancel();
  EXPECT_EQ(runs.load(), 1);
  DoneRegistration late = c.ctx.OnDone([&] { runs += 10; });
  EXPECT_EQ(runs.load(), 11) << "an ended context runs the callback at once";
}

TEST(Context, CheckReportsTheReason) {
  auto c = WithCancel(Context::Background());
  EXPECT_TRUE(c.ctx.Check().has_value());
  c.cancel();
  EXPECT_TRUE(c.ctx.Check().error().Is(Canceled()));
}

}  // namespace
}  // namespace core
