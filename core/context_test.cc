#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(Context, DeadlineIsTheEarlierOfOwnAndParent) {
  auto parent = WithTimeout(Context::Background(), 1h);
  auto shorter = WithTimeout(parent.ctx, 1min);
  auto longer = WithTimeout(parent.ctx, 2h);
  EXPECT_LT(*shorter.ctx.Deadline(), *parent.ctx.Deadline());
  EXPECT_EQ(*longer.ctx.Deadline(), *parent.ctx.Deadline());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndWakesWaiters) {
  auto c = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(c.ctx.WaitFor(1h));
  ASSERT_TRUE(c.ctx.Err().has_value());
  EXPECT_TRUE(c.ctx.Err()->Is(DeadlineExceeded()));
  // A child of an expired parent is born ended, with the parent's reason.
  auto child = WithCancel(c.ctx);
  EXPECT_TRUE(child.ctx.Err()->Is(DeadlineExceeded()));
}

TEST(Context, WaitWakesPromptlyOnCancel) {
  auto c = WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ctx.WaitFor(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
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
