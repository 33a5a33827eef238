#include "core/clock.h"

#include <cstdint>
#include <random>

namespace core {

void Notification::Fire(Time at) {
  std::lock_guard lock(mu_);
  if (!fired_) fired_ = at;
  cv_.notify_all();
}

bool Notification::Fired() const {
  std::lock_guard lock(mu_);
  return fired_.has_value();
}

std::optional<Time> Notification::Wait(const Context& ctx) {
  // The context's end is noted through the callback only: asking the
  // context while holding mu_ could deadlock with a callback that waits for
  // mu_ on the thread ending the context.
  bool ended = false;
  auto wake = ctx.OnDone([this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  for (;;) {
    // An ended context wins over a notification that has fired too.
    if (ended) return std::nullopt;
    if (fired_) return fired_;
    if (deadline_) {
      auto now = std::chrono::steady_clock::now();
      if (now >= *deadline_) {
        fired_ = now;
        return fired_;
      }
      cv_.wait_until(lock, *deadline_);
    } else {
      cv_.wait(lock);
    }
  }
}

namespace {

class RealClockImpl final : public Clock {
 public:
  std::shared_ptr<Notification> After(std::chrono::nanoseconds d) override {
    return std::make_shared<Notification>(std::chrono::steady_clock::now() + d);
  }
  Time Now() override { return std::chrono::steady_clock::now(); }
  double RandomFraction() override {
    uint64_t bits;
    {
      std::lock_guard lock(mu_);
      bits = engine_();
    }
    // 53 random bits: every value exactly representable, 1.0 never reached.
    return static_cast<double>(bits & ((uint64_t{1} << 53) - 1)) /
           static_cast<double>(uint64_t{1} << 53);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace

Clock& RealClock() {
  static RealClockImpl* clock = new RealClockImpl();  // never destroyed: used until exit
  return *clock;
}

}  // namespace core
