// The output the log benchmarks feed a step log: 8 MiB of build-log-like
// lines with enough variety that gzip works about as hard as on real
// output; larger outputs cycle through it. The same bytes in every
// benchmark and every run (a fixed seed), so figures of two benchmarks or
// two builds compare.
#pragma once

#include <cstddef>
#include <iterator>
#include <random>
#include <string>

namespace bench::build_log {

inline constexpr size_t kBlockSize = size_t{8} << 20;

inline const std::string& Block() {
  static const std::string block = [] {
    std::mt19937 rng(42);
    const char* words[] = {"Building", "CXX",     "object", "src/runner", "warning:", "unused",
                           "variable", "Linking", "test",   "PASSED",     "[ RUN  ]", "ms)"};
    std::string out;
    int n = 0;
    while (out.size() < kBlockSize) {
      out += "[" + std::to_string(n * 100 / 60000 % 100) + "%] ";
      const int count = 4 + static_cast<int>(rng() % 10);
      for (int i = 0; i < count; ++i) {
        out += words[rng() % std::size(words)];
        out += ' ';
        if (rng() % 3 == 0) {
          out += std::to_string(rng() % 100000) + "/file_" + std::to_string(rng() % 977) + ".cc ";
        }
      }
      out += "\n";
      ++n;
    }
    return out;
  }();
  return block;
}

}  // namespace bench::build_log
