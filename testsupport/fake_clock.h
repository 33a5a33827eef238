// A simulated clock: time moves only when the test moves it.
//
// Advance moves it on, running on the test's thread every timer that falls
// due on the way (context deadlines among them) and ending every wait that
// has reached its time, in time order. Sleeps (Clock::SleepFor: back-off,
// periodic checks) pass at once by default and move the clock on by their
// length, so a retried operation runs through its back-off without
// sleeping; Sleeps() then lists them. With set_hold_sleeps(true) a sleep
// lasts until the clock is moved past its end, so that a test can act
// (cancel, inspect) while it is in progress.
//
// A timer scheduled for a time that has already come runs at the next
// Advance. The clock must outlive every context made on it and every object
// it was given to.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/random.h"

namespace testsupport {

class FakeClock final : public core::Clock {
 public:
  // Wall time starts at 2024-03-07 14:03:09 UTC, or at `wall_start`.
  FakeClock();
  explicit FakeClock(core::WallTime wall_start);

  core::SteadyTime Now() override;
  core::WallTime WallNow() override;
  using core::Clock::WaitUntil;
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 core::SteadyTime until, const std::function<bool()>& done) override;
  core::Timer Schedule(core::SteadyTime when, std::function<void()> fire) override;

  void Advance(std::chrono::nanoseconds d);
  // Moves the clock to the end of the latest sleep in progress, so that
  // every sleep in progress ends.
  void FinishSleeps();
  // The lengths of the sleeps asked for, in order.
  std::vector<std::chrono::nanoseconds> Sleeps() const;
  void set_hold_sleeps(bool hold);
  // True while a held sleep is in progress: only moving the clock ends it.
  bool Sleeping() const;
  // Waits, in real time and for at most `timeout`, until `n` sleeps have
  // begun and one of them is still in progress.
  bool WaitForSleeps(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits, in real time and for at most `timeout`, until `n` timers have
  // been scheduled (a context's deadline is one), so that moving the clock
  // past it now ends it.
  bool WaitForScheduled(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 protected:
  core::Status DoSleepFor(const core::Context& ctx, std::chrono::nanoseconds d) override;

 private:
  core::TimerQueue timers_;
  mutable std::mutex mu_;
  std::condition_variable sleeps_changed_;
  core::SteadyTime now_;
  const core::WallTime wall_start_;
  const core::SteadyTime steady_start_;
  bool hold_sleeps_ = false;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::multiset<core::SteadyTime> sleeping_until_;
  size_t scheduled_ = 0;
};

// A Random that returns one number, 0.5 unless set (jitter then has no
// effect), or the numbers it was given (at least one) in turn and then the
// last of them.
class FixedRandom final : public core::Random {
 public:
  explicit FixedRandom(double fraction = 0.5) : fractions_{fraction} {}
  explicit FixedRandom(std::vector<double> fractions) : fractions_(std::move(fractions)) {}
  double Fraction() override {
    std::lock_guard lock(mu_);
    const double f = fractions_[next_];
    if (next_ + 1 < fractions_.size()) ++next_;
    return f;
  }

 private:
  std::mutex mu_;
  std::vector<double> fractions_;
  size_t next_ = 0;
};

}  // namespace testsupport
