// Copies step output into the runner's own log, one debug line per output
// line: "[<prefix>] <line>".
#pragma once

#include <string>
#include <string_view>

#include "core/mutex.h"
#include "runner/logging/logger.h"
#include "runner/output/line_buffer.h"
#include "runner/output/writer.h"

namespace runner::output {

// Logs `text` (whole lines ending in a newline, or one piece that is a line
// by itself) at debug level, one "[<prefix>] <line>" per line, empty lines
// included.
void LogOutputLines(logging::Logger& logger, std::string_view prefix, std::string_view text);

class LogWriter : public Writer {
 public:
  // `prefix` is the stream name shown in the log ("stdout", "stderr").
  explicit LogWriter(std::string prefix, logging::Logger& logger = logging::Process());

  // Logs every complete line, empty ones included; always takes all of `p`.
  WriteResult Write(std::string_view p) override;
  // Logs the partial last line, if any.
  void Flush() override;

 private:
  const std::string prefix_;
  logging::Logger& logger_;
  core::Mutex mu_;
  LineBuffer line_buf_ GUARDED_BY(mu_);
};

}  // namespace runner::output
