#include "runner/cmd/job_recovery.h"

#include <string>
#include <vector>

#include "core/text.h"
#include "runner/docker/executor.h"
#include "runner/job/job_directory.h"
#include "runner/job/job_record.h"
#include "runner/logging/logger.h"
#include "runner/native/executor.h"
#include "runner/native/job_processes.h"
#include "runner/native/process_group.h"

namespace runner::cmd {

namespace {

// A container job's clean-up in a `run` without an engine: its directory
// goes, its engine objects wait for a run that has one.
core::Status CleanUpContainerJobOnHost(const std::string& dir, job::JobRecord& record) {
  std::vector<core::Error> errors;
  if (!record.engine_objects_removed)
    errors.push_back(core::Error::New("no Docker client configured"));
  if (record.work_dir_created) {
    auto job_dir = job::JobDirectory::Recorded(dir, record.job_id);
    if (!job_dir) return core::Fail(job_dir.error());
    if (auto removed = job_dir->Remove(); !removed) {
      errors.push_back(core::Wrap(removed.error(), "remove job workdir " + job_dir->path()));
    } else {
      record.work_dir_created = false;
    }
  }
  if (errors.empty()) return core::Ok();
  if (errors.size() == 1) return core::Fail(errors[0]);
  return core::Fail(core::Error::Wrapped(errors[0].Message() + "; " + errors[1].Message(),
                                         core::Error::Join(errors)));
}

// Cleans up after a recorded job with its mode's executor; `record` is left
// saying what is still to remove.
core::Status CleanUp(const JobSettings& settings,
                     const std::shared_ptr<docker::DockerClient>& docker, job::JobRecord& record) {
  const std::string& dir = settings.working_directory;
  if (record.mode == job::kContainerMode) {
    if (!docker) return CleanUpContainerJobOnHost(dir, record);
    return docker::Executor(core::RealClock(), docker, nullptr, dir, settings.container)
        .CleanupRecordedJob(core::Context::Background(), record);
  }
  return native::Executor(core::RealClock(), nullptr, nullptr, dir).CleanupRecordedJob(record);
}

}  // namespace

void RecoverRecordedJob(const JobSettings& settings,
                        const std::shared_ptr<docker::DockerClient>& docker) {
  const std::string& dir = settings.working_directory;
  // Those of earlier clean-ups first: a killed runner's job that cannot be
  // cleaned up now joins them.
  job::FinishLeftoverJobs(dir, "",
                          [&](job::JobRecord& left) { return CleanUp(settings, docker, left); });

  auto read = job::ReadJobRecord(dir);
  if (!read) {
    logging::Warn("Failed to recover the job of an earlier run: " + read.error().Message());
    return;
  }
  if (!*read) return;
  job::JobRecord record = **read;

  std::vector<std::string> done;
  // A job's cgroup holds all its processes, those that left the step's
  // group too; without one the step's group is ended (and so is one that a
  // record names beside a cgroup that cannot be ended: an earlier release
  // recorded both).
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
  core::Status cleaned = CleanUp(settings, docker, record);
  if (!cleaned) {
    logging::Warn("Cleanup failed for job " + record.job_id + ": " + cleaned.error().Message());
    // What is left waits for the next `run`, or the next container job.
    if (auto kept = job::AddLeftoverJob(dir, record); !kept) {
      // The job's record then stays, for the next `run` to try again.
      logging::Warn(kept.error().Message());
      return;
    }
  }
  if (auto removed = job::RemoveJobRecord(dir); !removed) {
    logging::Warn(removed.error().Message());
  }
  if (!cleaned) return;
  done.emplace_back("cleaned up after it");
  logging::Info(
      "Recovered job " + record.job_id + " (" + record.mode +
      ") of a runner that stopped without finishing it: " + core::JoinStrings(done, ", "));
}

}  // namespace runner::cmd
