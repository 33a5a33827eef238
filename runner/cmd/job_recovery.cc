#include "runner/cmd/job_recovery.h"

#include <string>
#include <vector>

#include "core/text.h"
#include "runner/docker/executor.h"
#include "runner/job/job_record.h"
#include "runner/logging/logger.h"
#include "runner/native/executor.h"
#include "runner/native/job_processes.h"
#include "runner/native/process_group.h"

namespace runner::cmd {

void RecoverRecordedJob(const JobSettings& settings,
                        const std::shared_ptr<docker::DockerClient>& docker) {
  const std::string& dir = settings.working_directory;
  auto read = job::ReadJobRecord(dir);
  if (!read) {
    logging::Warn("Failed to recover the job of an earlier run: " + read.error().Message());
    return;
  }
  if (!*read) return;
  const job::JobRecord& record = **read;

  std::vector<std::string> done;
  // A job's cgroup holds all its processes, those that left the step's
  // group too; without one, or should it fail, the step's group is ended.
  bool ended = false;
  if (!record.cgroup.empty()) {
    auto left =
        native::EndRecordedCgroup(core::Context::Background(), record.cgroup, record.job_id);
    if (left) {
      ended = true;
      if (*left > 0) {
        done.push_back("ended the " + std::to_string(*left) +
                       (*left == 1 ? " process" : " processes") + " left in its cgroup");
      }
    } else {
      logging::Warn("Failed to end the processes of job " + record.job_id + ": " +
                    left.error().Message());
    }
  }
  if (!ended && record.process_group > 0 &&
      native::KillProcessGroupIfSame(static_cast<pid_t>(record.process_group),
                                     record.process_start_time)) {
    done.push_back("killed its step's process group " + std::to_string(record.process_group));
  }
  core::Status cleaned = core::Ok();
  if (record.mode == job::kContainerMode) {
    cleaned =
        docker
            ? docker::Executor(docker, nullptr, dir, settings.container).CleanupRecordedJob(record)
            : core::Fail("no Docker client configured");
  } else {
    cleaned = native::Executor(nullptr, nullptr, dir).CleanupRecordedJob(record);
  }
  if (cleaned) {
    done.emplace_back("cleaned up after it");
  } else {
    logging::Warn("Cleanup failed for job " + record.job_id + ": " + cleaned.error().Message());
  }
  if (auto removed = job::RemoveJobRecord(dir); !removed) {
    logging::Warn(removed.error().Message());
  }
  logging::Info("Recovered job " + record.job_id + " (" + record.mode +
                ") of a runner that stopped without finishing it" +
                (done.empty() ? "" : ": " + core::JoinStrings(done, ", ")));
}

}  // namespace runner::cmd
