// The poll back-off: the wait after each failed poll, 1 s doubling to 60 s,
// each spread by plus or minus a fifth like every other retry of the
// runner, and whether the connection-restored line is still due for this
// run of failures. Used by the polling loop's task only.
//
// The spread is what keeps a fleet apart: runners that lost the service at
// the same moment (an outage, a deploy, a partition) would otherwise retry
// in lockstep and all arrive together when it comes back.
#pragma once

#include <chrono>

#include "core/random.h"

namespace runner::broker {

class RetryBackoff {
 public:
  // Nominal waits from `initial` doubling to `max`; each wait taken is its
  // nominal wait spread by `jitter` (util::Spread) with `random`, which
  // must outlive the back-off.
  RetryBackoff(std::chrono::nanoseconds initial, std::chrono::nanoseconds max, double jitter,
               core::Random& random)
      : initial_(initial), current_(initial), max_(max), jitter_(jitter), random_(&random) {}

  // Marks a failed poll and returns the wait before the next one. The
  // doubling runs on the nominal wait, not on the wait taken.
  std::chrono::nanoseconds Next();
  // After a successful poll: back to the first wait, flags cleared.
  void Reset();
  bool ShouldLogRecovery() const { return failed_ && !recovery_logged_; }
  void MarkRecoveryLogged() { recovery_logged_ = true; }

 private:
  std::chrono::nanoseconds initial_;
  std::chrono::nanoseconds current_;
  std::chrono::nanoseconds max_;
  double jitter_;
  core::Random* random_;
  bool failed_ = false;
  bool recovery_logged_ = false;
};

// 1 s first, 60 s at most, spread as the retried job reports are.
RetryBackoff PollBackoff(core::Random& random);

}  // namespace runner::broker
