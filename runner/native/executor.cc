#include "runner/native/executor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/osfile.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/job/job_id.h"
#include "runner/job/output_file.h"
#include "runner/logging/logger.h"
#include "runner/native/process_group.h"
#include "runner/output/error_log.h"
#include "runner/output/step_output.h"

namespace runner::native {
namespace {

using api::varn::Result;

constexpr char kRuntimeLink[] = "runtime";
constexpr char kRuntimeImageFlag[] = "TOLLMARSH_RUNTIME_IMAGE";
constexpr char kRuntimeVersionFlag[] = "TOLLMARSH_RUNTIME_VERSION";
constexpr int kMkdirAttempts = 3;
constexpr std::chrono::milliseconds kMkdirWait{100};

std::string FlagValue(const api::varn::VarnRunnerAssignedJob& assignment, const std::string& name) {
  const auto& flags = assignment.job().execution_mode_flags();
  auto it = flags.find(name);
  return it == flags.end() ? "" : it->second;
}

}  // namespace

Executor::Executor(core::Clock& clock, std::shared_ptr<ProcessExecutor> process_executor,
                   std::shared_ptr<output::LogUploadClient> log_uploader, std::string base_dir,
                   ExecutorOptions options, std::shared_ptr<job::JobRecorder> recorder,
                   std::shared_ptr<output::UploadWorkerKeeper> log_workers)
    : clock_(clock),
      process_executor_(std::move(process_executor)),
      log_uploader_(std::move(log_uploader)),
      base_dir_(std::move(base_dir)),
      options_(std::move(options)),
      recorder_(std::move(recorder)),
      log_workers_(std::move(log_workers)) {}

core::Status Executor::PrepareJob(const core::Context& ctx,
                                  const api::varn::VarnRunnerAssignedJob& assignment,
                                  std::shared_ptr<const job::StepInterpreter> interpreter) {
  const std::string& job_id = assignment.job().id();
  // The id names a directory that CleanupJob removes whole.
  if (auto valid = job::CheckJobId(job_id); !valid) return valid;
  // What earlier jobs' clean-ups left goes first: a job handed out again
  // finds its directory gone.
  FinishLeftoverJobs();
  if (log_uploader_) {
    auto worker = output::UploadWorkerKeeper::GetFrom(log_workers_, clock_);
    if (!worker) return core::Fail(worker.error());
    log_worker_ = *worker;
  }

  auto dir = CreateJobDirectory(ctx, job_id);
  if (!dir) {
    // Whatever is there is not the job's: it is left as it is.
    if (dir.error().Is(job::ErrJobDirectoryExists())) return core::Fail(dir.error());
    return core::Fail(core::Wrap(dir.error(), "failed to create working directory"));
  }
  job_id_ = job_id;
  job_dir_ = std::move(*dir);
  output_file_ = job_dir_->OutputFile();
  interpreter_ = std::move(interpreter);
  assignment_ = &assignment;
  processes_ = std::make_unique<JobProcesses>(clock_, job_id_, options_.processes);

  // A standard job's files directory is made with the job's directory,
  // before the record's write to disk: one made right after that flush
  // waits until the file system's journal has written what it changes.
  core::Status files = core::Ok();
  const std::string tool_dir = job::JobFilesDir(job_dir_->path());
  // Its parent was just made: one mkdir as a rule.
  if (!interpreter_->IsWorkflow()) files = core::CreateDirectoriesLeafFirst(tool_dir, 0750);
  // The directory is the first thing a native job makes: its record begins
  // with it (and the cgroup of its processes), one write whose flush to
  // disk runs while the job reports its first step; the step's process
  // waits for it (RunCommandStep).
  if (recorder_) {
    recorder_->BeginWithWorkDir(job_id_, job::kNativeMode, processes_->cgroup_path());
  }
  if (!files)
    return core::Fail(core::Wrap(files.error(), "failed to create tollmarsh dir " + tool_dir));
  if (!interpreter_->IsWorkflow()) return core::Ok();
  return PrepareWorkflow(ctx);
}

core::Result<job::JobDirectory> Executor::CreateJobDirectory(const core::Context& ctx,
                                                             const std::string& job_id) {
  core::Result<job::JobDirectory> made = job::JobDirectory::Create(base_dir_, job_id);
  for (int attempt = 2; attempt <= kMkdirAttempts; ++attempt) {
    // An entry of the job's name stays what it is, however often asked.
    if (made || made.error().Is(job::ErrJobDirectoryExists())) return made;
    options_.wait(ctx, kMkdirWait);
    made = job::JobDirectory::Create(base_dir_, job_id);
  }
  return made;
}

core::Status Executor::PrepareWorkflow(const core::Context& ctx) {
  std::string image_ref = FlagValue(*assignment_, kRuntimeImageFlag);
  if (image_ref.empty()) image_ref = FlagValue(*assignment_, kRuntimeVersionFlag);
  if (image_ref.empty()) {
    return core::Fail("workflow job " + job_id_ + " missing required execution mode flag " +
                      core::Quote(kRuntimeImageFlag) + " (or legacy " +
                      core::Quote(kRuntimeVersionFlag) + ")");
  }

  runtime_cache_ = std::make_unique<Cache>(base_dir_, clock_, options_.runtime_source);
  auto entry_dir = runtime_cache_->GetBinaryDir(ctx, image_ref);
  if (!entry_dir) {
    return core::Fail(
        core::Wrap(entry_dir.error(), "failed to get runtime binary for image " + image_ref));
  }
  logging::Info("Using runtime image " + image_ref + " from " + *entry_dir);

  const std::string tool_dir = job::JobFilesDir(job_dir_->path());
  if (auto s = core::CreateDirectories(tool_dir, 0750); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to create tollmarsh directory"));
  }
  logging::Debug("Ensured tollmarsh directory exists at " + tool_dir);

  const std::string link = core::JoinPath({tool_dir, kRuntimeLink});
  const std::string target = *entry_dir + "/" + std::string(kRuntimeBinaryName);
  int rc;
  while ((rc = ::symlink(target.c_str(), link.c_str())) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    return core::Fail(core::Wrap(core::OsError("symlink", target + " " + link, errno),
                                 "failed to create runtime symlink"));
  }
  logging::Debug("Created runtime symlink: " + link + " -> " + target);
  return core::Ok();
}

job::StepResult Executor::RunStep(const core::Context& ctx, const api::varn::VarnJobStep& step,
                                  int32_t step_index) {
  switch (step.step_case()) {
    case api::varn::VarnJobStep::kCommand:
      return RunCommandStep(ctx, step, step_index);
    case api::varn::VarnJobStep::kContainer:
      return {Result::RESULT_ERRORED, false,
              core::Error::New("native executor cannot run container step: *" +
                               step.container().GetDescriptor()->full_name())};
    default:
      return {Result::RESULT_ERRORED, false, core::Error::New("unknown step type: <nil>")};
  }
}

job::Environment Executor::StepEnvironment(const api::varn::VarnJobStep& step) const {
  job::Environment env = interpreter_->StepEnv(*assignment_, step);
  if (!interpreter_->IsWorkflow()) env.Set(job::kOutputEnvVar, output_file_);
  // A step's own PATH, even an empty one, stays as it is.
  if (!env.Contains("PATH")) {
    const char* path = std::getenv("PATH");
    if (path != nullptr && *path != '\0') env.Set("PATH", path);
  }
  return env;
}

job::StepResult Executor::RunCommandStep(const core::Context& ctx,
                                         const api::varn::VarnJobStep& step, int32_t step_index) {
  if (!interpreter_) {
    return {Result::RESULT_ERRORED, false, core::Error::New("job is not prepared")};
  }
  std::vector<std::string> command(step.command().command().begin(),
                                   step.command().command().end());
  // Formatted only when it is written: it would cost every step.
  if (logging::Process().Enabled(logging::Level::kDebug)) {
    logging::Debug("Command step commands=" + core::FormatList(command));
  }

  output::StepOutput output(clock_, log_uploader_, log_worker_, job_id_, step_index,
                            output::StepOutputOptions{.log = options_.log_options});

  ExecuteOptions exec;
  exec.command = std::move(command);
  const job::Environment env = StepEnvironment(step);
  exec.env = env.vars();
  exec.work_dir = job_dir_->path();
  exec.stdout_writer = &output.Stdout();
  exec.stderr_writer = &output.Stderr();
  exec.cgroup = processes_->cgroup_fd();
  // In the job's cgroup the cgroup names every process of the job, for the
  // job's end and for a killed runner's next start alike: the step's
  // process needs no record of its own then.
  if (exec.cgroup < 0) exec.on_started = [this](pid_t pid) { RecordStepProcess(pid); };
  // The job's record is on disk before any process of its exists: what a
  // power loss leaves running is known to the next `run`.
  if (recorder_) recorder_->AwaitRecorded();
  // The end of the job's context ends every process of the job at once
  // (its cgroup), what left the step's process group too, so that nothing
  // holds the step's output past the kill.
  auto executed = process_executor_->Execute(ctx, exec);
  // Told by how the process ended, not by when Execute returned: a stop
  // that comes after the process exited, while the rest of its output is
  // still being copied, leaves a finished step, whatever happens while its
  // log goes up. An exit status is the process's own (the context's kill
  // is a SIGKILL, which gives none); ended by a signal or with no status
  // known once the context has ended, the context's end killed it, or it
  // never ran.
  const bool interrupted = ctx.Done() && (!executed || executed->exit_code < 0);

  // That its output broke off belongs in the step's log, a cancel's kill
  // too; the reason a step could not run, unless the job is being cancelled.
  if (!executed) {
    if (!executed.error().Is(ErrOutputIncomplete())) {
      output::WriteErrorLog(ctx, output, executed.error());
    } else if (log_uploader_) {
      output.MarkIncomplete(executed.error());
    }
  }
  // Returns once the rest of the step's log is uploaded or has failed, or
  // the runner's stop grace (the log options' stop) is over.
  output.Close();

  if (!executed) {
    return {interpreter_->IsWorkflow() ? Result::RESULT_ERRORED : Result::RESULT_FAILURE, false,
            executed.error(), interrupted};
  }
  job::ExitInterpretation outcome =
      interpreter_->InterpretExitCode(executed->exit_code, step_index);
  return {outcome.result, outcome.tolerated, std::nullopt, interrupted};
}

void Executor::RecordStepProcess(pid_t pid) {
  auto started = ProcessStartTime(pid);
  if (!started) {
    logging::Warn("Failed to record the step process of job " + job_id_ + ": " +
                  started.error().Message());
    return;
  }
  processes_->StepStarted(pid, *started);
  if (recorder_) recorder_->StepProcessStarted(pid, *started);
}

core::Result<std::optional<std::string>> Executor::ReadJobOutput() const {
  if (!job_dir_) return std::nullopt;
  return job_dir_->ReadOutput();
}

core::Status Executor::CleanupJob(const core::Context& ctx) {
  // What the steps left running goes first: nothing of the job's may go on
  // in its directory, nor outlive the job.
  if (processes_) (void)processes_->End(ctx);  // End logs what it ended
  processes_.reset();
  // Its own worker ends here; a kept one idles until the next job.
  log_worker_ = nullptr;
  log_workers_.reset();
  core::Status removed = core::Ok();
  if (job_dir_) removed = job_dir_->Remove();
  if (recorder_) {
    if (removed) {
      recorder_->End();
    } else {
      // What stays (a mount the runner may not detach, another user's
      // files) is tried again by the next job's start or the next `run`.
      recorder_->Leave(job::JobRecord{
          .job_id = job_id_, .mode = std::string(job::kNativeMode), .work_dir_created = true});
    }
  }
  return removed;
}

core::Status Executor::CleanupRecordedJob(const job::JobRecord& record) {
  auto dir = job::JobDirectory::Recorded(base_dir_, record.job_id);
  if (!dir) return core::Fail(dir.error());
  job_id_ = record.job_id;
  if (record.work_dir_created) job_dir_ = std::move(*dir);
  return CleanupJob(core::Context::Background(clock_));
}

void Executor::FinishLeftoverJobs() {
  // Without a record of this job there are none of earlier ones either.
  if (!recorder_) return;
  recorder_->FinishLeftoverJobs(job::kNativeMode, [&](job::JobRecord& left) {
    Executor earlier(clock_, process_executor_, nullptr, base_dir_, options_);
    return earlier.CleanupRecordedJob(left);
  });
}

}  // namespace runner::native
