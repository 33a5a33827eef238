#include "testsupport/fake_clock.h"

#include <algorithm>

#include "core/context.h"

namespace testsupport {

FakeClock::FakeClock()
    : FakeClock(std::chrono::sys_days{std::chrono::March / 7 / 2024} + std::chrono::hours(14) +
                std::chrono::minutes(3) + std::chrono::seconds(9)) {}

FakeClock::FakeClock(core::WallTime wall_start)
    : now_(core::SteadyTime{} + std::chrono::hours(1)),
      wall_start_(wall_start),
      steady_start_(now_) {}

core::SteadyTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

core::WallTime FakeClock::WallNow() {
  std::lock_guard lock(mu_);
  return wall_start_ + std::chrono::duration_cast<core::WallTime::duration>(now_ - steady_start_);
}

bool FakeClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          core::SteadyTime until, const std::function<bool()>& done) {
  while (!done()) {
    bool due = false;
    std::mutex* m = lock.mutex();
    core::Timer timer;
    {
      // Checked and set under the clock's lock, so that an Advance either
      // comes first and is seen, or comes after and runs the timer.
      std::lock_guard clock_lock(mu_);
      if (now_ >= until) return false;
      timer = timers_.Add(until, [&due, &cv, m] {
        std::lock_guard g(*m);
        due = true;
        cv.notify_all();
      });
    }
    cv.wait(lock, [&] { return due || done(); });
    // The timer's callback takes the caller's mutex: cancel it without.
    lock.unlock();
    timer.Cancel();
    lock.lock();
  }
  return true;
}

core::Timer FakeClock::Schedule(core::SteadyTime when, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  ++scheduled_;
  sleeps_changed_.notify_all();
  return timers_.Add(when, std::move(fire));
}

core::Status FakeClock::DoSleepFor(const core::Context& ctx, std::chrono::nanoseconds d) {
  bool hold;
  core::SteadyTime until;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    hold = hold_sleeps_;
    until = now_ + d;
    if (hold) sleeping_until_.insert(until);
    sleeps_changed_.notify_all();
  }
  if (!hold) {
    if (!ctx.Done()) Advance(d);
    return ctx.Check();
  }
  // Up to the end counted above: an Advance may come before the wait
  // begins, and must still end it.
  core::Status slept = SleepUntil(ctx, until);
  {
    std::lock_guard lock(mu_);
    sleeping_until_.erase(sleeping_until_.find(until));
    sleeps_changed_.notify_all();
  }
  return slept;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  core::SteadyTime target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  for (;;) {
    core::SteadyTime at;
    {
      // The next timer and the time move together under the lock that
      // WaitUntil and Schedule hold while they add one.
      std::lock_guard lock(mu_);
      std::optional<core::SteadyTime> next = timers_.Next();
      if (!next || *next > target) {
        now_ = std::max(now_, target);
        return;
      }
      now_ = std::max(now_, *next);
      at = now_;
    }
    timers_.RunDue(at);
  }
}

void FakeClock::FinishSleeps() {
  std::chrono::nanoseconds d{0};
  {
    std::lock_guard lock(mu_);
    if (sleeping_until_.empty()) return;
    d = *sleeping_until_.rbegin() - now_;
  }
  Advance(std::max(d, std::chrono::nanoseconds(0)));
}

std::vector<std::chrono::nanoseconds> FakeClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::set_hold_sleeps(bool hold) {
  std::lock_guard lock(mu_);
  hold_sleeps_ = hold;
}

bool FakeClock::WaitForScheduled(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  core::Clock& real = core::RealClock();
  return real.WaitUntil(sleeps_changed_, lock, real.Now() + timeout,
                        [&] { return scheduled_ >= n; });
}

bool FakeClock::Sleeping() const {
  std::lock_guard lock(mu_);
  return !sleeping_until_.empty();
}

bool FakeClock::WaitForSleeps(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  core::Clock& real = core::RealClock();
  return real.WaitUntil(sleeps_changed_, lock, real.Now() + timeout,
                        [&] { return sleeps_.size() >= n && !sleeping_until_.empty(); });
}

}  // namespace testsupport
