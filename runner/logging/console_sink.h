// Sinks on the process's standard output and standard error.
//
// A closed descriptor or a reader that went away only loses this sink's
// line: the write fails quietly instead of raising SIGPIPE, which would end
// the process and keep the line from the log file as well.
#pragma once

#include <memory>
#include <string_view>

#include "runner/logging/logger.h"

namespace runner::logging {

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
};

std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// Writes all of `data` to `fd` without raising SIGPIPE in the process; false
// when the write failed.
bool WriteNoSigpipe(int fd, std::string_view data);

}  // namespace runner::logging
