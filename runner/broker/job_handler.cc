#include "runner/broker/job_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "runner/core/gofmt.h"
#include "runner/core/osfile.h"
#include "runner/docker/executor.h"
#include "runner/job/job_id.h"
#include "runner/logging/logger.h"
#include "runner/native/executor.h"
#include "runner/output/error_log.h"

namespace runner::broker {
namespace {

using api::varn::Result;

constexpr std::chrono::seconds kPrepareErrorReportTimeout{30};

// The boolean forms the service's flags use.
core::Result<bool> ParseBool(const std::string& text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return core::Fail("parsing " + core::Quote(text) + ": invalid syntax");
}

bool IsWorkflowJob(const api::varn::VarnJob& job) {
  auto flag = job.execution_mode_flags().find("IS_WORKFLOW");
  if (flag == job.execution_mode_flags().end() || flag->second.empty()) return false;
  auto parsed = ParseBool(flag->second);
  if (!parsed) {
    logging::Warn("Failed to parse IS_WORKFLOW flag for job_id=" + job.id() + ": " +
                  parsed.error().Message() + ". Defaulting to non-workflow execution.");
    return false;
  }
  return *parsed;
}

// The interpreter serves the executor as its StepInterpreter and the step
// loop as its ControlFlowPolicy.
struct Interpreter {
  std::shared_ptr<const util::StepInterpreter> steps;
  const util::ControlFlowPolicy* policy;
};

Interpreter MakeInterpreter(bool workflow) {
  if (workflow) {
    auto w = std::make_shared<const util::WorkflowInterpreter>();
    return {w, w.get()};
  }
  auto s = std::make_shared<const util::StandardInterpreter>();
  return {s, s.get()};
}

std::string ModeName(api::varn::VarnJobExecutionMode mode) {
  const std::string& name = api::varn::VarnJobExecutionMode_Name(mode);
  return name.empty() ? std::to_string(static_cast<int>(mode)) : name;
}

// Runs the executor's clean-up when the job's handling ends, however it
// ends, under a context no cancellation reaches: the executor applies its
// own time-out.
class CleanupOnExit {
 public:
  CleanupOnExit(JobExecutor& executor, std::string job_id)
      : executor_(executor), job_id_(std::move(job_id)) {}
  CleanupOnExit(const CleanupOnExit&) = delete;
  CleanupOnExit& operator=(const CleanupOnExit&) = delete;
  ~CleanupOnExit() {
    if (auto s = executor_.CleanupJob(core::Context::Background()); !s) {
      logging::Warn("Cleanup failed for job " + job_id_ + ": " + s.error().Message());
    }
  }

 private:
  JobExecutor& executor_;
  std::string job_id_;
};

struct StepsOutcome {
  Result result = api::varn::RESULT_SUCCESS;
  core::Status status = core::Ok();
};

StepsOutcome RunSteps(const core::Context& ctx, JobExecutor& executor,
                      const util::ControlFlowPolicy& policy, const std::string& job_id,
                      JobClient& client,
                      const google::protobuf::RepeatedPtrField<api::varn::VarnJobStep>& steps) {
  StepsOutcome outcome;
  for (int32_t index = 0; index < steps.size(); ++index) {
    const std::string number = std::to_string(index + 1);
    if (ctx.Done()) {
      logging::Info("Job " + job_id + " cancelled before step " + number);
      return {api::varn::RESULT_ABORTED, core::Ok()};
    }
    if (auto s = client.StartStep(ctx, index); !s) {
      return {api::varn::RESULT_ERRORED,
              core::Fail(core::Wrap(
                  s.error(), "unable to report step " + number + " as started for job " + job_id))};
    }
    logging::Info("Executing step " + number);
    StepResult step = executor.RunStep(ctx, steps[index], index);
    if (step.error) {
      logging::Warn("Failed to execute step " + number + " for job " + job_id + ": " +
                    step.error->Message());
    }
    if (ctx.Done()) {
      logging::Info("Job " + job_id + " cancelled during step " + number);
      return {api::varn::RESULT_ABORTED, core::Ok()};
    }
    logging::Info("Completed step " + number + ": " + ResultName(step.result));
    if (auto s = client.CompleteStep(ctx, index, step.result); !s) {
      return {api::varn::RESULT_ERRORED,
              core::Fail(core::Wrap(s.error(), "unable to report step " + number +
                                                   " as completed for job " + job_id))};
    }
    if (step.result != api::varn::RESULT_SUCCESS && step.result != api::varn::RESULT_SKIPPED) {
      if (!step.tolerated) outcome.result = step.result;
      if (!policy.ShouldContinueOnFailure(step.result)) return outcome;
    }
  }
  return outcome;
}

// Shows a failed preparation on step 0, so the job's page tells why.
void ReportPrepareError(const core::Context& ctx, const std::shared_ptr<JobClient>& client,
                        const std::string& job_id, const core::Error& err) {
  auto report = core::WithTimeout(ctx, kPrepareErrorReportTimeout);
  if (auto s = client->StartStep(report.ctx, 0); !s) {
    logging::Warn("Failed to start step for prepare error reporting job=" + job_id + ": " +
                  s.error().Message());
    report.cancel();
    return;
  }
  output::WriteErrorLog(client, job_id, 0, err);
  if (auto s = client->CompleteStep(report.ctx, 0, api::varn::RESULT_ERRORED); !s) {
    logging::Warn("Failed to complete step for prepare error reporting job=" + job_id + ": " +
                  s.error().Message());
  }
  report.cancel();
}

}  // namespace

DefaultJobHandler::DefaultJobHandler() : process_executor_(native::NewProcessExecutor()) {}

std::unique_ptr<DefaultJobHandler> NewDefaultJobHandler(std::vector<JobHandlerOption> options) {
  auto handler = std::make_unique<DefaultJobHandler>();
  for (auto& option : options) option(*handler);
  return handler;
}

JobHandlerOption WithDockerClient(std::shared_ptr<docker::DockerClient> client) {
  return [client = std::move(client)](DefaultJobHandler& h) { h.SetDockerClient(client); };
}

core::Status DefaultJobHandler::HandleJob(const core::Context& ctx,
                                          const api::varn::VarnRunnerAssignedJob& assignment,
                                          std::shared_ptr<JobClient> client) {
  const api::varn::VarnJob& job = assignment.job();
  const std::string& job_id = job.id();
  if (!assignment.has_definition()) return core::Fail("job definition is nil for job " + job_id);
  const api::varn::VarnJobDefinition& definition = assignment.definition();

  Interpreter interpreter = MakeInterpreter(IsWorkflowJob(job));

  auto executor = executor_factory_ ? executor_factory_(assignment, client)
                                    : SelectExecutor(assignment, client);
  if (!executor) {
    return core::Fail(core::Wrap(executor.error(), "failed to select executor for job " + job_id));
  }
  CleanupOnExit cleanup(**executor, job_id);

  if (auto s = (*executor)->PrepareJob(ctx, assignment, interpreter.steps); !s) {
    core::Error err = core::Wrap(s.error(), "failed to prepare job " + job_id);
    if (definition.steps_size() > 0 && !ctx.Done()) {
      ReportPrepareError(ctx, client, job_id, err);
    }
    return core::Fail(err);
  }

  StepsOutcome steps =
      RunSteps(ctx, **executor, *interpreter.policy, job_id, *client, definition.steps());
  if (!steps.status) return steps.status;

  if (ctx.Done()) {
    logging::Info("Job " + job_id + " context cancelled, skipping job completion");
    return core::Ok();
  }

  std::string output;
  if (!interpreter.steps->IsWorkflow()) {
    auto read = ReadJobOutput(client->GetConfig().working_directory, job_id);
    if (!read) return core::Fail(core::Wrap(read.error(), "failed to read output file"));
    if (*read) output = std::move(**read);
  }

  if (auto s = client->CompleteJob(ctx, steps.result, std::nullopt, std::move(output)); !s) {
    return core::Fail(core::Wrap(s.error(), "unable to complete job " + job_id));
  }
  logging::Fields fields;
  if (!job.url().empty()) fields.emplace_back("url", job.url());
  logging::Info("Completed job " + job_id + " with result " + ResultName(steps.result), fields);
  return core::Ok();
}

core::Result<std::unique_ptr<JobExecutor>> DefaultJobHandler::SelectExecutor(
    const api::varn::VarnRunnerAssignedJob& assignment, const std::shared_ptr<JobClient>& client) {
  const api::varn::VarnJobExecutionMode mode = assignment.job().required_execution_mode();
  switch (mode) {
    case api::varn::MODE_UNKNOWN:
    case api::varn::NATIVE:
      return std::unique_ptr<JobExecutor>(std::make_unique<native::Executor>(
          process_executor_, client, client->GetConfig().working_directory));
    case api::varn::CONTAINER:
      if (!docker_client_) {
        return core::Fail("container execution requested (mode=" + ModeName(mode) +
                          ") but no Docker client configured");
      }
      return std::unique_ptr<JobExecutor>(
          docker::NewExecutor(docker_client_, client, client->GetConfig()));
    default:
      return core::Fail("unsupported execution mode " + ModeName(mode));
  }
}

core::Result<std::optional<std::string>> ReadJobOutput(const std::string& working_dir,
                                                       const std::string& job_id) {
  if (auto valid = job::CheckJobId(job_id); !valid) return core::Fail(valid.error());
  const std::string path = core::JoinPath({working_dir, job_id, "tollmarsh/output"});

  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return core::Fail(
        core::Wrap(core::OsError("lstat", path, errno), "failed to stat output file"));
  }
  if (S_ISLNK(st.st_mode)) return core::Fail("output file " + path + " is a symlink");
  if (!S_ISREG(st.st_mode)) return core::Fail("output path " + path + " is not a regular file");

  // O_NOFOLLOW refuses a link put in its place since the check; O_NONBLOCK
  // keeps a FIFO put there from holding the open, and the check below
  // refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return core::Fail(core::Wrap(core::OsError("open", path, errno), "failed to open output file"));
  }
  struct CloseOnExit {
    int fd;
    const std::string& path;
    ~CloseOnExit() {
      if (::close(fd) != 0) {
        logging::Warn("Failed to close job output file " + path,
                      {{"error", core::OsError("close", path, errno).Message()}});
      }
    }
  } closer{fd, path};
  if (::fstat(fd, &st) != 0) {
    return core::Fail(
        core::Wrap(core::OsError("fstat", path, errno), "failed to stat output file"));
  }
  if (!S_ISREG(st.st_mode)) return core::Fail("output path " + path + " is not a regular file");

  // One byte past the limit tells an oversized file from one at the limit.
  std::string data(kMaxJobOutputSize + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return core::Fail(
          core::Wrap(core::OsError("read", path, errno), "failed to read output file"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxJobOutputSize) {
    return core::Fail("output file size " + std::to_string(got) + " bytes exceeds 1MB limit");
  }
  data.resize(got);
  return data;
}

std::string ResultName(api::varn::Result result) {
  const std::string& name = api::varn::Result_Name(result);
  if (name.empty()) return std::to_string(static_cast<int>(result));
  constexpr std::string_view kPrefix = "RESULT_";
  return name.starts_with(kPrefix) ? name.substr(kPrefix.size()) : name;
}

}  // namespace runner::broker
