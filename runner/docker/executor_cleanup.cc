// Job clean-up of the container executor.
#include "core/text.h"
#include "runner/docker/executor.h"
#include "runner/docker/job_layout.h"
#include "runner/job/job_directory.h"
#include "runner/logging/logger.h"

namespace runner::docker {

namespace {

constexpr std::string_view kWorkspaceToDelete = "/workspace-to-delete";

}  // namespace

core::Status Executor::CleanupJob(const core::Context&) {
  log_worker_.reset();
  return Cleanup(false);
}

core::Status Executor::CleanupRecordedJob(const job::JobRecord& record) {
  auto dir = job::JobDirectory::Recorded(working_directory_, record.job_id);
  if (!dir) return core::Fail(dir.error());
  job_id_ = record.job_id;
  // The network and volumes a job makes are named and labelled after it.
  network_id_ = network_name_ = JobNetworkName(job_id_);
  if (record.work_dir_created) job_dir_ = std::move(*dir);
  auto list = core::WithTimeout(core::Context::Background(),
                                std::chrono::seconds(runtime_.cleanup_timeout));
  auto volumes = docker_->VolumeList(list.ctx, {JobIdLabelKey() + "=" + job_id_});
  list.cancel();
  if (volumes) {
    for (const Volume& v : *volumes) user_volumes_[v.name] = v.name;
  }
  core::Status cleaned = Cleanup(true);
  if (!volumes) {
    core::Error listed = core::Wrap(volumes.error(), "failed to list volumes for cleanup");
    if (cleaned) return core::Fail(listed);
    return core::Fail(core::Error::Wrapped(cleaned.error().Message() + "; " + listed.Message(),
                                           core::Error::Join({cleaned.error(), listed})));
  }
  return cleaned;
}

core::Status Executor::Cleanup(bool recovered) {
  // Nothing was recorded for a job whose definition was refused.
  if (job_id_.empty()) return core::Ok();

  auto cleanup = core::WithTimeout(core::Context::Background(),
                                   std::chrono::seconds(runtime_.cleanup_timeout));
  const core::Context& ctx = cleanup.ctx;
  std::vector<core::Error> errors;

  if (auto s = RemoveJobContainers(ctx); !s) errors.push_back(s.error());

  if (!network_id_.empty()) {
    // A job of a runner that was killed may not have got as far.
    if (auto s = docker_->NetworkRemove(ctx, network_id_);
        !s && !(recovered && IsNotFound(s.error()))) {
      logging::Warn("Failed to remove network " + network_name_ + ": " + s.error().Message());
      errors.push_back(core::Wrap(s.error(), "remove network " + network_name_));
    }
  }

  for (const auto& [name, engine_name] : user_volumes_) {
    if (auto s = docker_->VolumeRemove(ctx, engine_name, true); !s) {
      logging::Warn("Failed to remove user volume " + name + " (" + engine_name +
                    "): " + s.error().Message());
      errors.push_back(core::Wrap(s.error(), "remove volume " + engine_name));
    }
  }

  if (job_dir_) {
    if (auto s = RemoveJobWorkdirViaContainer(ctx); !s) {
      const std::string& workdir = job_dir_->path();
      logging::Warn("Failed to remove job workdir " + workdir + ": " + s.error().Message());
      errors.push_back(core::Wrap(s.error(), "remove job workdir " + workdir));
    }
  }
  cleanup.cancel();
  if (recorder_) recorder_->End();

  if (errors.empty()) return core::Ok();
  std::vector<std::string> texts;
  texts.reserve(errors.size());
  for (const core::Error& e : errors) texts.push_back(e.Message());
  return core::Fail(core::Error::Wrapped("cleanup errors: " + core::FormatList(texts),
                                         core::Error::Join(errors)));
}

core::Status Executor::RemoveJobContainers(const core::Context& ctx) {
  auto listed = docker_->ContainerList(
      ctx, ContainerListOptions{.all = true, .labels = {JobIdLabelKey() + "=" + job_id_}});
  if (!listed) {
    return core::Fail(core::Wrap(listed.error(), "failed to list containers for cleanup"));
  }
  for (const ContainerSummary& c : *listed) {
    if (auto s = docker_->ContainerStop(
            ctx, c.id, ContainerStopOptions{.timeout_seconds = runtime_.stop_timeout});
        !s) {
      logging::Debug("ContainerStop " + c.id + ": " + s.error().Message() +
                     " (proceeding to force remove)");
    }
    if (auto s = docker_->ContainerRemove(ctx, c.id, ContainerRemoveOptions{.force = true}); !s) {
      logging::Warn("Failed to remove container " + c.id +
                    " during cleanup: " + s.error().Message());
    }
  }
  return core::Ok();
}

core::Status Executor::RemoveJobWorkdirViaContainer(const core::Context& ctx) {
  const std::string& workdir = job_dir_->path();
  ContainerConfig config;
  config.image = runtime_.permission_fixer_image;
  config.entrypoint = std::vector<std::string>{"/bin/sh"};
  config.cmd = std::vector<std::string>{
      "-c", "find " + std::string(kWorkspaceToDelete) + " -mindepth 1 -delete"};
  config.labels = {{StepLabelKey(), "cleanup-workdir"}, {JobIdLabelKey(), job_id_}};
  HostConfig host;
  host.mounts.push_back(
      Mount{.type = "bind", .source = workdir, .target = std::string(kWorkspaceToDelete)});
  host.network_mode = "none";

  bool created = false;
  core::Status s = RunOneShot(ctx, "workdir cleanup container", CleanupContainerName(job_id_),
                              config, host, &created);
  if (s) {
    logging::Debug("Job workdir " + workdir + " removed successfully");
    s = job_dir_->RemoveEmpty();
    if (s) return s;
  }
  // The container route failed (no fixer image, an engine that refused the
  // container or is gone, a deadline spent on stopping containers, a fixer
  // image whose tools differ): the runner removes what is left itself
  // rather than leave the job's files behind for good.
  if (!created && IsNotFound(s.error())) {
    logging::Info("Image " + runtime_.permission_fixer_image +
                  " not present for the workdir cleanup container; removing job workdir " +
                  workdir + " on the host");
  } else {
    logging::Warn(s.error().Message() + "; removing job workdir " + workdir + " on the host");
  }
  // Links are removed themselves, never what they point to.
  if (core::Status on_host = job_dir_->Remove(); !on_host) {
    return core::Fail(core::Error::Wrapped(
        s.error().Message() + "; removing it on the host failed too: " + on_host.error().Message(),
        core::Error::Join({s.error(), on_host.error()})));
  }
  return core::Ok();
}

}  // namespace runner::docker
