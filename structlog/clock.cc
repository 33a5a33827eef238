/*
 * Forwards the interface's time calls to the standard clocks and its sleeps to the calling thread,
 * through one stateless object that is built on first use.
 */
#include "structlog/clock.h"

#include <thread>

namespace structlog {
namespace {

class Real final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::now();
  }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& RealClock() {
  static auto* clock = new Real();  // never destroyed, see the header
  return *clock;
}

}  // namespace structlog
