#include "runner/broker/job_handler.h"

#include <chrono>
#include <string_view>

#include "core/text.h"
#include "runner/job/interpreter.h"
#include "runner/logging/logger.h"
#include "runner/output/error_log.h"
#include "schema/enum_string.h"

namespace runner::broker {
namespace {

using api::varn::Result;

constexpr std::chrono::seconds kPrepareErrorReportTimeout{30};
// What every result's name starts with; the log lines show the rest.
constexpr std::string_view kResultPrefix = "RESULT_";

bool IsWorkflowJob(const api::varn::VarnJob& job) {
  auto flag = job.execution_mode_flags().find("IS_WORKFLOW");
  if (flag == job.execution_mode_flags().end() || flag->second.empty()) return false;
  auto parsed = core::ParseBool(flag->second);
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
  std::shared_ptr<const job::StepInterpreter> steps;
  const job::ControlFlowPolicy* policy;
};

Interpreter MakeInterpreter(bool workflow) {
  if (workflow) {
    auto w = std::make_shared<const job::WorkflowInterpreter>();
    return {w, w.get()};
  }
  auto s = std::make_shared<const job::StandardInterpreter>();
  return {s, s.get()};
}

// Runs the executor's clean-up when the job's handling ends, however it
// ends, under the job's grace, which the job's cancel does not reach: the
// executor derives its time-outs from it, and a stopping runner's grace
// bounds them all.
class CleanupOnExit {
 public:
  CleanupOnExit(job::JobExecutor& executor, const core::Context& grace, std::string job_id)
      : executor_(executor), grace_(grace), job_id_(std::move(job_id)) {}
  CleanupOnExit(const CleanupOnExit&) = delete;
  CleanupOnExit& operator=(const CleanupOnExit&) = delete;
  ~CleanupOnExit() {
    if (auto s = executor_.CleanupJob(grace_); !s) {
      logging::Warn("Cleanup failed for job " + job_id_ + ": " + s.error().Message());
    }
  }

 private:
  job::JobExecutor& executor_;
  const core::Context& grace_;
  std::string job_id_;
};

struct StepsOutcome {
  Result result = api::varn::RESULT_SUCCESS;
  core::Status status = core::Ok();
  // False when the job was stopped before its steps had all run.
  bool finished = true;
};

StepsOutcome Interrupted() { return {api::varn::RESULT_ABORTED, core::Ok(), false}; }

StepsOutcome RunSteps(const JobContext& ctx, job::JobExecutor& executor,
                      const job::ControlFlowPolicy& policy, const std::string& job_id,
                      JobClient& client,
                      const google::protobuf::RepeatedPtrField<api::varn::VarnJobStep>& steps) {
  StepsOutcome outcome;
  for (int32_t index = 0; index < steps.size(); ++index) {
    const std::string number = std::to_string(index + 1);
    if (ctx.work.Done()) {
      logging::Info("Job " + job_id + " cancelled before step " + number);
      return Interrupted();
    }
    if (auto s = client.StartStep(ctx.work, index); !s) {
      return {api::varn::RESULT_ERRORED,
              core::Fail(core::Wrap(
                  s.error(), "unable to report step " + number + " as started for job " + job_id))};
    }
    logging::Info("Executing step " + number);
    job::StepResult step = executor.RunStep(ctx.work, steps[index], index);
    if (step.error) {
      logging::Warn("Failed to execute step " + number + " for job " + job_id + ": " +
                    step.error->Message());
    }
    // Whether the step finished is the executor's to tell, not when it
    // returned: a step whose process had ended before the runner's stop is
    // reported, however long its log took to go up. The service's cancel,
    // or the end of the grace, ends the reports.
    if (step.interrupted || ctx.report.Done()) {
      logging::Info("Job " + job_id + " cancelled during step " + number);
      return Interrupted();
    }
    logging::Info("Completed step " + number + ": " +
                  schema::ShortEnumString(step.result, kResultPrefix));
    if (auto s = client.CompleteStep(ctx.report, index, step.result); !s) {
      // Its report's retries were cut short by the end of the stop's grace
      // (or the service's cancel): the job's task reports nothing further.
      if (ctx.report.Done()) {
        logging::Error("Gave up reporting step " + number + " of job " + job_id +
                       " as completed: " + s.error().Message());
      }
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
void ReportPrepareError(core::Clock& clock, const JobContext& ctx,
                        const std::shared_ptr<JobClient>& client, const std::string& job_id,
                        const core::Error& err) {
  auto report = core::WithTimeout(ctx.work, kPrepareErrorReportTimeout);
  if (auto s = client->StartStep(report.ctx, 0); !s) {
    logging::Warn("Failed to start step for prepare error reporting job=" + job_id + ": " +
                  s.error().Message());
    report.cancel();
    return;
  }
  output::WriteErrorLog(clock, ctx.work, ctx.grace, client, job_id, 0, err);
  if (auto s = client->CompleteStep(report.ctx, 0, api::varn::RESULT_ERRORED); !s) {
    logging::Warn("Failed to complete step for prepare error reporting job=" + job_id + ": " +
                  s.error().Message());
  }
  report.cancel();
}

}  // namespace

DefaultJobHandler::DefaultJobHandler(core::Clock& clock, ExecutorFactory select_executor)
    : clock_(clock), select_executor_(std::move(select_executor)) {}

core::Status DefaultJobHandler::HandleJob(const JobContext& ctx,
                                          const api::varn::VarnRunnerAssignedJob& assignment,
                                          std::shared_ptr<JobClient> client) {
  const api::varn::VarnJob& varn_job = assignment.job();
  const std::string& job_id = varn_job.id();
  // The polling loop refuses such an assignment before it gets here; a
  // handler still keeps its own contract for whoever calls it.
  if (!assignment.has_definition()) return core::Fail("job definition is nil for job " + job_id);
  const api::varn::VarnJobDefinition& definition = assignment.definition();
  // Before anything is made for the job, in either mode.
  if (auto s = job::CheckStepEnvironments(definition); !s) {
    return core::Fail(core::Wrap(s.error(), "refusing job " + job_id));
  }

  Interpreter interpreter = MakeInterpreter(IsWorkflowJob(varn_job));

  auto executor = select_executor_(assignment, client, ctx.grace);
  if (!executor) {
    return core::Fail(core::Wrap(executor.error(), "failed to select executor for job " + job_id));
  }
  CleanupOnExit cleanup(**executor, ctx.grace, job_id);

  if (auto s = (*executor)->PrepareJob(ctx.work, assignment, interpreter.steps); !s) {
    core::Error err = core::Wrap(s.error(), "failed to prepare job " + job_id);
    if (definition.steps_size() > 0 && !ctx.work.Done()) {
      ReportPrepareError(clock_, ctx, client, job_id, err);
    }
    return core::Fail(err);
  }

  StepsOutcome steps =
      RunSteps(ctx, **executor, *interpreter.policy, job_id, *client, definition.steps());
  if (!steps.status) return steps.status;

  // A job whose steps have all run is reported even when the runner stops
  // meanwhile, unless the service has cancelled it.
  if (!steps.finished || ctx.report.Done()) {
    logging::Info("Job " + job_id + " context cancelled, skipping job completion");
    return core::Ok();
  }

  std::string output;
  if (!interpreter.steps->IsWorkflow()) {
    auto read = (*executor)->ReadJobOutput();
    if (!read) return core::Fail(core::Wrap(read.error(), "failed to read output file"));
    if (*read) output = std::move(**read);
  }

  if (auto s = client->CompleteJob(ctx.report, steps.result, std::nullopt, std::move(output)); !s) {
    return core::Fail(core::Wrap(s.error(), "unable to complete job " + job_id));
  }
  logging::Fields fields;
  if (!varn_job.url().empty()) fields.emplace_back("url", varn_job.url());
  logging::Info("Completed job " + job_id + " with result " +
                    schema::ShortEnumString(steps.result, kResultPrefix),
                fields);
  return core::Ok();
}

}  // namespace runner::broker
