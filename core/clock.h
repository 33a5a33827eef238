// The time source of the retry routine: real time in production, a
// simulated clock in tests, so that no test sleeps through back-off waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace core {

using Time = std::chrono::steady_clock::time_point;

// A one-shot notification carrying the time it fired at. It fires on its
// own once its deadline (if any) has passed, or when Fire is called.
class Notification {
 public:
  Notification() = default;
  explicit Notification(Time deadline) : deadline_(deadline) {}

  void Fire(Time at);
  bool Fired() const;
  // Waits until the notification fires or `ctx` ends: the firing time, or
  // nullopt when the context has ended (also when both have happened).
  std::optional<Time> Wait(const Context& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Time> deadline_;
  std::optional<Time> fired_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // A notification that fires when `d` has passed.
  virtual std::shared_ptr<Notification> After(std::chrono::nanoseconds d) = 0;
  virtual Time Now() = 0;
  // A number in [0, 1).
  virtual double RandomFraction() = 0;
};

// The process-wide real clock: steady time, a new timer per After, and one
// random source shared by every caller (safe for concurrent use).
Clock& RealClock();

}  // namespace core
