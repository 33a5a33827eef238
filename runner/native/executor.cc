#include "runner/native/executor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/osfile.h"
#include "core/path.h"
#include "core/text.h"
#include "runner/job/job_id.h"
#include "runner/job/output_file.h"
#include "runner/logging/logger.h"
#include "runner/output/log_writer.h"
#include "runner/output/multi_writer.h"
#include "runner/output/s3_stream_writer.h"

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

// The output writer of one stream: the runner's log, then the step log.
std::shared_ptr<output::MultiWriter> StreamWriter(
    const std::string& stream, const std::shared_ptr<output::S3LogWriter>& log_writer) {
  std::vector<std::shared_ptr<output::Writer>> writers{std::make_shared<output::LogWriter>(stream)};
  if (log_writer) writers.push_back(output::S3StreamWriter::Create(log_writer, stream));
  return std::make_shared<output::MultiWriter>(std::move(writers));
}

}  // namespace

Executor::Executor(std::shared_ptr<ProcessExecutor> process_executor,
                   std::shared_ptr<output::LogUploadClient> log_uploader, std::string base_dir,
                   ExecutorOptions options)
    : process_executor_(std::move(process_executor)),
      log_uploader_(std::move(log_uploader)),
      base_dir_(std::move(base_dir)),
      options_(std::move(options)) {}

core::Status Executor::PrepareJob(const core::Context& ctx,
                                  const api::varn::VarnRunnerAssignedJob& assignment,
                                  std::shared_ptr<const job::StepInterpreter> interpreter) {
  const std::string& job_id = assignment.job().id();
  // The id names a directory that CleanupJob removes whole.
  if (auto valid = job::CheckJobId(job_id); !valid) return valid;

  const std::string work_dir = job::JobWorkDir(base_dir_, job_id);
  if (auto s = CreateJobWorkingDirectory(ctx, work_dir); !s) {
    return core::Fail(core::Wrap(s.error(), "failed to create working directory"));
  }
  job_id_ = job_id;
  work_dir_ = work_dir;
  interpreter_ = std::move(interpreter);
  assignment_ = &assignment;

  if (!interpreter_->IsWorkflow()) {
    const std::string tool_dir = job::JobFilesDir(work_dir_);
    if (auto s = core::CreateDirectories(tool_dir, 0750); !s) {
      return core::Fail(core::Wrap(s.error(), "failed to create tollmarsh dir " + tool_dir));
    }
    return core::Ok();
  }
  return PrepareWorkflow(ctx);
}

core::Status Executor::CreateJobWorkingDirectory(const core::Context& ctx, const std::string& dir) {
  core::Status last;
  for (int attempt = 1; attempt <= kMkdirAttempts; ++attempt) {
    last = core::CreateDirectories(dir, 0750);
    if (last) return last;
    if (attempt < kMkdirAttempts) options_.wait(ctx, kMkdirWait);
  }
  return last;
}

core::Status Executor::PrepareWorkflow(const core::Context& ctx) {
  std::string image_ref = FlagValue(*assignment_, kRuntimeImageFlag);
  if (image_ref.empty()) image_ref = FlagValue(*assignment_, kRuntimeVersionFlag);
  if (image_ref.empty()) {
    return core::Fail("workflow job " + job_id_ + " missing required execution mode flag " +
                      core::Quote(kRuntimeImageFlag) + " (or legacy " +
                      core::Quote(kRuntimeVersionFlag) + ")");
  }

  runtime_cache_ = std::make_unique<Cache>(base_dir_, options_.runtime_source);
  auto entry_dir = runtime_cache_->GetBinaryDir(ctx, image_ref);
  if (!entry_dir) {
    return core::Fail(
        core::Wrap(entry_dir.error(), "failed to get runtime binary for image " + image_ref));
  }
  logging::Info("Using runtime image " + image_ref + " from " + *entry_dir);

  const std::string tool_dir = job::JobFilesDir(work_dir_);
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

job::EnvMap Executor::StepEnvironment(const api::varn::VarnJobStep& step) const {
  job::EnvMap env = interpreter_->StepEnv(*assignment_, step);
  if (!interpreter_->IsWorkflow()) {
    env[std::string(job::kOutputEnvVar)] = job::OutputFilePath(work_dir_);
  }
  // A step's own PATH, even an empty one, stays as it is.
  if (!env.contains("PATH")) {
    const char* path = std::getenv("PATH");
    if (path != nullptr && *path != '\0') env["PATH"] = path;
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
  logging::Debug("Command step commands=" + core::FormatList(command));

  std::shared_ptr<output::S3LogWriter> log_writer;
  if (log_uploader_) {
    log_writer = std::make_shared<output::S3LogWriter>(log_uploader_, job_id_, step_index,
                                                       options_.log_options);
  }
  auto stdout_writer = StreamWriter("stdout", log_writer);
  auto stderr_writer = StreamWriter("stderr", log_writer);

  ExecuteOptions exec;
  exec.command = std::move(command);
  exec.env = StepEnvironment(step);
  exec.work_dir = work_dir_;
  exec.stdout_writer = stdout_writer.get();
  exec.stderr_writer = stderr_writer.get();
  auto executed = process_executor_->Execute(ctx, exec);

  // The reason a step could not run belongs in its log, unless the job is
  // being cancelled.
  if (!executed && log_uploader_ && !ctx.Done()) {
    stderr_writer->Write(executed.error().Message() + "\n");
  }
  stdout_writer->Flush();
  stderr_writer->Flush();
  if (log_writer) log_writer->Close();

  if (!executed) {
    return {interpreter_->IsWorkflow() ? Result::RESULT_ERRORED : Result::RESULT_FAILURE, false,
            executed.error()};
  }
  job::ExitInterpretation outcome =
      interpreter_->InterpretExitCode(executed->exit_code, step_index);
  return {outcome.result, outcome.tolerated, std::nullopt};
}

core::Status Executor::CleanupJob(const core::Context&) {
  if (work_dir_.empty()) return core::Ok();
  std::error_code ec;
  std::filesystem::remove_all(work_dir_, ec);
  if (ec) return core::Fail(core::OsError("unlinkat", work_dir_, ec.value()));
  return core::Ok();
}

}  // namespace runner::native
