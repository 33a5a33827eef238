/*
 * Puts a failure into a step's log, through the step's existing output or through a temporary one
 * that is filled by the first overload and closed at once.
 */
#include "runner/output/error_log.h"

#include "runner/util/retry.h"

namespace runner::output {

void WriteErrorLog(const core::Context& job, StepOutput& output, const core::Error& err) {
  if (!output.KeepsLog() || job.Done()) return;
  output.WriteError(err);
}

void WriteErrorLog(core::Clock& clock, const core::Context& job, const core::Context& stop,
                   std::shared_ptr<LogUploadClient> client, const std::string& job_id,
                   int32_t step_index, const core::Error& err) {
  if (!client || job.Done()) return;
  // One line: Close uploads it on this thread, no worker needed.
  StepOutputOptions options{.upload_retry = util::kShortRetryConfig};
  options.log.stop = stop;
  StepOutput output(clock, std::move(client), nullptr, job_id, step_index, std::move(options));
  // Checks the job again, so one that ended since the check above gets no line.
  WriteErrorLog(job, output, err);
  output.Close();
}

}  // namespace runner::output
