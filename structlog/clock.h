// The library's time source: wall time for event time stamps, steady time
// and sleeps for the file-logger task. Tests pass a simulated one.
#pragma once

#include <chrono>

namespace structlog {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::chrono::steady_clock::time_point Steady() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};

// The real clock; never destroyed, so late threads may use it.
Clock& RealClock();

}  // namespace structlog
