// The job handler: runs one assigned job from start to end. It picks the
// step interpreter and the executor, prepares the job, runs the steps one by
// one while reporting each step's start and result, has the executor read
// back the job's output file, reports the job's completion, and always lets
// the executor clean up.
//
// A job the service cancels is reported no further. When the runner stops,
// what had finished still goes out under the report context: a step whose
// process or container had ended (however long its log then takes to go
// up), the job once its steps all had ended. A step the stop interrupted
// and its job are not reported. The clean-up runs under the job's grace.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "runner/broker/handler.h"
#include "runner/broker/job_client.h"
#include "runner/job/executor.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {

// Makes the executor of one job. `client` is the job's own client, which
// the executor also uses to upload its step logs; `grace` is the job's
// JobContext::grace, under which the executor does what it owes after a
// step's work (the rest of the step's log, the removal of its container).
using ExecutorFactory = std::function<core::Result<std::unique_ptr<job::JobExecutor>>(
    const api::varn::VarnRunnerAssignedJob& assignment, const std::shared_ptr<JobClient>& client,
    const core::Context& grace)>;

class DefaultJobHandler final : public JobHandler {
 public:
  // `select_executor` makes each job's executor; its error fails the job.
  // A failed preparation's step log runs on `clock`, which outlives the
  // handler.
  DefaultJobHandler(core::Clock& clock, ExecutorFactory select_executor);

  core::Status HandleJob(const JobContext& ctx, const api::varn::VarnRunnerAssignedJob& assignment,
                         std::shared_ptr<JobClient> client) override;

 private:
  core::Clock& clock_;
  ExecutorFactory select_executor_;
};

}  // namespace runner::broker
