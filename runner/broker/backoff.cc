/*
 * Next steps the nominal wait and sets the failure flag, Reset undoes both, and only the value
 * handed out carries the spread.
 */
#include "runner/broker/backoff.h"

#include <algorithm>

#include "runner/util/retry.h"

namespace runner::broker {

std::chrono::nanoseconds RetryBackoff::Next() {
  failed_ = true;
  const std::chrono::nanoseconds nominal = current_;
  // At 32 s the double is 64 s, which the cap turns into 60 s.
  current_ = std::min(current_ * 2, max_);
  return util::Spread(nominal, jitter_, *random_);
}

void RetryBackoff::Reset() {
  current_ = initial_;
  failed_ = false;
  recovery_logged_ = false;
}

RetryBackoff PollBackoff(core::Random& random) {
  return RetryBackoff(std::chrono::seconds(1), std::chrono::seconds(60),
                      util::kDefaultRetryConfig.jitter, random);
}

}  // namespace runner::broker
