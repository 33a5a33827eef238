// What the polling loop hands an accepted job to.
#pragma once

#include <memory>

#include "runner/broker/job_client.h"
#include "core/context.h"
#include "core/error.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {

class JobHandler {
 public:
  virtual ~JobHandler() = default;
  // Runs one job to its end. `ctx` is the job's own context: it ends when
  // the service cancels the job or the runner stops. `client` makes this
  // job's calls to the service and serves as its step log writers' upload
  // client; it must not be used after the call returns.
  virtual core::Status HandleJob(const core::Context& ctx,
                                 const api::varn::VarnRunnerAssignedJob& assignment,
                                 std::shared_ptr<JobClient> client) = 0;
};

}  // namespace runner::broker
