// A simulated Clock for the retry routine and whatever waits through it.
//
// By default every wait passes at once and moves the clock on by its length,
// so a retried operation runs through its back-off without sleeping; Waits()
// then lists the waits asked for. With set_hold_waits(true) the
// notifications stay unfired until FireAll, so that a test can act (cancel,
// inspect) while a wait is in progress.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace testsupport {

class FakeClock final : public core::Clock {
 public:
  std::shared_ptr<core::Notification> After(std::chrono::nanoseconds d) override;
  core::Time Now() override;
  double RandomFraction() override;

  void Advance(std::chrono::nanoseconds d);
  // Fires every pending notification at the current time.
  void FireAll();
  std::vector<std::chrono::nanoseconds> Waits() const;
  // The value RandomFraction returns (0.5 unless set: no jitter effect).
  void set_random_fraction(double r);
  void set_hold_waits(bool hold);

 private:
  mutable std::mutex mu_;
  core::Time now_{};
  double random_fraction_ = 0.5;
  bool hold_waits_ = false;
  std::vector<std::chrono::nanoseconds> waits_;
  std::vector<std::shared_ptr<core::Notification>> pending_;
};

}  // namespace testsupport
