// Time, for everything that waits, times out or stamps a record.
//
// A Clock gives steady time (what deadlines, back-off, tickers and
// time-outs run on), wall time (what records carry), waits on a condition
// variable bounded by a time of the clock's, and timers. Each object takes
// one Clock& when it is made: RealClock() in production,
// testsupport::FakeClock in tests, whose time moves only when the test moves
// it, so no test sleeps through a wait. Contexts carry the clock of their
// root (see context.h), so a deadline runs on the same time as the waits
// under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/mutex.h"

namespace core {

class Context;

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class TimerQueue;

// A scheduled callback. Destroying or cancelling it before it runs means it
// never runs; once Cancel has returned, the callback is not running either
// (Cancel waits for a run in progress on another thread; called from the
// callback itself it returns at once).
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& o) noexcept : queue_(std::move(o.queue_)), id_(std::exchange(o.id_, 0)) {}
  Timer& operator=(Timer&& o) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { Cancel(); }

  void Cancel();

 private:
  friend class TimerQueue;
  struct State;
  Timer(std::weak_ptr<State> queue, uint64_t id) : queue_(std::move(queue)), id_(id) {}
  std::weak_ptr<State> queue_;
  uint64_t id_ = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime Now() = 0;
  virtual WallTime WallNow() = 0;

  // Waits on `cv`, whose mutex `lock` holds, until `done()` holds or this
  // clock has reached `until`, like condition_variable::wait_until with a
  // predicate (`done` runs with the lock held). Returns done().
  virtual bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         SteadyTime until, const std::function<bool()>& done) = 0;
  // The same on `cv`, with `mu` held.
  bool WaitUntil(CondVar& cv, Mutex& mu, SteadyTime until, const std::function<bool()>& done)
      REQUIRES(mu) {
    return cv.WithNative(mu,
                         [&](std::condition_variable& native, std::unique_lock<std::mutex>& lock) {
                           return WaitUntil(native, lock, until, done);
                         });
  }

  // Runs `fire` once, on a thread of the clock's, when the clock reaches
  // `when` (soon, when that time has already come). `fire` must be brief and
  // must not wait for anything that waits for the clock.
  [[nodiscard]] virtual Timer Schedule(SteadyTime when, std::function<void()> fire) = 0;

  // Waits until `d` has passed on this clock or `ctx` has ended: Ok, or the
  // context's error (an ended context wins when both have happened). A
  // context with a deadline must run on this clock, so that the sleep and
  // the deadline are measured on one time; one whose deadline runs on
  // another clock is refused at once, with an error. (A context without a
  // deadline ends only when it is cancelled, whatever its clock.) The check
  // is made here, whatever sleep a clock has of its own (DoSleepFor).
  Status SleepFor(const Context& ctx, std::chrono::nanoseconds d);
  // The same up to a time of this clock's.
  Status SleepUntil(const Context& ctx, SteadyTime until);

 protected:
  // The sleep itself, on a context SleepFor has let through: by default a
  // wait on this clock (WaitUntil) until `d` from now or the context's end;
  // a clock whose sleeps work otherwise (a fake one) overrides it.
  virtual Status DoSleepFor(const Context& ctx, std::chrono::nanoseconds d);

 private:
  // Ok when a sleep on this clock may wait on `ctx` (see SleepFor).
  Status CheckSleepContext(const Context& ctx);
  // Waits until `until` or the end of `ctx`, a context already checked.
  Status WaitForEnd(const Context& ctx, SteadyTime until);
};

// The process-wide clock on the system's time. Its timers run on one thread
// of its own, started by StartRealClock or else by the first timer.
Clock& RealClock();

// Starts the real clock's timer thread unless it runs already, so that a
// process that cannot start a thread learns it at start-up, as an error,
// rather than at its first deadline. (Should the thread not start later
// either, a deadline still ends every wait on its context and every check of
// it; only callbacks registered with OnDone then wait for the next check.)
Status StartRealClock();

// The timers of one clock, in time order: the real clock's thread and the
// fake clock's Advance both run them from here.
class TimerQueue {
 public:
  TimerQueue();

  Timer Add(SteadyTime when, std::function<void()> fire);
  // The time of the earliest pending timer.
  std::optional<SteadyTime> Next() const;
  // Runs, one after the other on this thread, every timer due at `now`.
  void RunDue(SteadyTime now);
  // Runs every timer when it is due on the system's steady time; never
  // returns (the real clock's thread).
  [[noreturn]] void ServeForever();

 private:
  std::shared_ptr<Timer::State> state_;
};

}  // namespace core
