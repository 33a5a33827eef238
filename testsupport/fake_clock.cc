#include "testsupport/fake_clock.h"

namespace testsupport {

std::shared_ptr<core::Notification> FakeClock::After(std::chrono::nanoseconds d) {
  auto n = std::make_shared<core::Notification>();
  std::lock_guard lock(mu_);
  waits_.push_back(d);
  if (hold_waits_) {
    pending_.push_back(n);
  } else {
    now_ += d;
    n->Fire(now_);
  }
  return n;
}

core::Time FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

double FakeClock::RandomFraction() {
  std::lock_guard lock(mu_);
  return random_fraction_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

void FakeClock::FireAll() {
  std::vector<std::shared_ptr<core::Notification>> pending;
  core::Time at;
  {
    std::lock_guard lock(mu_);
    pending.swap(pending_);
    at = now_;
  }
  for (auto& n : pending) n->Fire(at);
}

std::vector<std::chrono::nanoseconds> FakeClock::Waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}

void FakeClock::set_random_fraction(double r) {
  std::lock_guard lock(mu_);
  random_fraction_ = r;
}

void FakeClock::set_hold_waits(bool hold) {
  std::lock_guard lock(mu_);
  hold_waits_ = hold;
}

}  // namespace testsupport
