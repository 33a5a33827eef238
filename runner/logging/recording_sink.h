// A sink that keeps every line it is given, for the logging tests.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runner/logging/logger.h"

namespace runner::logging {

class RecordingSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace runner::logging
