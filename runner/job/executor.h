// The executor contract: what the container and native executors implement
// so that the job handler can prepare one job, run it step by step, have its
// output back and clean up after it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "runner/job/interpreter.h"
#include "varn/varn_service.pb.h"

namespace runner::job {

// How one step ended.
struct StepResult {
  // What the step is reported with.
  api::varn::Result result = api::varn::RESULT_UNKNOWN;
  // Set when this step's failure must not become the job's result.
  bool tolerated = false;
  // Explains a failure; only logged.
  std::optional<core::Error> error{};
  // The job's context ended while the step's process (or container) was
  // still running, or before it ran: the step did not finish and is not
  // reported. A step whose process had ended is finished, however long its
  // log then takes to go up.
  bool interrupted = false;
};

// One executor serves one job: PrepareJob once, RunStep per step in order,
// ReadJobOutput after the last step, CleanupJob once at the end (also after
// a failed preparation).
class JobExecutor {
 public:
  virtual ~JobExecutor() = default;

  // Removes everything the job created. `ctx` is not the job's context but
  // the runner's stop grace, which the job's cancel does not end: the
  // clean-up derives its time-outs from it, so it runs in full after the
  // job's context has ended, and a stopping runner's grace bounds it.
  virtual core::Status CleanupJob(const core::Context& ctx) = 0;
  // Creates the job's resources; `ctx` is the job's context. The executor
  // reads `assignment` in place until CleanupJob, so the caller keeps it
  // alive and unchanged until then: a definition can run to megabytes.
  virtual core::Status PrepareJob(const core::Context& ctx,
                                  const api::varn::VarnRunnerAssignedJob& assignment,
                                  std::shared_ptr<const StepInterpreter> interpreter) = 0;
  // Runs one step under the job's context `ctx`. What the step owes once
  // its process or container has ended (the rest of its log, its
  // container's removal) runs under the grace the executor was made with,
  // not under `ctx`: a step that ended before the job's context did has
  // finished.
  virtual StepResult RunStep(const core::Context& ctx, const api::varn::VarnJobStep& step,
                             int32_t step_index) = 0;
  // What the job's output file holds once its steps have run, read from the
  // directory this executor made for the job: nothing when there is no
  // file (or no directory). A workflow job has no output file to read.
  virtual core::Result<std::optional<std::string>> ReadJobOutput() const = 0;
};

}  // namespace runner::job
