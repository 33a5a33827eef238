// Retrying an operation with exponentially growing, jittered waits until it
// succeeds, a total time budget is spent, or the caller's context ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/random.h"

namespace runner::util {

struct RetryConfig {
  // The budget, measured from the first attempt.
  std::chrono::nanoseconds max_duration{0};
  // The first wait.
  std::chrono::nanoseconds initial_delay{0};
  // The largest nominal wait.
  std::chrono::nanoseconds max_delay{0};
  // Each wait is spread over plus or minus this share of the nominal wait;
  // 0 or less: no spread.
  double jitter = 0;
};

using namespace std::chrono_literals;

// The job-scoped calls of the job-service client.
inline constexpr RetryConfig kDefaultRetryConfig{10min, 1s, 60s, 0.2};
// Each step log writer's chunk uploads.
inline constexpr RetryConfig kDefaultUploadRetryConfig{120s, 1s, 30s, 0.2};
// The one-off uploads of an error text as a step's log.
inline constexpr RetryConfig kShortRetryConfig{10s, 500ms, 5s, 0.1};

using Operation = std::function<core::Status()>;

// `err` marked as one no retry can mend (the same request would be refused
// the same way): RetryWithExponentialBackoff returns it at once. The text
// and the causes stay as they are.
core::Error Permanent(const core::Error& err);

// The wait taken for a nominal wait: spread over plus or minus `jitter` (a
// share of it) with r from `random`, nominal × (1 − jitter + 2 × jitter × r)
// cut to whole nanoseconds; the nominal wait itself when jitter is 0 or less.
std::chrono::nanoseconds Spread(std::chrono::nanoseconds nominal, double jitter,
                                core::Random& random);

namespace detail {
// Whether `err` is Permanent.
bool IsPermanent(const core::Error& err);
// The retries after a first attempt, begun at `start`, that failed with
// `failed` (not a Permanent error).
core::Status RetryAfterFailure(const core::Context& ctx, const RetryConfig& config,
                               std::string_view name, core::Clock& clock, core::Random& random,
                               core::SteadyTime start, core::Status failed, const Operation& op);
}  // namespace detail

// Runs `op` until it succeeds; between failures sleeps (on `clock`) the
// nominal delay, doubled after each wait up to max_delay, spread by the
// jitter (drawn from `random`), the last wait cut to what is left of the
// budget, which `clock` measures. Logs a warning
// naming `name` before each wait. Returns the last error of `op` once the
// budget is spent or at once when it is Permanent, or the context's error
// when it ends during a wait. The first attempt is made even when the
// context has already ended.
//
// `name` is a text, or what makes one (called only when a warning is
// written). An attempt that succeeds costs no object of the retry's own:
// the retries, and the name, wait for a failure.
template <class Name, class Op>
requires std::is_invocable_r_v<core::Status, Op&> core::Status RetryWithExponentialBackoff(
    const core::Context& ctx, const RetryConfig& config, const Name& name, core::Clock& clock,
    core::Random& random, Op&& op) {
  const core::SteadyTime start = clock.Now();
  core::Status result = op();
  if (result || detail::IsPermanent(result.error())) return result;
  const Operation again = std::ref(op);
  if constexpr (std::is_invocable_v<const Name&>) {
    return detail::RetryAfterFailure(ctx, config, std::string(name()), clock, random, start,
                                     std::move(result), again);
  } else {
    return detail::RetryAfterFailure(ctx, config, std::string_view(name), clock, random, start,
                                     std::move(result), again);
  }
}

}  // namespace runner::util
