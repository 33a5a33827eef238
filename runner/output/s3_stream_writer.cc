/*
 * Turns arbitrary chunks of output into whole lines for the log writer. Write passes on the lines
 * the buffer has ready, Flush whatever is left over, and both turn a failed WriteLines into a
 * warning, so the producer sees no error.
 */
#include "runner/output/s3_stream_writer.h"

#include <utility>

#include "runner/logging/logger.h"

namespace runner::output {

std::shared_ptr<S3StreamWriter> S3StreamWriter::Create(S3LogWriter& log_writer,
                                                       std::string stream) {
  // The constructor is private, out of reach of std::make_shared.
  std::shared_ptr<S3StreamWriter> writer(new S3StreamWriter(log_writer, std::move(stream)));
  log_writer.AddStream(writer);
  return writer;
}

WriteResult S3StreamWriter::Write(std::string_view p) {
  if (log_writer_->closed()) return {p.size(), std::nullopt};
  if (std::span<const std::string_view> ready = line_buf_.Absorb(p); !ready.empty()) {
    core::Status st = log_writer_->WriteLines(stream_, ready);
    // Once the writer is closing, a refusal is expected and not worth a line.
    if (!st && !log_writer_->closed()) {
      logging::Warn("S3StreamWriter[" + stream_ +
                    "]: failed to write to disk buffer: " + st.error().Message());
    }
  }
  return {p.size(), std::nullopt};
}

void S3StreamWriter::Flush() {
  std::optional<std::string> rest = line_buf_.Remaining();
  if (!rest) return;
  // WriteLines takes a span of views; this one points into `rest`, which stays alive through the
  // call.
  const std::string_view text = *rest;
  if (core::Status st = log_writer_->WriteLines(stream_, std::span(&text, 1)); !st) {
    logging::Warn("S3StreamWriter[" + stream_ +
                  "]: failed to flush remaining data: " + st.error().Message());
  }
}

}  // namespace runner::output
