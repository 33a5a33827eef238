/*
 * Cuts what a step writes into lines and passes them on, first to the runner's own log and then to
 * the step log writer if there is one. A stream holds its lock from cutting to delivery, so its
 * lines arrive in the order written. The two streams have separate locks and may call the log
 * writer at the same time.
 */
#include "runner/output/step_output.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "runner/logging/logger.h"
#include "runner/output/log_writer.h"

namespace runner::output {

StepOutput::StepOutput(core::Clock& clock, std::shared_ptr<LogUploadClient> client,
                       UploadWorker* worker, std::string job_id, int32_t step_index,
                       StepOutputOptions options) {
  if (!client) return;
  log_ = std::make_unique<S3LogWriter>(clock, std::move(client), std::move(job_id), step_index,
                                       worker, std::move(options.log));
  if (options.upload_retry) log_->SetUploadRetryConfig(*options.upload_retry);
}

StepOutput::~StepOutput() { Close(); }

Writer& StepOutput::Stdout() { return stdout_; }
Writer& StepOutput::Stderr() { return stderr_; }

void StepOutput::WriteError(const core::Error& err) {
  // A line of its own, not the end of what the step left unfinished.
  stderr_.Flush();
  stderr_.Write(err.Message() + "\n");
}

void StepOutput::MarkIncomplete(const core::Error& why) {
  // Trimming comes before the replacement, so "a\nb\n" becomes "a b" with no space at the end.
  std::string text(core::TrimSpace(why.Message()));
  std::replace(text.begin(), text.end(), '\n', ' ');  // one line in the log
  stderr_.Flush();
  stderr_.Write("The step's output stream broke, later output is missing: " + text + "\n");
  if (log_) log_->MarkIncomplete();
}

void StepOutput::Close() {
  if (closed_) return;
  closed_ = true;
  // A closed stream's Flush does nothing, so unfinished lines have to be flushed before the
  // streams close, and the log closes last to receive them.
  stdout_.Flush();
  stderr_.Flush();
  stdout_.Close();
  stderr_.Close();
  if (log_) log_->Close();
}

WriteResult StepOutput::Stream::Write(std::string_view p) {
  core::MutexLock lock(mu_);
  if (!closed_) Deliver(line_buf_.Absorb(p));
  // A write after Close also reports all bytes taken, so the producer sees no error.
  return {p.size(), std::nullopt};
}

void StepOutput::Stream::Flush() {
  core::MutexLock lock(mu_);
  if (closed_) return;
  if (std::optional<std::string> rest = line_buf_.Remaining()) {
    // The view points into `rest`, which has to live until Deliver returns.
    const std::string_view text = *rest;
    Deliver(std::span(&text, 1));
  }
}

void StepOutput::Stream::Close() {
  core::MutexLock lock(mu_);
  closed_ = true;
}

void StepOutput::Stream::Deliver(std::span<const std::string_view> texts) {
  if (texts.empty()) return;
  for (std::string_view text : texts) LogOutputLines(logging::Process(), name_, text);
  if (!owner_.log_) return;
  // The output is never refused because its log cannot be kept; the log
  // writer remembers the failure and will not confirm the log as complete.
  if (core::Status st = owner_.log_->WriteLines(name_, texts); !st) {
    logging::Warn("S3StreamWriter[" + name_ +
                  "]: failed to write to disk buffer: " + st.error().Message());
  }
}

}  // namespace runner::output
