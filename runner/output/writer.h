// The writer family that step output flows through: a plain byte sink, and
// the step-output Writer that also hands on a partial last line on Flush.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace runner::output {

// What one write did: the bytes taken and, when it failed, why.
struct WriteResult {
  size_t count = 0;
  std::optional<core::Error> error;

  bool ok() const { return !error.has_value(); }
};

// A plain byte sink: the process runner and the container log copier write
// output into one as it arrives.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual WriteResult Write(std::string_view p) = 0;
};

// A destination of step output. Only the newline byte ends a line; bytes
// after the last newline wait for the next Write or for Flush, which passes
// them on as one last line.
class Writer : public ByteWriter {
 public:
  virtual void Flush() = 0;
};

}  // namespace runner::output
