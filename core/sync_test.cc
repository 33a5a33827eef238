/*
 * Checks the worker's promises by what its pieces leave behind: their order, the thread they ran
 * on, a count of runs and the life of what they captured. Latches hold a piece running while the
 * test looks at the worker. A scoped failure of thread starts shows what Run does when no thread
 * can be had.
 */
#include "core/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace core {
namespace {

TEST(Worker, RunsEachPieceInTurnOnOneThreadOfItsOwn) {
  Worker worker;
  EXPECT_FALSE(worker.Busy());
  std::vector<std::thread::id> ran_on;
  std::vector<int> order;
  // The pieces fill plain vectors without a lock: Run waits for the piece before, and WaitIdle
  // comes before the checks read.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(worker.Run([&, i] {
      ran_on.push_back(std::this_thread::get_id());
      order.push_back(i);
    }));
  }
  worker.WaitIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  ASSERT_EQ(ran_on.size(), 3U);
  EXPECT_NE(ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(ran_on[1], ran_on[0]);
  EXPECT_EQ(ran_on[2], ran_on[0]);
}

TEST(Worker, IsIdleOnlyOnceThePieceAndWhatItHeldAreGone) {
  Worker worker;
  std::latch release(1);
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  // The move leaves the piece as sole owner, so the weak pointer expires just when the function is
  // destroyed.
  ASSERT_TRUE(worker.Run([held = std::move(held), &release] { release.wait(); }));
  EXPECT_TRUE(worker.Busy());
  EXPECT_FALSE(watch.expired());
  release.count_down();
  worker.WaitIdle();
  EXPECT_FALSE(worker.Busy());
  EXPECT_TRUE(watch.expired());
}

TEST(Worker, AFailedStartDropsThePieceUnrunAndTheNextRunStartsTheThread) {
  Worker worker;
  std::atomic<int> runs{0};
  {
    FailThreadStartsForTest no_threads;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    auto started = worker.Run([&, held = std::move(held)] { ++runs; });
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().Message(),
              "failed to start thread: Resource temporarily unavailable");
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(worker.Busy());
    worker.WaitIdle();
  }
  ASSERT_TRUE(worker.Run([&] { ++runs; }));
  // Kept: the second piece needs no thread of its own.
  FailThreadStartsForTest no_threads;
  ASSERT_TRUE(worker.Run([&] { ++runs; }));
  worker.WaitIdle();
  // Two, not three: the refused piece never ran.
  EXPECT_EQ(runs.load(), 2);
}

TEST(Worker, StopAndTheEndRunThePieceHandedOverFirst) {
  std::atomic<int> runs{0};
  {
    Worker worker;
    std::latch release(1);
    ASSERT_TRUE(worker.Run([&] {
      release.wait();
      ++runs;
    }));
    // Opened from another thread, since Stop blocks this one until the piece returns.
    std::thread let_go([&] { release.count_down(); });
    worker.Stop();
    EXPECT_EQ(runs.load(), 1);
    let_go.join();
    // Stopped, it starts again.
    ASSERT_TRUE(worker.Run([&] { ++runs; }));
  }
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace core
