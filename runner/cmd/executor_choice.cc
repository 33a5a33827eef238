/*
 * Turns the execution mode a job asks for into a new executor. JobSettingsOf copies the needed
 * values out of the configuration, and ExecutorChoice combines them with the process executor,
 * Docker client, record files and log workers that it shares among the executors it builds. A mode
 * it cannot serve comes back as an error.
 */
#include "runner/cmd/executor_choice.h"

#include <string>

#include "runner/job/job_record.h"
#include "runner/native/executor.h"
#include "schema/enum_string.h"

namespace runner::cmd {

JobSettings JobSettingsOf(const config::Config& cfg) {
  return {.working_directory = cfg.working_directory,
          .container = {.runtime = cfg.container_runtime,
                        .development_server = cfg.IsDevelopmentServer()}};
}

// records_ is built by its default initializer from settings_.working_directory, so settings_ has
// to stay declared before it in the class.
ExecutorChoice::ExecutorChoice(core::Clock& clock, JobSettings settings,
                               std::shared_ptr<native::ProcessExecutor> processes,
                               std::shared_ptr<docker::DockerClient> docker)
    : clock_(clock),
      settings_(std::move(settings)),
      processes_(std::move(processes)),
      docker_(std::move(docker)) {}

core::Result<std::unique_ptr<job::JobExecutor>> ExecutorChoice::operator()(
    const api::varn::VarnRunnerAssignedJob& assignment,
    const std::shared_ptr<broker::JobClient>& client, const core::Context& grace) const {
  const api::varn::VarnJobExecutionMode mode = assignment.job().required_execution_mode();
  // What the job makes is recorded in the working directory, for the next
  // `run` to clean up should this one be killed first.
  auto recorder = std::make_shared<job::JobRecorder>(records_);
  // A job that names no mode runs natively, through the same branch as NATIVE.
  switch (mode) {
    case api::varn::MODE_UNKNOWN:
    case api::varn::NATIVE: {
      native::ExecutorOptions options;
      options.log_options.stop = grace;
      options.processes.cgroup_parent = cgroup_parent_;
      return std::make_unique<native::Executor>(clock_, processes_, client,
                                                settings_.working_directory, std::move(options),
                                                std::move(recorder), log_workers_);
    }
    case api::varn::CONTAINER:
      // Checked per job, so a runner without a Docker client still serves native jobs.
      if (!docker_) {
        return core::Fail("container execution requested (mode=" + schema::EnumString(mode) +
                          ") but no Docker client configured");
      }
      return std::make_unique<docker::Executor>(clock_, docker_, client,
                                                settings_.working_directory, settings_.container,
                                                std::move(recorder), grace, log_workers_);
    // Also catches numbers the enum has no name for: mode 9 gives "unsupported execution mode 9".
    default:
      return core::Fail("unsupported execution mode " + schema::EnumString(mode));
  }
}

}  // namespace runner::cmd
