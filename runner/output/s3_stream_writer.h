// One named output stream ("stdout", "stderr") of a step log writer. Whole
// lines go to the log writer as entries; the partial last line waits for the
// next write or for Flush. No lock of its own: one producer at a time.
//
// It holds a plain pointer to its log writer, which must outlive its last
// write; the log writer keeps only a weak one back, to flush it at Close.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "runner/output/line_buffer.h"
#include "runner/output/s3_log_writer.h"
#include "runner/output/writer.h"

namespace runner::output {

class S3StreamWriter : public Writer {
 public:
  // A stream writer registered with `log_writer`, whose Close flushes it.
  static std::shared_ptr<S3StreamWriter> Create(S3LogWriter& log_writer, std::string stream);

  // Always takes all of `p` and never fails: output is never refused because
  // the log cannot be kept. Dropped once the log writer is closing.
  WriteResult Write(std::string_view p) override;
  // Hands the partial last line on as one more entry.
  void Flush() override;

  const std::string& stream() const { return stream_; }

 private:
  S3StreamWriter(S3LogWriter& log_writer, std::string stream)
      : log_writer_(&log_writer), stream_(std::move(stream)) {}

  S3LogWriter* const log_writer_;
  const std::string stream_;
  LineBuffer line_buf_;
};

}  // namespace runner::output
