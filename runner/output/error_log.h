// A failure that happened before a step's own output could start, shown as
// that step's standard-error log so the job's page tells why.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "runner/output/s3_log_writer.h"

namespace runner::output {

// Uploads the error's message as one stderr line of step `step_index`, under
// the short retry policy of one-off reports, on the caller's thread (it
// starts none) and on `clock`; waits for the upload, which the end of `stop`
// (the runner's stop grace) ends too.
void WriteErrorLog(core::Clock& clock, const core::Context& stop,
                   std::shared_ptr<LogUploadClient> client, const std::string& job_id,
                   int32_t step_index, const core::Error& err);

}  // namespace runner::output
