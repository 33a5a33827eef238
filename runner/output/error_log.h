// Why a step could not run (or did not run to its end), shown as a line of
// that step's standard-error log so the job's page tells why. Every such
// error goes into a step's log through here, whoever found it: the two
// executors and the job handler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "runner/output/log_upload_client.h"
#include "runner/output/step_output.h"

namespace runner::output {

// The error's message as one stderr line of the step's own `output`, after
// what the step printed. Nothing when the output keeps no step log (no
// upload client), nor once the job's context `job` has ended: a cancelled
// job's step fails because of the cancel, and its log need not say so.
void WriteErrorLog(const core::Context& job, StepOutput& output, const core::Error& err);

// The same for step `step_index` of job `job_id` when the step has no output
// of its own: a one-off step log under the short retry policy of one-off
// reports, uploaded on the caller's thread (it starts none) and on `clock`. Waits for the
// upload, which the end of `stop` (the runner's stop grace) ends too.
void WriteErrorLog(core::Clock& clock, const core::Context& job, const core::Context& stop,
                   std::shared_ptr<LogUploadClient> client, const std::string& job_id,
                   int32_t step_index, const core::Error& err);

}  // namespace runner::output
