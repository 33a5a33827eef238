/*
 * Polls a condition with growing pauses, or waits on a condition variable, against the real clock,
 * so simulated time cannot stall either wait.
 */
#include "testsupport/eventually.h"

#include <algorithm>
#include <thread>

#include "core/clock.h"

namespace testsupport {

bool Eventually(const std::function<bool()>& predicate, std::chrono::nanoseconds timeout) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::chrono::nanoseconds pause = 1ms;
  while (!predicate()) {
    // Tested only after the predicate has failed, so even a zero timeout asks once, and the last
    // sleep is followed by one more ask.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::nanoseconds>(pause * 2, 20ms);
  }
  return true;
}

bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             std::chrono::nanoseconds timeout, const std::function<bool()>& done) {
  core::Clock& real = core::RealClock();
  return real.WaitUntil(cv, lock, real.Now() + timeout, done);
}

}  // namespace testsupport
