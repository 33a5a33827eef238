/*
 * Handles what follows a failed first attempt: the template in the header makes that attempt
 * itself and comes here only for an error not marked permanent. Each round of the loop checks the
 * budget, warns, sleeps and calls the operation again. The permanent mark is a detail object
 * attached when an error is wrapped and later found by its type.
 */
#include "runner/util/retry.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "core/duration.h"
#include "runner/logging/logger.h"

namespace runner::util {

namespace {

// Holds no data: the type itself is the mark, and only this file can name it.
struct PermanentDetail : core::ErrorDetail {};

// Rounds to the nearest whole second, halves away from zero.
std::chrono::nanoseconds RoundToSecond(std::chrono::nanoseconds d) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t n = d.count();
  int64_t r = n % kSecond;
  if (n < 0) {
    // The remainder takes the sign of n, so it is negated to share the half test: -1.5 s gives r =
    // 0.5 s and ends at -2 s.
    r = -r;
    return std::chrono::nanoseconds(r + r < kSecond ? n + r : n - (kSecond - r));
  }
  return std::chrono::nanoseconds(r + r < kSecond ? n - r : n + (kSecond - r));
}

}  // namespace

core::Error Permanent(const core::Error& err) {
  return core::Error::Wrapped(err.Message(), err, std::make_shared<PermanentDetail>());
}

std::chrono::nanoseconds Spread(std::chrono::nanoseconds nominal, double jitter,
                                core::Random& random) {
  if (jitter <= 0) return nominal;
  const double factor = 1 - jitter + 2 * jitter * random.Fraction();
  return std::chrono::nanoseconds(
      static_cast<int64_t>(static_cast<double>(nominal.count()) * factor));
}

namespace detail {

bool IsPermanent(const core::Error& err) { return err.As<PermanentDetail>() != nullptr; }

core::Status RetryAfterFailure(const core::Context& ctx, const RetryConfig& config,
                               std::string_view name, core::Clock& clock, core::Random& random,
                               core::SteadyTime start, core::Status failed, const Operation& op) {
  std::chrono::nanoseconds delay = config.initial_delay;
  int attempt = 0;
  core::Status result = std::move(failed);
  for (;;) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start);
    auto remaining = config.max_duration - elapsed;
    if (remaining <= std::chrono::nanoseconds(0)) return result;

    ++attempt;
    // The spread may lift a wait above max_delay (60 s at jitter 0.2 and fraction 0.75 is 66 s);
    // only the remaining budget caps it.
    const std::chrono::nanoseconds wait = std::min(Spread(delay, config.jitter, random), remaining);

    logging::Warn("Operation '" + std::string(name) + "' failed (attempt " +
                  std::to_string(attempt) + ", " + core::FormatDuration(RoundToSecond(elapsed)) +
                  " elapsed), retrying in " + core::FormatDuration(wait) + ": " +
                  result.error().Message());

    if (core::Status slept = clock.SleepFor(ctx, wait); !slept) return slept;
    // Doubles the nominal delay, not the spread wait, so jitter does not build up.
    delay = std::min(delay * 2, config.max_delay);

    result = op();
    if (result || IsPermanent(result.error())) return result;
  }
}

}  // namespace detail

}  // namespace runner::util
