// Job clean-up of the container executor.
#include <map>

#include "core/text.h"
#include "runner/docker/executor.h"
#include "runner/docker/job_layout.h"
#include "runner/job/job_directory.h"
#include "runner/logging/logger.h"

namespace runner::docker {

namespace {

constexpr std::string_view kWorkspaceToDelete = "/workspace-to-delete";

bool IsConflict(const core::Error& err) {
  const auto* engine = err.As<EngineErrorDetail>();
  return engine != nullptr && engine->status == 409;
}

}  // namespace

core::Status Executor::CleanupJob(const core::Context& ctx) {
  // Its own worker ends here; a kept one idles until the next job.
  log_worker_ = nullptr;
  log_workers_.reset();
  // Nothing was made for a job whose definition was refused.
  if (job_id_.empty()) return core::Ok();
  job::JobRecord left{.job_id = job_id_,
                      .mode = std::string(job::kContainerMode),
                      .work_dir_created = job_dir_.has_value()};
  core::Status cleaned = Cleanup(ctx, left);
  if (recorder_) {
    if (cleaned) {
      recorder_->End();
    } else {
      recorder_->Leave(left);
    }
  }
  return cleaned;
}

core::Status Executor::CleanupRecordedJob(const core::Context& ctx, job::JobRecord& record) {
  auto dir = job::JobDirectory::Recorded(working_directory_, record.job_id);
  if (!dir) return core::Fail(dir.error());
  job_id_ = record.job_id;
  if (record.work_dir_created) job_dir_ = std::move(*dir);
  return Cleanup(ctx, record);
}

void Executor::FinishLeftoverJobs(const core::Context& ctx) {
  // Without a record of this job there are none of earlier ones either.
  if (!recorder_) return;
  recorder_->FinishLeftoverJobs(job::kContainerMode, [&](job::JobRecord& left) {
    Executor earlier(
        clock_, docker_, nullptr, working_directory_,
        ExecutorSettings{.runtime = runtime_, .development_server = development_mode_});
    return earlier.CleanupRecordedJob(ctx, left);
  });
}

core::Status Executor::Cleanup(const core::Context& parent, job::JobRecord& left) {
  auto cleanup = core::WithTimeout(parent, std::chrono::seconds(runtime_.cleanup_timeout));
  const core::Context& ctx = cleanup.ctx;
  std::vector<core::Error> errors;

  if (!left.engine_objects_removed) {
    RemoveJobContainers(ctx, errors);
    RemoveJobNetworks(ctx, errors);
    RemoveJobVolumes(ctx, errors);
    left.engine_objects_removed = errors.empty();
  }

  // The host's part is done whatever became of the engine's: the directory
  // goes on the host when no clean-up container can empty it.
  if (job_dir_) {
    if (auto s = RemoveJobWorkdirViaContainer(ctx, parent); !s) {
      const std::string& workdir = job_dir_->path();
      logging::Warn("Failed to remove job workdir " + workdir + ": " + s.error().Message());
      errors.push_back(core::Wrap(s.error(), "remove job workdir " + workdir));
    } else {
      left.work_dir_created = false;
    }
  }
  cleanup.cancel();

  if (errors.empty()) return core::Ok();
  std::vector<std::string> texts;
  texts.reserve(errors.size());
  for (const core::Error& e : errors) texts.push_back(e.Message());
  return core::Fail(core::Error::Wrapped("cleanup errors: " + core::FormatList(texts),
                                         core::Error::Join(errors)));
}

void Executor::RemoveJobContainers(const core::Context& ctx, std::vector<core::Error>& errors) {
  auto listed = docker_->ContainerList(
      ctx, ContainerListOptions{.all = true, .labels = {JobIdLabelKey() + "=" + job_id_}});
  if (!listed) {
    errors.push_back(core::Wrap(listed.error(), "failed to list containers for cleanup"));
    return;
  }
  for (const ContainerSummary& c : *listed) {
    if (auto s = docker_->ContainerStop(
            ctx, c.id, ContainerStopOptions{.timeout_seconds = runtime_.stop_timeout});
        !s) {
      logging::Debug("ContainerStop " + c.id + ": " + s.error().Message() +
                     " (proceeding to force remove)");
    }
    // Its anonymous volumes go with it (never the job's named ones).
    core::Status s = docker_->ContainerRemove(
        ctx, c.id, ContainerRemoveOptions{.force = true, .remove_volumes = true});
    // The engine may be removing it already (a removal asked for before it
    // hung, carried out once it resumed): it is gone once that is done.
    if (!s && IsConflict(s.error())) {
      auto removed = docker_->ContainerWait(ctx, c.id, kWaitConditionRemoved);
      if (removed || IsNotFound(removed.error())) s = core::Ok();
    }
    if (!s && !IsNotFound(s.error())) {
      logging::Warn("Failed to remove container " + c.id +
                    " during cleanup: " + s.error().Message());
      // A container left keeps the job's clean-up unfinished.
      errors.push_back(core::Wrap(s.error(), "remove container " + c.id));
    }
  }
}

void Executor::RemoveJobNetworks(const core::Context& ctx, std::vector<core::Error>& errors) {
  // The network preparation recorded, and any the engine made for the job
  // without the runner learning of it (made once the engine resumed, after
  // the runner had given up waiting).
  std::map<std::string, std::string> networks;  // id -> name
  if (!network_id_.empty()) networks[network_id_] = network_name_;
  const std::string name = JobNetworkName(job_id_);
  auto listed = docker_->NetworkList(ctx, {JobIdLabelKey() + "=" + job_id_});
  if (!listed) {
    errors.push_back(core::Wrap(listed.error(), "failed to list networks for cleanup"));
  } else {
    for (const NetworkSummary& n : *listed) {
      if (n.name == name) networks.emplace(n.id, n.name);
    }
  }
  for (const auto& [id, network] : networks) {
    if (auto s = docker_->NetworkRemove(ctx, id); !s && !IsNotFound(s.error())) {
      logging::Warn("Failed to remove network " + network + ": " + s.error().Message());
      errors.push_back(core::Wrap(s.error(), "remove network " + network));
    }
  }
}

void Executor::RemoveJobVolumes(const core::Context& ctx, std::vector<core::Error>& errors) {
  // Those preparation made, and any of the job's name and label that it
  // did not learn of. A volume of the name that is another job's (or no
  // job's) carries no label of this job and stays.
  std::map<std::string, std::string> volumes;  // engine name -> job volume name
  for (const auto& [name, engine_name] : user_volumes_) volumes[engine_name] = name;
  const std::string prefix = JobVolumeName(job_id_, "");
  auto listed = docker_->VolumeList(ctx, {JobIdLabelKey() + "=" + job_id_});
  if (!listed) {
    errors.push_back(core::Wrap(listed.error(), "failed to list volumes for cleanup"));
  } else {
    for (const Volume& v : *listed) {
      if (v.name.starts_with(prefix)) volumes.emplace(v.name, v.name.substr(prefix.size()));
    }
  }
  for (const auto& [engine_name, name] : volumes) {
    if (auto s = docker_->VolumeRemove(ctx, engine_name, true); !s && !IsNotFound(s.error())) {
      logging::Warn("Failed to remove user volume " + name + " (" + engine_name +
                    "): " + s.error().Message());
      errors.push_back(core::Wrap(s.error(), "remove volume " + engine_name));
    }
  }
}

core::Status Executor::RemoveJobWorkdirViaContainer(const core::Context& ctx,
                                                    const core::Context& removal) {
  const std::string& workdir = job_dir_->path();
  // The clean-up container sees the mounts below the directory as well and
  // would delete through them: they are detached first, and a tree with a
  // mount that stays is left to the removal on the host, which never
  // crosses into one.
  auto mounted = job_dir_->DetachMounts();
  if (!mounted || !mounted->empty()) {
    const std::string why =
        mounted ? mounted->front() + " is still mounted" : mounted.error().Message();
    logging::Warn(why + "; removing job workdir " + workdir + " on the host");
    return job_dir_->Remove();
  }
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
  core::Status s = RunOneShot(ctx, removal, "workdir cleanup container",
                              CleanupContainerName(job_id_), config, host, &created);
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
