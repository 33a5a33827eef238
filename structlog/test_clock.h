// A simulated Clock for the tests of this library: time moves only when
// the test advances it, and a Sleep lasts until it has.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "structlog/clock.h"

namespace structlog::testing {

class FakeClock final : public Clock {
 public:
  // Starts at 2024-03-07 14:03:09 UTC.
  FakeClock()
      : wall_(std::chrono::sys_days{std::chrono::March / 7 / 2024} + std::chrono::hours(14) +
              std::chrono::minutes(3) + std::chrono::seconds(9)) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return wall_ + offset_;
  }
  std::chrono::steady_clock::time_point Steady() override {
    std::lock_guard lock(mu_);
    return std::chrono::steady_clock::time_point{} + offset_;
  }
  void Sleep(std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    const auto wake = offset_ + d;
    ++sleeps_;
    ++sleeping_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return offset_ >= wake; });
    --sleeping_;
  }

  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    offset_ += d;
    cv_.notify_all();
  }
  // True while a sleep is going on: only an Advance can end it then.
  bool Sleeping() {
    std::lock_guard lock(mu_);
    return sleeping_ > 0;
  }
  // Waits until `n` sleeps have begun and one of them is still going on.
  bool WaitForSleeps(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return sleeps_ >= n && sleeping_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::chrono::system_clock::time_point wall_;
  std::chrono::nanoseconds offset_{0};
  int sleeps_ = 0;
  int sleeping_ = 0;
};

}  // namespace structlog::testing
