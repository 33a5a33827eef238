// Figures of benchmarks that run their subjects in turns, so that a shared
// machine's load falls on all of them alike: the median of a subject's
// figures, and one subject's figures over another's, turn by turn.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace bench::turns {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Counters "<name>_min", "<name>_median" and "<name>_max" of a[i] / b[i].
inline void RatioCounters(benchmark::State& state, const std::string& name,
                          const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
  if (r.empty()) return;
  state.counters[name + "_min"] = *std::min_element(r.begin(), r.end());
  state.counters[name + "_median"] = Median(r);
  state.counters[name + "_max"] = *std::max_element(r.begin(), r.end());
}

}  // namespace bench::turns
