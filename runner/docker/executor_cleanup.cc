// Job clean-up of the container executor.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/docker/executor.h"
#include "runner/docker/job_layout.h"
#include "runner/logging/logger.h"

namespace runner::docker {

namespace {

constexpr std::string_view kWorkspaceToDelete = "/workspace-to-delete";

}  // namespace

core::Status Executor::CleanupJob(const core::Context&) {
  // Nothing was recorded for a job whose id was refused.
  if (job_id_.empty()) return core::Ok();

  auto cleanup = core::WithTimeout(core::Context::Background(),
                                   std::chrono::seconds(runtime_.cleanup_timeout));
  const core::Context& ctx = cleanup.ctx;
  std::vector<core::Error> errors;

  if (auto s = RemoveJobContainers(ctx); !s) errors.push_back(s.error());

  if (!network_id_.empty()) {
    if (auto s = docker_->NetworkRemove(ctx, network_id_); !s) {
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

  if (!job_workdir_.empty()) {
    if (auto s = RemoveJobWorkdirViaContainer(ctx); !s) {
      logging::Warn("Failed to remove job workdir " + job_workdir_ + ": " + s.error().Message());
      errors.push_back(core::Wrap(s.error(), "remove job workdir " + job_workdir_));
    }
  }
  cleanup.cancel();

  if (errors.empty()) return core::Ok();
  std::vector<std::string> texts;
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
  ContainerConfig config;
  config.image = runtime_.permission_fixer_image;
  config.entrypoint = std::vector<std::string>{"/bin/sh"};
  config.cmd = std::vector<std::string>{
      "-c", "find " + std::string(kWorkspaceToDelete) + " -mindepth 1 -delete"};
  config.labels = {{StepLabelKey(), "cleanup-workdir"}, {JobIdLabelKey(), job_id_}};
  HostConfig host;
  host.mounts.push_back(
      Mount{.type = "bind", .source = job_workdir_, .target = std::string(kWorkspaceToDelete)});
  host.network_mode = "none";

  bool created = false;
  core::Status s = RunOneShot(ctx, "workdir cleanup container", CleanupContainerName(job_id_),
                              config, host, &created);
  // Without the fixer image (it is pulled only when the fixer runs) the
  // clean-up container cannot exist; the job's files must not stay behind
  // for that, so the runner removes them itself.
  if (!s && !created && IsNotFound(s.error())) {
    logging::Info("Image " + runtime_.permission_fixer_image +
                  " not present for the workdir cleanup container; removing job workdir " +
                  job_workdir_ + " on the host");
    return RemoveJobWorkdirOnHost();
  }
  // The container was made but did not empty the directory (a fixer image
  // whose tools differ, a refused start, the clean-up deadline): the runner
  // removes what is left itself rather than leave it behind for good.
  if (!s && created) {
    logging::Warn(s.error().Message() + "; removing job workdir " + job_workdir_ + " on the host");
    if (core::Status host = RemoveJobWorkdirOnHost(); !host) {
      return core::Fail(core::Error::Wrapped(
          s.error().Message() + "; removing it on the host failed too: " + host.error().Message(),
          core::Error::Join({s.error(), host.error()})));
    }
    return core::Ok();
  }
  if (!s) return s;
  logging::Debug("Job workdir " + job_workdir_ + " removed successfully");
  if (::rmdir(job_workdir_.c_str()) != 0) {
    return core::Fail(core::OsError("remove", job_workdir_, errno));
  }
  return core::Ok();
}

core::Status Executor::RemoveJobWorkdirOnHost() {
  // remove_all deletes links themselves and never what they point to.
  std::error_code ec;
  std::filesystem::remove_all(job_workdir_, ec);
  if (ec) return core::Fail(core::OsError("remove", job_workdir_, ec.value()));
  return core::Ok();
}

}  // namespace runner::docker
