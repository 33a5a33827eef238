// Waiting in a test for what another thread or process does.
//
//   ASSERT_TRUE(testsupport::Eventually([&] { return engine.Containers().empty(); }));
//
// The timeout only bounds a test whose awaited event never comes; it is
// never what a test measures. Time itself is simulated (fake_clock.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace testsupport {

inline constexpr std::chrono::seconds kEventuallyTimeout{30};

// True as soon as `predicate` holds, false when `timeout` passes first. The
// predicate is asked at once, then at growing intervals of up to 20 ms.
bool Eventually(const std::function<bool()>& predicate,
                std::chrono::nanoseconds timeout = kEventuallyTimeout);

// A double's own wait: on `cv`, whose mutex `lock` holds, until `done()`
// holds (asked with the lock held) or `timeout` passes on the real clock,
// what another thread or process does being the thing waited for. Returns
// done().
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             std::chrono::nanoseconds timeout, const std::function<bool()>& done);

}  // namespace testsupport
