// The poll back-off: the wait after each failed poll, 1 s doubling to 60 s,
// and whether the connection-restored line is still due for this run of
// failures. Used by the polling loop's task only.
#pragma once

#include <chrono>

namespace runner::broker {

class RetryBackoff {
 public:
  RetryBackoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max)
      : initial_(initial), current_(initial), max_(max) {}

  // Marks a failed poll and returns the wait before the next one.
  std::chrono::nanoseconds Next();
  // After a successful poll: back to the first wait, flags cleared.
  void Reset();
  bool ShouldLogRecovery() const { return failed_ && !recovery_logged_; }
  void MarkRecoveryLogged() { recovery_logged_ = true; }

 private:
  std::chrono::nanoseconds initial_;
  std::chrono::nanoseconds current_;
  std::chrono::nanoseconds max_;
  bool failed_ = false;
  bool recovery_logged_ = false;
};

// 1 s first, 60 s at most.
RetryBackoff PollBackoff();

}  // namespace runner::broker
