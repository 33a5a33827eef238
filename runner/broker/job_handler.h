// The job handler: runs one assigned job from start to end. It picks the
// step interpreter and the executor, prepares the job, runs the steps one by
// one while reporting each step's start and result, reads the job's output
// file, reports the job's completion, and always lets the executor clean up.
//
// A job whose context ends (the service cancelled it, or the runner is
// stopping) is not reported: neither its interrupted step nor the job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/broker/handler.h"
#include "runner/broker/job_client.h"
#include "runner/broker/job_executor.h"
#include "runner/core/context.h"
#include "runner/core/error.h"
#include "runner/docker/client.h"
#include "runner/native/process_executor.h"
#include "runner/util/interpreter.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {

// The largest job output accepted, in bytes (exactly this many pass).
inline constexpr size_t kMaxJobOutputSize = 1 << 20;

class DefaultJobHandler final : public JobHandler {
 public:
  // Makes the executor of one job (selectExecutor in production).
  using ExecutorFactory = std::function<core::Result<std::unique_ptr<JobExecutor>>(
      const api::varn::VarnRunnerAssignedJob& assignment,
      const std::shared_ptr<JobClient>& client)>;

  // Use NewDefaultJobHandler.
  DefaultJobHandler();

  core::Status HandleJob(const core::Context& ctx,
                         const api::varn::VarnRunnerAssignedJob& assignment,
                         std::shared_ptr<JobClient> client) override;

  void SetDockerClient(std::shared_ptr<docker::DockerClient> client) {
    docker_client_ = std::move(client);
  }
  // Test seam: executors from `factory` instead of the real ones.
  void SetExecutorFactory(ExecutorFactory factory) { executor_factory_ = std::move(factory); }

 private:
  core::Result<std::unique_ptr<JobExecutor>> SelectExecutor(
      const api::varn::VarnRunnerAssignedJob& assignment, const std::shared_ptr<JobClient>& client);

  std::shared_ptr<native::ProcessExecutor> process_executor_;
  std::shared_ptr<docker::DockerClient> docker_client_;
  ExecutorFactory executor_factory_;
};

using JobHandlerOption = std::function<void(DefaultJobHandler&)>;

// A handler on the operating-system process runner, each option applied in turn.
std::unique_ptr<DefaultJobHandler> NewDefaultJobHandler(std::vector<JobHandlerOption> options = {});
// The container engine client that container jobs run on; without one they
// are refused.
JobHandlerOption WithDockerClient(std::shared_ptr<docker::DockerClient> client);

// Reads "<working_dir>/<job_id>/tollmarsh/output": nothing when it does not
// exist, else its bytes (at most kMaxJobOutputSize). A symbolic link or
// anything but a regular file is refused, also one put there after the check.
core::Result<std::optional<std::string>> ReadJobOutput(const std::string& working_dir,
                                                       const std::string& job_id);

// The result's name without "RESULT_" (SUCCESS, FAILURE, ...); its number
// when it has no name.
std::string ResultName(api::varn::Result result);

}  // namespace runner::broker
