// Pass-through destinations for step output when there is no log upload:
// RawWriter hands bytes to a plain byte sink unchanged, and FdWriter is the
// sink for the runner's own standard output or standard error.
#pragma once

#include <memory>
#include <string_view>

#include "runner/output/writer.h"

namespace runner::output {

class RawWriter : public Writer {
 public:
  explicit RawWriter(std::shared_ptr<ByteWriter> w);

  // What the sink returned.
  WriteResult Write(std::string_view p) override;
  // Nothing is held back, so there is nothing to flush.
  void Flush() override {}

 private:
  std::shared_ptr<ByteWriter> w_;
};

// Writes to a file descriptor it does not own (STDOUT_FILENO, STDERR_FILENO).
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  WriteResult Write(std::string_view p) override;

 private:
  int fd_;
};

}  // namespace runner::output
