// The native executor: runs the steps of one job as processes on the
// runner's own host, in a work directory of the job's own below the
// runner's working directory.
//
// A standard job gets "<work>/tollmarsh/" for its output file, handed to
// every step as TOLLMARSH_OUTPUT; a workflow job gets the runtime tool from
// the runtime-tool cache, linked as "<work>/tollmarsh/runtime". A step sees
// exactly its step environment (plus TOLLMARSH_OUTPUT, and the runner's PATH
// when it sets none); its output goes to the runner's log and to the step
// log upload. Every process the job starts ends with it (job_processes.h):
// at a cancel of the job or a stop of the runner, and, for what a step left
// running, when the job is cleaned up. A clean-up that cannot remove all of
// the job's directory keeps the job among the leftover jobs (job_record.h),
// which the next native job's start finishes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "runner/job/executor.h"
#include "runner/job/interpreter.h"
#include "runner/job/job_directory.h"
#include "runner/job/job_record.h"
#include "runner/native/job_processes.h"
#include "runner/native/process_executor.h"
#include "runner/native/runtime_cache.h"
#include "runner/output/log_upload_client.h"
#include "runner/output/s3_log_writer.h"
#include "runner/output/upload_worker.h"
#include "runner/output/upload_worker_keeper.h"

namespace runner::native {

// Settings a test changes; the defaults are the production ones.
struct ExecutorOptions {
  // Where workflow jobs get the runtime tool from.
  RuntimeCacheSource runtime_source;
  // The step log writers' settings (they run on the executor's clock);
  // their stop is the job's grace (what ends the rest of a step's log once
  // its process has ended).
  output::S3LogWriterOptions log_options;
  // The pause between attempts to create the work directory.
  std::function<void(const core::Context&, std::chrono::nanoseconds)> wait =
      [](const core::Context& ctx, std::chrono::nanoseconds d) { ctx.WaitFor(d); };
  // How the job's processes are kept together.
  JobProcessesOptions processes{};
};

// One per job, owned by the job task and never reused.
class Executor final : public job::JobExecutor {
 public:
  // `log_uploader` may be null: step output then reaches only the runner's
  // log. `recorder`, when given, keeps the job's record in the working
  // directory (what a killed runner's successor cleans up). `clock`, which
  // outlives the executor, is the time of its step logs and runtime cache.
  // `log_workers`, when given, keeps the step log worker from one job to
  // the next (on `clock` too); without it the job starts a worker of its
  // own, which its clean-up ends.
  Executor(core::Clock& clock, std::shared_ptr<ProcessExecutor> process_executor,
           std::shared_ptr<output::LogUploadClient> log_uploader, std::string base_dir,
           ExecutorOptions options = {}, std::shared_ptr<job::JobRecorder> recorder = nullptr,
           std::shared_ptr<output::UploadWorkerKeeper> log_workers = nullptr);

  core::Status CleanupJob(const core::Context& ctx) override;
  core::Status PrepareJob(const core::Context& ctx,
                          const api::varn::VarnRunnerAssignedJob& assignment,
                          std::shared_ptr<const job::StepInterpreter> interpreter) override;
  job::StepResult RunStep(const core::Context& ctx, const api::varn::VarnJobStep& step,
                          int32_t step_index) override;
  core::Result<std::optional<std::string>> ReadJobOutput() const override;

  // Cleans up after the recorded job of a runner that stopped without doing
  // so, or of a clean-up that could not finish: the work directory, when the
  // record says that the runner made it. The executor must be new;
  // CleanupJob's result.
  core::Status CleanupRecordedJob(const job::JobRecord& record);

  // The job's directory; empty until PrepareJob has created it.
  std::string work_dir() const { return job_dir_ ? job_dir_->path() : std::string(); }

 private:
  // Finishes the clean-ups of earlier native jobs that could not finish
  // (what stayed of their directories); a job's start does it first.
  void FinishLeftoverJobs();
  core::Result<job::JobDirectory> CreateJobDirectory(const core::Context& ctx,
                                                     const std::string& job_id);
  core::Status PrepareWorkflow(const core::Context& ctx);
  job::StepResult RunCommandStep(const core::Context& ctx, const api::varn::VarnJobStep& step,
                                 int32_t step_index);
  job::Environment StepEnvironment(const api::varn::VarnJobStep& step) const;
  void RecordStepProcess(pid_t pid);

  core::Clock& clock_;
  const std::shared_ptr<ProcessExecutor> process_executor_;
  const std::shared_ptr<output::LogUploadClient> log_uploader_;
  const std::string base_dir_;
  const ExecutorOptions options_;
  const std::shared_ptr<job::JobRecorder> recorder_;

  std::string job_id_;
  std::optional<job::JobDirectory> job_dir_;
  // The job's output file, which every step's environment shows.
  std::string output_file_;
  std::shared_ptr<const job::StepInterpreter> interpreter_;
  // The caller's, alive until CleanupJob.
  const api::varn::VarnRunnerAssignedJob* assignment_ = nullptr;
  // Kept for the job's life so its background clean-up may finish.
  std::unique_ptr<Cache> runtime_cache_;
  // Where the job's step log worker comes from; let go of at CleanupJob.
  std::shared_ptr<output::UploadWorkerKeeper> log_workers_;
  // Uploads every step's log, from PrepareJob to CleanupJob.
  output::UploadWorker* log_worker_ = nullptr;
  // Every process of the job, from PrepareJob to CleanupJob.
  std::unique_ptr<JobProcesses> processes_;
};

}  // namespace runner::native
