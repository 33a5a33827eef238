#include "runner/broker/backoff.h"

#include <algorithm>

namespace runner::broker {

std::chrono::nanoseconds RetryBackoff::Next() {
  failed_ = true;
  std::chrono::nanoseconds wait = current_;
  current_ = std::min(current_ * 2, max_);
  return wait;
}

void RetryBackoff::Reset() {
  current_ = initial_;
  failed_ = false;
  recovery_logged_ = false;
}

RetryBackoff PollBackoff() {
  return RetryBackoff(std::chrono::seconds(1), std::chrono::seconds(60));
}

}  // namespace runner::broker
