// Which executor runs a job: the container executor for the mode CONTAINER
// (when `run` has an engine client), the native executor for NATIVE and
// MODE_UNKNOWN. `run` hands this choice to the job handler.
#pragma once

#include <memory>

#include "runner/broker/job_client.h"
#include "runner/broker/job_handler.h"
#include "core/error.h"
#include "runner/docker/client.h"
#include "runner/job/executor.h"
#include "runner/native/process_executor.h"
#include "varn/varn_service.pb.h"

namespace runner::cmd {

class ExecutorChoice {
 public:
  // `docker` is null when `run` did not connect to an engine; container jobs
  // are then refused.
  ExecutorChoice(std::shared_ptr<native::ProcessExecutor> processes,
                 std::shared_ptr<docker::DockerClient> docker);

  // A new executor for the job, serving its steps with `client` for their
  // log uploads and its configuration for the working directory.
  core::Result<std::unique_ptr<job::JobExecutor>> operator()(
      const api::varn::VarnRunnerAssignedJob& assignment,
      const std::shared_ptr<broker::JobClient>& client) const;

 private:
  std::shared_ptr<native::ProcessExecutor> processes_;
  std::shared_ptr<docker::DockerClient> docker_;
};

}  // namespace runner::cmd
