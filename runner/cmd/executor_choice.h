// Which executor runs a job: the container executor for the mode CONTAINER
// (when `run` has an engine client), the native executor for NATIVE and
// MODE_UNKNOWN. `run` builds it with the job settings and hands it to the
// job handler.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "runner/broker/job_client.h"
#include "runner/config/config.h"
#include "runner/docker/client.h"
#include "runner/docker/executor.h"
#include "runner/job/executor.h"
#include "runner/job/job_record.h"
#include "runner/native/job_processes.h"
#include "runner/native/process_executor.h"
#include "runner/output/upload_worker_keeper.h"
#include "varn/varn_service.pb.h"

namespace runner::cmd {

// What the executors of `run`'s jobs read of the configuration, taken once
// from the validated record.
struct JobSettings {
  // The runner's working directory: every job's directory and its record
  // go there.
  std::string working_directory;
  docker::ExecutorSettings container;
};

JobSettings JobSettingsOf(const config::Config& cfg);

class ExecutorChoice {
 public:
  // `docker` is null when `run` did not connect to an engine; container jobs
  // are then refused. The executors run on `clock`, which outlives them.
  ExecutorChoice(core::Clock& clock, JobSettings settings,
                 std::shared_ptr<native::ProcessExecutor> processes,
                 std::shared_ptr<docker::DockerClient> docker);

  // A new executor for the job, serving its steps with `client` for their
  // log uploads, and with the job's `grace` for what a step owes once its
  // work has ended (broker::JobContext::grace).
  core::Result<std::unique_ptr<job::JobExecutor>> operator()(
      const api::varn::VarnRunnerAssignedJob& assignment,
      const std::shared_ptr<broker::JobClient>& client, const core::Context& grace) const;

 private:
  core::Clock& clock_;
  JobSettings settings_;
  std::shared_ptr<native::ProcessExecutor> processes_;
  std::shared_ptr<docker::DockerClient> docker_;
  // Where native jobs' cgroups go, found once for all of them.
  std::shared_ptr<native::CgroupParent> cgroup_parent_ = std::make_shared<native::CgroupParent>();
  // The jobs' record files, kept open from one job to the next.
  std::shared_ptr<job::JobRecordFiles> records_ =
      std::make_shared<job::JobRecordFiles>(settings_.working_directory);
  // The step log worker, kept from one job to the next: its threads idle
  // between jobs and end with the choice, after `run`'s last job.
  std::shared_ptr<output::UploadWorkerKeeper> log_workers_ =
      std::make_shared<output::UploadWorkerKeeper>(clock_);
};

}  // namespace runner::cmd
