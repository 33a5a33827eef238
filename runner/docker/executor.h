// The container executor: runs the container steps of one job on a Docker
// Engine.
//
// PrepareJob makes the job's engine objects and host files (network,
// volumes, work directory, output file), pulls the images and lets a
// one-shot container give the job's files the job's group. RunStep runs one
// step in a fresh container and streams its output into the step log.
// CleanupJob removes whatever the job left, found on the engine by the
// job's label and name (so also what the engine made after the runner gave
// up waiting for it) and on the host by what preparation recorded; when the
// engine cannot empty the job's directory from a clean-up container (the
// image is missing, the engine refuses, fails or is gone), the directory is
// removed on the host (job::JobDirectory). What a clean-up cannot remove
// stays recorded (job_record.h), and the next container job's start
// removes it first.
//
// An executor is built with the runner's working directory and the
// settings it reads of the configuration (ExecutorSettings); the names,
// labels, volumes, images and files of a job are laid out in job_layout.h.
// It serves one job and is used from that job's task only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "runner/config/config.h"
#include "runner/docker/client.h"
#include "runner/docker/pull.h"
#include "runner/docker/registry_auth.h"
#include "runner/job/executor.h"
#include "runner/job/interpreter.h"
#include "runner/job/job_directory.h"
#include "runner/job/job_record.h"
#include "runner/output/log_upload_client.h"
#include "runner/output/step_output.h"
#include "runner/output/upload_worker.h"
#include "runner/output/upload_worker_keeper.h"
#include "runner/output/writer.h"

namespace runner::docker {

inline constexpr int64_t kStepPidsLimit = 4096;

// What the container executor reads of the runner's validated
// configuration, besides the working directory.
struct ExecutorSettings {
  // The container-runtime section, its defaults filled.
  config::ContainerRuntimeConfig runtime;
  // The server is a development server (config::Config::IsDevelopmentServer):
  // job containers then reach config::kDevelopmentHost on the host.
  bool development_server = false;
};

class Executor final : public job::JobExecutor {
 public:
  // The job's directory goes below `working_directory`. `log_uploader` may
  // be null: step output then goes to the runner's own standard output and
  // standard error. `recorder`, when given, keeps the job's record in the
  // working directory (what a killed runner's successor cleans up).
  // `grace` ends what a step owes once its container has run (the rest of
  // its log, the container's removal, under time-outs of their own): the
  // job's grace, which the job's cancel does not end; none: a grace that
  // never ends. `clock`, which outlives the executor, is the time of its
  // step logs and of the grace it makes. `log_workers`, when given, keeps
  // the step log worker from one job to the next (on `clock` too); without
  // it the job starts a worker of its own, which its clean-up ends.
  Executor(core::Clock& clock, std::shared_ptr<DockerClient> docker,
           std::shared_ptr<output::LogUploadClient> log_uploader, std::string working_directory,
           ExecutorSettings settings, std::shared_ptr<job::JobRecorder> recorder = nullptr,
           std::optional<core::Context> grace = std::nullopt,
           std::shared_ptr<output::UploadWorkerKeeper> log_workers = nullptr);

  core::Status PrepareJob(const core::Context& ctx,
                          const api::varn::VarnRunnerAssignedJob& assignment,
                          std::shared_ptr<const job::StepInterpreter> interpreter) override;
  job::StepResult RunStep(const core::Context& ctx, const api::varn::VarnJobStep& step,
                          int32_t step_index) override;
  core::Result<std::optional<std::string>> ReadJobOutput() const override;
  // Runs under time-outs taken from `ctx` (the clean-up time-out for the
  // whole, the remove time-out for the work-directory clean-up container),
  // so it also runs in full after the job's own context has ended. What it
  // cannot remove stays in the job's record, among the leftover jobs.
  core::Status CleanupJob(const core::Context& ctx) override;
  // Cleans up after a recorded job, one whose runner stopped without doing
  // so or whose clean-up did not finish: the job's containers, network and
  // volumes, found on the engine by the job's label and name (unless the
  // record says they are removed), and its work directory when the record
  // says that the runner made it. `record` is left saying what is still to
  // remove. The executor must be new.
  core::Status CleanupRecordedJob(const core::Context& ctx, job::JobRecord& record);

  // What preparation recorded, for tests and diagnostics.
  std::string job_workdir() const { return job_dir_ ? job_dir_->path() : std::string(); }
  const std::string& output_file_path() const { return output_file_path_; }
  const std::string& network_name() const { return network_name_; }

 private:
  bool IsWorkflow() const;
  bool NeedsPermissionFix() const;
  int32_t FsGroup() const;
  core::Status CreateJobWorkdir();
  core::Status CreateWorkdirVolume(const std::string& name);
  core::Status CreateEngineVolume(const core::Context& ctx, const std::string& name,
                                  const std::string& engine_name);
  core::Status CreateSubPathDirs(const std::string& volume, const std::string& host_dir);
  core::Status FixVolumePermissions(const core::Context& ctx);
  // Runs a one-shot container to its end and force-removes it however that
  // goes, under the remove time-out from `removal` (which `ctx` ending does
  // not end). `what` names it in errors ("permission fixer container");
  // `created` tells whether the engine made it.
  core::Status RunOneShot(const core::Context& ctx, const core::Context& removal,
                          std::string_view what, const std::string& name,
                          const ContainerConfig& config, const HostConfig& host, bool* created);
  // Force-removes a container under the remove time-out from `parent`, so a
  // cancelled job still gets rid of it.
  core::Status ForceRemove(const core::Context& parent, const std::string& id);

  job::StepResult RunContainerStep(const core::Context& ctx,
                                   const api::varn::VarnJobStepContainer& step,
                                   const api::varn::VarnJobStep& full_step, int32_t step_index);
  core::Result<std::vector<Mount>> StepMounts(const api::varn::VarnJobStepContainer& step);
  std::vector<std::string> SupplementalGroups() const;
  std::vector<std::string> ExtraHosts() const;
  // Where a step's output goes and how much of each stream got there.
  struct StepLogCopy {
    // Makes the destinations (once; later calls do nothing).
    std::function<void()> make;
    std::function<output::Writer&()> out;
    std::function<output::Writer&()> err;
    // Payload bytes handed on, of stdout and of stderr.
    std::array<uint64_t, 2> delivered{};
    // The follow stream gave something.
    bool attached = false;
  };
  // Runs the container's follow stream beside its wait and, once it has
  // exited, reads what the stream did not deliver, so every byte reaches
  // `step_output` (made here, once the engine has answered; the caller
  // closes it) once and in order.
  job::StepResult StreamAndWait(const core::Context& ctx, const std::string& id,
                                const std::string& name, int32_t step_index,
                                std::optional<output::StepOutput>& step_output, bool& exited);
  // Copies the follow stream into `copy` until it ends.
  core::Status StreamLogs(const core::Context& ctx, const std::string& id, StepLogCopy& copy);
  // A read without follow after the exit, past what `copy` already holds;
  // an error when the two cannot be put together.
  core::Status ReadRestOfLogs(const core::Context& ctx, const std::string& id, StepLogCopy& copy);
  // `exited`: the engine told how the container ended.
  job::StepResult WaitForExit(const core::Context& ctx, const std::string& id, int32_t step_index,
                              bool& exited);

  // Before a job makes anything: what earlier container jobs' clean-ups
  // left (the engine was down or hung) is removed, while the engine answers.
  void FinishLeftoverJobs(const core::Context& ctx);
  // Removes what the job left; `left`, the job's record, ends saying what
  // is still to remove. An error lists every failure.
  core::Status Cleanup(const core::Context& ctx, job::JobRecord& left);
  // Each adds its failures to `errors`.
  void RemoveJobContainers(const core::Context& ctx, std::vector<core::Error>& errors);
  void RemoveJobNetworks(const core::Context& ctx, std::vector<core::Error>& errors);
  void RemoveJobVolumes(const core::Context& ctx, std::vector<core::Error>& errors);
  core::Status RemoveJobWorkdirViaContainer(const core::Context& ctx, const core::Context& removal);

  core::Clock& clock_;
  std::shared_ptr<DockerClient> docker_;
  std::shared_ptr<output::LogUploadClient> log_uploader_;
  config::ContainerRuntimeConfig runtime_;
  bool development_mode_ = false;
  std::string working_directory_;
  std::shared_ptr<RegistryAuthProvider> registry_auth_;
  std::chrono::nanoseconds image_pull_timeout_{0};
  std::shared_ptr<job::JobRecorder> recorder_;
  core::Context grace_;

  // Set by PrepareJob, read by the later calls.
  std::string job_id_;
  std::string network_id_;
  std::string network_name_;
  std::map<std::string, std::string> user_volumes_;         // job name -> engine name
  std::map<std::string, std::string> workdir_backed_vols_;  // job name -> host directory
  std::optional<job::JobDirectory> job_dir_;
  std::string output_file_path_;
  std::shared_ptr<const job::StepInterpreter> interpreter_;
  // The caller's, alive until CleanupJob.
  const api::varn::VarnRunnerAssignedJob* assignment_ = nullptr;
  std::optional<api::varn::SecurityContext> security_context_;
  // Where the job's step log worker comes from; let go of at CleanupJob.
  std::shared_ptr<output::UploadWorkerKeeper> log_workers_;
  // Uploads every step's log, from PrepareJob to CleanupJob.
  output::UploadWorker* log_worker_ = nullptr;
};

}  // namespace runner::docker
