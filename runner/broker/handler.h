// What the polling loop hands an accepted job to: the job handler (the
// runner's is DefaultJobHandler, job_handler.h), with the job's contexts
// and a JobClient bound to the job.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "runner/broker/job_client.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {

// The contexts of a running job.
struct JobContext {
  // The job's work (preparation, steps, a step's start): ends when the
  // service cancels the job or the runner stops.
  core::Context work;
  // The reports of what has finished before that: a step that ended, a job
  // whose steps have all ended. Ends when the service cancels the job, and
  // when the runner's stop grace is over (StopGrace), so a result made
  // before the stop still reaches the service.
  core::Context report;
  // What the job owes once its work has ended, however it ended: the rest
  // of a step's log, a step container's removal, the job's clean-up. Ends
  // only when the runner's stop grace is over, never by the job's cancel:
  // a cancelled job is still cleaned up.
  core::Context grace;
};

class JobHandler {
 public:
  virtual ~JobHandler() = default;
  // Runs one job to its end under `ctx`. `client` makes this job's calls to
  // the service and serves as its step log writers' upload client; it must
  // not be used after the call returns.
  virtual core::Status HandleJob(const JobContext& ctx,
                                 const api::varn::VarnRunnerAssignedJob& assignment,
                                 std::shared_ptr<JobClient> client) = 0;
};

}  // namespace runner::broker
