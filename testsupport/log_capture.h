// Records the lines of the process logger while a test runs, then restores
// its sinks and level.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runner/logging/logger.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(runner::logging::Level level = runner::logging::Level::kTrace);
  ~LogCapture();

  std::vector<std::string> Lines() const;
  std::string Text() const;
  // How many lines contain `needle`.
  int Count(const std::string& needle) const;

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::vector<std::shared_ptr<runner::logging::Sink>> saved_sinks_;
  runner::logging::Level saved_level_;
};

}  // namespace testsupport
