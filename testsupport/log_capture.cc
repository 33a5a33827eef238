/*
 * Puts a recording sink in place of the process logger's sinks for the lifetime of one object and
 * then restores the saved sinks and level, so nested captures must end in reverse order.
 */
#include "testsupport/log_capture.h"

namespace testsupport {

class LogCapture::Recorder : public runner::logging::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(runner::logging::Level level)
    : recorder_(std::make_shared<Recorder>()),
      saved_sinks_(runner::logging::Process().Sinks()),
      saved_level_(runner::logging::Process().level()) {
  // The initializers above have already saved the old sinks and level, which must happen before
  // they are replaced here.
  runner::logging::Process().SetSinks({recorder_});
  runner::logging::Process().SetLevel(level);
}

LogCapture::~LogCapture() {
  runner::logging::Process().SetSinks(saved_sinks_);
  runner::logging::Process().SetLevel(saved_level_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(recorder_->mu);
  return recorder_->lines;
}

std::string LogCapture::Text() const {
  std::string all;
  for (const std::string& l : Lines()) all += l;
  return all;
}

int LogCapture::Count(const std::string& needle) const {
  int n = 0;
  // A line with several matches counts once.
  for (const std::string& l : Lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace testsupport
