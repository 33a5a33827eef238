// The output of one step on its way out, the same for every executor: two
// streams ("stdout" and "stderr"), each cut into lines once and every line
// copied into the runner's own log (at debug level, "[stdout] <line>") and
// into the step log that goes up to the job service.
//
// The step log writer is the object's own, served by the job's upload
// worker; the streams hand it their lines directly.
//
// Use: Stdout() and Stderr() take the step's output as it arrives, each
// from one task at a time (the two at the same time is fine); WriteError
// writes why a step could not run (error_log.h's WriteErrorLog, which
// decides whether it should); MarkIncomplete says that a stream broke
// off; Close, from the task that made the object, after the last write.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "runner/output/line_buffer.h"
#include "runner/output/log_upload_client.h"
#include "runner/output/s3_log_writer.h"
#include "runner/output/upload_worker.h"
#include "runner/output/writer.h"
#include "runner/util/retry.h"

namespace runner::output {

// How the step log is kept and sent; the defaults serve a step's own output.
struct StepOutputOptions {
  S3LogWriterOptions log{};
  // The step log's upload retries; none: the log writer's default.
  std::optional<util::RetryConfig> upload_retry{};
};

class StepOutput {
 public:
  // Step `step_index` of job `job_id`, its log uploaded on `worker` (which
  // outlives the object; null: all at Close, on its caller's thread), its
  // log writer on `clock` (see S3LogWriter), which outlives the object.
  // Without a `client` the output reaches only the runner's log.
  StepOutput(core::Clock& clock, std::shared_ptr<LogUploadClient> client, UploadWorker* worker,
             std::string job_id, int32_t step_index, StepOutputOptions options = {});
  // Close().
  ~StepOutput();
  StepOutput(const StepOutput&) = delete;
  StepOutput& operator=(const StepOutput&) = delete;

  // Always take all bytes and never fail; dropped once Close has begun.
  Writer& Stdout();
  Writer& Stderr();

  // The error's message as one line of standard error.
  void WriteError(const core::Error& err);
  // There is a step log (the object was given an upload client).
  bool KeepsLog() const { return log_ != nullptr; }
  // A stream broke off before its end: a standard-error line says that
  // later output is missing and why, and the step log is not confirmed as
  // complete, whatever went up.
  void MarkIncomplete(const core::Error& why);
  // Hands on each stream's unfinished last line (standard output first),
  // then closes the step log, which returns once the rest of it is uploaded
  // or its upload has failed. A second call does nothing.
  void Close();

 private:
  class Stream final : public Writer {
   public:
    Stream(std::string name, StepOutput& owner) : name_(std::move(name)), owner_(owner) {}
    WriteResult Write(std::string_view p) override;
    void Flush() override;
    // Later writes are dropped.
    void Close();

   private:
    void Deliver(std::span<const std::string_view> texts) REQUIRES(mu_);

    const std::string name_;
    StepOutput& owner_;
    core::Mutex mu_;  // also keeps each write whole
    LineBuffer line_buf_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
  };

  std::unique_ptr<S3LogWriter> log_;  // null without a client
  Stream stdout_{"stdout", *this};
  Stream stderr_{"stderr", *this};
  bool closed_ = false;
};

}  // namespace runner::output
