// Construction and job preparation of the container executor.
#include "runner/docker/executor.h"

#include <utility>

#include "core/cleanup.h"
#include "core/clock.h"
#include "core/osfile.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/docker/job_layout.h"
#include "runner/job/job_directory.h"
#include "runner/job/job_id.h"
#include "runner/job/output_file.h"
#include "runner/logging/logger.h"

namespace runner::docker {

namespace {

std::chrono::seconds Seconds(int n) { return std::chrono::seconds(n); }

// Why a job does not use the engine volume of its volume's name that is
// there already.
core::Error VolumeTaken(const std::string& job_id, const std::string& name,
                        const std::string& engine_name, const Labels& labels) {
  // Three cases, none of which lets the volume be used: no job label, this job's own id, or
  // another id. A volume labelled "x-1" that job "x-1" finds is still refused, as data of an
  // earlier run.
  auto owner = labels.find(JobIdLabelKey());
  std::string whose = owner == labels.end()     ? "belongs to no job"
                      : owner->second == job_id ? "was left by an earlier run of this job"
                                                : "belongs to job " + core::Quote(owner->second);
  return core::Error::New("job " + job_id + ": engine volume " + engine_name + " for volume " +
                          core::Quote(name) + " exists already and " + whose +
                          "; a job uses only volumes it made");
}

}  // namespace

// Members are initialised in the order the class declares them, so runtime_ has to be declared
// ahead of registry_auth_ and image_pull_timeout_, and clock_ ahead of grace_. They read runtime_
// because settings.runtime has been moved from by then; development_server is a separate field and
// stays readable. Without a grace context, a background one on the same clock takes its place.
Executor::Executor(core::Clock& clock, std::shared_ptr<DockerClient> docker,
                   std::shared_ptr<output::LogUploadClient> log_uploader,
                   std::string working_directory, ExecutorSettings settings,
                   std::shared_ptr<job::JobRecorder> recorder, std::optional<core::Context> grace,
                   std::shared_ptr<output::UploadWorkerKeeper> log_workers)
    : clock_(clock),
      docker_(std::move(docker)),
      log_uploader_(std::move(log_uploader)),
      runtime_(std::move(settings.runtime)),
      development_mode_(settings.development_server),
      working_directory_(std::move(working_directory)),
      registry_auth_(std::make_shared<DockerConfigAuthProvider>(runtime_.docker_config_dir)),
      image_pull_timeout_(Seconds(runtime_.image_pull_timeout)),
      recorder_(std::move(recorder)),
      grace_(grace ? std::move(*grace) : core::Context::Background(clock_)),
      log_workers_(std::move(log_workers)) {}

// A null interpreter counts as "not a workflow", so such a job gets a work directory and an output
// file.
bool Executor::IsWorkflow() const { return interpreter_ && interpreter_->IsWorkflow(); }

// 0 stands both for no security context and for a group of 0; callers take either to mean that no
// ownership has to be changed.
int32_t Executor::FsGroup() const { return security_context_ ? security_context_->fs_group() : 0; }

// PrepareJob pulls the fixer image on this answer and later runs the fixer on the same two
// conditions, spelled out again there. Change them together, or the fixer may start without its
// image having been pulled.
bool Executor::NeedsPermissionFix() const {
  bool has_files =
      !user_volumes_.empty() || !workdir_backed_vols_.empty() || !output_file_path_.empty();
  return has_files && FsGroup() != 0;
}

// The order matters: checks come before anything is made, volumes before the decision on the
// permission fix, and image pulls before the fixer container runs. An error return undoes nothing
// here; the members set so far (network_id_, job_dir_, the volume maps) tell what the job already
// has.
core::Status Executor::PrepareJob(const core::Context& ctx,
                                  const api::varn::VarnRunnerAssignedJob& assignment,
                                  std::shared_ptr<const job::StepInterpreter> interpreter) {
  const std::string& job_id = assignment.job().id();
  // The id names the job's directory, which the clean-up removes whole.
  if (auto valid = job::CheckJobId(job_id); !valid) return valid;
  const api::varn::VarnJobDefinition& definition = assignment.definition();
  // A job the engine or the host would refuse half-way is refused before
  // anything is made for it.
  const bool workflow = interpreter && interpreter->IsWorkflow();
  if (auto valid = ValidateJobDefinition(job_id, definition, workflow); !valid) return valid;
  FinishLeftoverJobs(ctx);
  if (log_uploader_) {
    auto worker = output::UploadWorkerKeeper::GetFrom(log_workers_, clock_);
    if (!worker) return core::Fail(worker.error());
    log_worker_ = *worker;
  }
  job_id_ = job_id;
  interpreter_ = std::move(interpreter);
  // Kept as a pointer, not a copy: the caller's assignment must outlive its use here, and
  // CreateSubPathDirs reads the steps through it.
  assignment_ = &assignment;
  if (definition.has_security_context()) security_context_ = definition.security_context();
  // Begin precedes the network, the first thing made for this job, while WorkDirCreated is
  // reported after the directory exists.
  if (recorder_) recorder_->Begin(job_id_, job::kContainerMode);

  std::string network_name = JobNetworkName(job_id_);
  auto network = docker_->NetworkCreate(
      ctx, network_name,
      NetworkCreateOptions{.driver = "bridge", .labels = {{JobIdLabelKey(), job_id_}}});
  if (!network) {
    return core::Fail(core::Wrap(network.error(), "failed to create network " + network_name));
  }
  // Set after the engine has confirmed the network, so a failed create leaves both members
  // untouched.
  network_id_ = network->id;
  network_name_ = network_name;

  std::set<std::string> sub_path_volumes = DetectVolumesNeedingSubPath(definition.steps());

  // Two things live in the work directory: volumes mounted by subPath and the output file. A
  // workflow without subPath volumes needs neither, so job_dir_ stays unset for it.
  if (!sub_path_volumes.empty() || !IsWorkflow()) {
    if (auto s = CreateJobWorkdir(); !s) return s;
    if (recorder_) recorder_->WorkDirCreated();
  }

  if (!IsWorkflow()) {
    // job_dir_ is set here, because the block above creates it under the same !IsWorkflow()
    // condition.
    auto output = job_dir_->CreateOutputFile();
    if (!output) return core::Fail(output.error());
    output_file_path_ = *output;
  }

  // Each volume gets one of two backings. With volumes "src" and "cache" and just "src" in
  // sub_path_volumes, "src" becomes a directory under the job's directory and "cache" an engine
  // volume named by JobVolumeName.
  for (const api::varn::Volume& volume : definition.volumes()) {
    const std::string& name = volume.name();
    if (sub_path_volumes.contains(name)) {
      if (auto s = CreateWorkdirVolume(name); !s) return s;
      continue;
    }
    std::string engine_name = JobVolumeName(job_id_, name);
    if (auto s = CreateEngineVolume(ctx, name, engine_name); !s) return s;
    // Entered after the create succeeded, so a volume refused as belonging to someone else never
    // counts as this job's.
    user_volumes_[name] = engine_name;
  }

  // Has to follow the volume loop and the output file, whose results it reads. The fixer image
  // joins the steps' images in one pull, since the engine's container create does not pull a
  // missing image itself.
  bool fix = NeedsPermissionFix();
  std::vector<std::string> extra;
  if (fix) extra.push_back(runtime_.permission_fixer_image);
  ImagePuller puller(docker_, runtime_.image_pull_policy, registry_auth_, image_pull_timeout_);
  if (auto s = puller.PullImages(ctx, CollectContainerImages(definition.steps(), extra)); !s) {
    return s;
  }

  if (user_volumes_.empty() && workdir_backed_vols_.empty() && output_file_path_.empty()) {
    return core::Ok();
  }
  if (FsGroup() != 0) {
    if (auto s = FixVolumePermissions(ctx); !s) {
      return core::Fail(core::Wrap(s.error(), "fix volume permissions"));
    }
  }
  return core::Ok();
}

// An empty optional means the job has no output file, as for a workflow; it is not an error.
core::Result<std::optional<std::string>> Executor::ReadJobOutput() const {
  if (!job_dir_ || output_file_path_.empty()) return std::nullopt;
  return job_dir_->ReadOutput();
}

core::Status Executor::CreateJobWorkdir() {
  auto dir = job::JobDirectory::Create(working_directory_, job_id_);
  if (!dir) {
    // Whatever is there is not the job's: it is left as it is.
    if (dir.error().Is(job::ErrJobDirectoryExists())) return core::Fail(dir.error());
    // A promised text that names the path, around the directory's own error,
    // which names it too.
    return core::Fail(core::Wrap(dir.error(), "failed to create job workdir " +
                                                  job::JobWorkDir(working_directory_, job_id_)));
  }
  job_dir_ = std::move(*dir);
  return core::Ok();
}

// Needs job_dir_, so CreateJobWorkdir must have succeeded first.
core::Status Executor::CreateWorkdirVolume(const std::string& name) {
  std::string dir = core::JoinPath({job_dir_->path(), name});
  if (auto s = core::CreateDirectories(dir, 0750); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to create workdir-backed volume " + dir));
  }
  // Recorded before the subPath directories are made, so the volume stays known even if one of
  // them fails.
  workdir_backed_vols_[name] = dir;
  logging::Debug("Created workdir-backed volume " + name + " at " + dir);
  if (auto s = CreateSubPathDirs(name, dir); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to create subPath directories"));
  }
  return core::Ok();
}

// Job ids and volume names may both hold "-", so another job's volume can
// have the name of this one's ("x-1" with "a-b", "x-1-a" with "b"), and the
// engine's create hands back a volume that is there already: the job uses
// only a volume it made, and leaves any other as it is.
core::Status Executor::CreateEngineVolume(const core::Context& ctx, const std::string& name,
                                          const std::string& engine_name) {
  // Here "not found" is the good answer. Any other inspect error stops the job, because it leaves
  // open whether the volume exists.
  auto existing = docker_->VolumeInspect(ctx, engine_name);
  if (existing) return core::Fail(VolumeTaken(job_id_, name, engine_name, existing->labels));
  if (!IsNotFound(existing.error())) {
    return core::Fail(core::Wrap(existing.error(), "failed to inspect volume " + engine_name));
  }
  // The label is what the check after the create relies on: a new volume comes back with this
  // job's id, while one that appeared since the inspect comes back with the labels its maker gave
  // it.
  auto created = docker_->VolumeCreate(
      ctx, VolumeCreateOptions{.name = engine_name, .labels = {{JobIdLabelKey(), job_id_}}});
  if (!created) {
    return core::Fail(core::Wrap(created.error(), "failed to create volume " + engine_name));
  }
  // Another runner's job made it in between.
  if (auto owner = created->labels.find(JobIdLabelKey());
      owner == created->labels.end() || owner->second != job_id_) {
    return core::Fail(VolumeTaken(job_id_, name, engine_name, created->labels));
  }
  return core::Ok();
}

// Mounts of other volumes and mounts without a subPath are passed over, and a repeated subPath is
// handled once. For volume "src", the mounts src:"a", src:"a", src:"" and cache:"b" resolve just
// "a".
core::Status Executor::CreateSubPathDirs(const std::string& volume, const std::string& host_dir) {
  std::set<std::string> done;
  for (const auto& step : assignment_->definition().steps()) {
    if (!step.has_container()) continue;
    for (const auto& m : step.container().volume_mounts()) {
      if (m.volume_name() != volume || m.sub_path().empty()) continue;
      if (!done.insert(m.sub_path()).second) continue;
      // A subPath that cannot be resolved under host_dir fails the whole preparation, before any
      // step container is started.
      auto path = SafeResolveSubPath(host_dir, m.sub_path());
      if (!path) {
        return core::Fail(core::Wrap(path.error(), "create subPath " + core::Quote(m.sub_path())));
      }
      logging::Debug("Pre-created subPath directory " + *path);
    }
  }
  return core::Ok();
}

// The time limit is laid over the parent context, so the removal ends at whichever comes first.
// Force lets the engine remove a container that is still running.
core::Status Executor::ForceRemove(const core::Context& parent, const std::string& id) {
  auto remove = core::WithTimeout(parent, Seconds(runtime_.remove_timeout));
  // With the anonymous volumes its image declares, which nothing would
  // find again; the job's named volumes stay for the job's clean-up.
  core::Status s = docker_->ContainerRemove(
      remove.ctx, id, ContainerRemoveOptions{.force = true, .remove_volumes = true});
  remove.cancel();
  return s;
}

// Takes two contexts: ctx bounds the create, start and wait, and removal serves the clean-up, so
// the container can still be removed after ctx has ended. *created is set to true once the
// container exists and is never reset, so the caller must pass a valid pointer to a false value.
core::Status Executor::RunOneShot(const core::Context& ctx, const core::Context& removal,
                                  std::string_view what, const std::string& name,
                                  const ContainerConfig& config, const HostConfig& host,
                                  bool* created) {
  const std::string noun(what);
  auto made = docker_->ContainerCreate(ctx, config, host, name);
  if (!made) return core::Fail(core::Wrap(made.error(), "create " + noun));
  *created = true;
  // Runs on each return below, success included. A failed removal is logged and does not change
  // the result of the run.
  const core::Cleanup remover([this, &removal, &noun, &name, id = made->id] {
    if (auto s = ForceRemove(removal, id); !s) {
      logging::Warn("Failed to remove " + noun + " " + name + ": " + s.error().Message());
    }
  });

  if (auto s = docker_->ContainerStart(ctx, made->id); !s) {
    return core::Fail(core::Wrap(s.error(), "start " + noun));
  }
  // The wait must come after the start: a container that was never started is already "not
  // running", and the wait would return at once. For the same reason a container that exits before
  // this call is not missed.
  auto waited = docker_->ContainerWait(ctx, made->id, kWaitConditionNotRunning);
  if (!waited) return core::Fail(core::Wrap(waited.error(), "error waiting for " + noun));
  // A wait that succeeds may still carry an error from the engine, so it is checked before the
  // exit code. Exit code 1 of the fixer reads "permission fixer container exited with code 1".
  if (waited->error_message) return core::Fail(noun + " error: " + *waited->error_message);
  if (waited->status_code != 0) {
    return core::Fail(noun + " exited with code " + std::to_string(waited->status_code));
  }
  return core::Ok();
}

// Mounts all of the job's storage into one short-lived container and runs a script there with the
// group and the mounted paths. PrepareJob calls it after the pulls and with a non-zero group.
core::Status Executor::FixVolumePermissions(const core::Context& ctx) {
  int32_t group = FsGroup();
  logging::Debug("Fixing volume permissions (fs_group=" + std::to_string(group) + ")");

  HostConfig host;
  host.network_mode = "none";
  std::vector<std::string> paths;
  // A volume "cache" appears at /volumes/cache. The two loops share that prefix without clashing,
  // because PrepareJob puts a volume name into one map or the other.
  for (const auto& [name, engine_name] : user_volumes_) {
    std::string target = "/volumes/" + name;
    host.mounts.push_back(Mount{.type = "volume", .source = engine_name, .target = target});
    paths.push_back(target);
  }
  // These are host directories, so the source is a path and the mount type "bind", not an engine
  // volume's name.
  for (const auto& [name, dir] : workdir_backed_vols_) {
    std::string target = "/volumes/" + name;
    host.mounts.push_back(Mount{.type = "bind", .source = dir, .target = target});
    paths.push_back(target);
  }
  bool has_output = !output_file_path_.empty();
  if (has_output) {
    host.mounts.push_back(Mount{
        .type = "bind", .source = output_file_path_, .target = std::string(kFixerOutputFilePath)});
  }

  ContainerConfig config;
  config.image = runtime_.permission_fixer_image;
  // Replaces the image's own entrypoint, which would otherwise receive "-c" and the script as its
  // arguments.
  config.entrypoint = std::vector<std::string>{"/bin/sh"};
  config.cmd = std::vector<std::string>{"-c", PermissionFixerScript(group, paths, has_output)};
  config.labels = {{StepLabelKey(), "init-permissions"}, {JobIdLabelKey(), job_id_}};

  bool created = false;
  // The removal runs under grace_ instead of ctx, so cancelling the preparation does not by itself
  // stop the fixer container from being removed.
  if (auto s = RunOneShot(ctx, grace_, "permission fixer container", PermissionFixerName(job_id_),
                          config, host, &created);
      !s) {
    return s;
  }
  logging::Debug("Volume permissions fixed successfully");
  return core::Ok();
}

}  // namespace runner::docker
