// A fleet after an outage, simulated on one fake clock: 10,000 runners, each
// polling through a poll back-off of its own (the runner's own object), lose
// the service at the same moment, for 5 minutes. Every poll made during the
// outage fails at once (the connection is refused); the first poll after it
// reaches the service, which holds it 50 s without work, and the runner
// polls again as soon as it is answered. The figure is how the polls that
// arrive during the first 5 minutes after the recovery bunch up: the most of
// them in any 1 s window, against the steady rate of 10,000 polls held 50 s
// each (200 per second).
//
// BM_FleetAfterOutage/spread:0 is the back-off without spread (every runner
// waits exactly 1, 2, 4, ... 60 s, so they all come back in the same
// instant); /spread:1 the runner's, each wait spread by plus or minus a
// fifth. Each iteration is one fleet, with its own seed. Counters: the peak
// (most polls in a 1 s window; the largest over the iterations and their
// median), the steady rate, and the peak over the steady rate (goal: at most
// 3). The benchmark's time is only the simulation's own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "bench/turns/turns.h"
#include "core/clock.h"
#include "core/random.h"
#include "runner/broker/backoff.h"
#include "testsupport/fake_clock.h"

namespace {

using namespace std::chrono_literals;
using runner::broker::RetryBackoff;

constexpr int kRunners = 10'000;
constexpr std::chrono::nanoseconds kOutage = 5min;
// How long the service holds a poll that has no work for it.
constexpr std::chrono::nanoseconds kHold = 50s;
// What is watched after the recovery, and the window polls are counted in.
constexpr std::chrono::nanoseconds kWatched = 5min;
constexpr std::chrono::nanoseconds kWindow = 1s;

constexpr double kSteadyPerSecond = kRunners / std::chrono::duration<double>(kHold).count();

// The times at which polls reach the service during the watched minutes
// after the recovery, in order.
std::vector<core::SteadyTime> ArrivalsAfterOutage(bool spread, uint64_t seed) {
  testsupport::FakeClock clock;
  core::PseudoRandom random(seed);
  const core::SteadyTime down = clock.Now();
  const core::SteadyTime up = down + kOutage;
  const core::SteadyTime end = up + kWatched;

  struct Runner {
    RetryBackoff backoff;
    core::Timer next_poll;
  };
  std::vector<Runner> runners;
  runners.reserve(kRunners);  // the timers below hold their runner's address
  for (int i = 0; i < kRunners; ++i) {
    runners.push_back(
        {spread ? runner::broker::PollBackoff(random) : RetryBackoff(1s, 60s, /*jitter=*/0, random),
         {}});
  }

  std::vector<core::SteadyTime> arrivals;
  std::function<void(Runner&)> poll = [&](Runner& r) {
    const core::SteadyTime now = clock.Now();
    if (now >= end) return;
    std::chrono::nanoseconds until_next;
    if (now < up) {
      until_next = r.backoff.Next();
    } else {
      arrivals.push_back(now);
      r.backoff.Reset();
      until_next = kHold;
    }
    r.next_poll = clock.Schedule(now + until_next, [&poll, &r] { poll(r); });
  };
  // The outage begins: every runner's held poll fails at once.
  for (Runner& r : runners) {
    r.next_poll = clock.Schedule(down + r.backoff.Next(), [&poll, &r] { poll(r); });
  }
  clock.Advance(kOutage + kWatched);
  return arrivals;
}

// The most arrivals within any one window (a window that holds the most
// begins at an arrival).
int Peak(const std::vector<core::SteadyTime>& arrivals) {
  int peak = 0;
  size_t last = 0;
  for (size_t first = 0; first < arrivals.size(); ++first) {
    while (last < arrivals.size() && arrivals[last] < arrivals[first] + kWindow) ++last;
    peak = std::max(peak, static_cast<int>(last - first));
  }
  return peak;
}

void BM_FleetAfterOutage(benchmark::State& state) {
  const bool spread = state.range(0) != 0;
  std::vector<double> peaks;
  uint64_t seed = 1;
  for (auto _ : state) {
    const std::vector<core::SteadyTime> arrivals = ArrivalsAfterOutage(spread, seed++);
    peaks.push_back(Peak(arrivals));
  }
  const double most = *std::max_element(peaks.begin(), peaks.end());
  state.counters["runners"] = kRunners;
  state.counters["steady_polls_per_s"] = kSteadyPerSecond;
  state.counters["peak_polls_in_1s"] = most;
  state.counters["peak_polls_in_1s_median"] = bench::turns::Median(peaks);
  state.counters["peak_over_steady"] = most / kSteadyPerSecond;
  state.counters["peak_over_steady_median"] = bench::turns::Median(peaks) / kSteadyPerSecond;
}
BENCHMARK(BM_FleetAfterOutage)
    ->ArgName("spread")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
