/*
 * Runs DefaultJobHandler against a scripted executor and a test service, then checks what reached
 * the service, what the executor was asked to do and what was logged. A test builds a Job with the
 * fixture, gives a Script to Handler, and calls Run; the handler's factory then makes a
 * FakeExecutor that writes into the shared ExecutorLog. Three contexts steer the cancel tests: one
 * for the work, one for the reports and one for the grace. Tests cancel them from the script's
 * hooks or while a reply is held, so the moment of the cancel is fixed and not left to timing.
 */
#include "runner/broker/job_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/sync.h"
#include "core/text.h"
#include "runner/job/executor.h"
#include "runner/job/job_directory.h"
#include "runner/job/output_file.h"
#include "testsupport/base64.h"
#include "testsupport/broker_rig.h"
#include "testsupport/log_capture.h"
#include "testsupport/object_store.h"
#include "testsupport/temp_dir.h"

namespace runner::broker {
namespace {

using testsupport::BrokerRig;

namespace fs = std::filesystem;
using api::varn::Result;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testsupport::Call;

// What one job's executor was asked to do.
struct ExecutorLog {
  // In call order: "prepare", "run N" with the zero-based step index, "output" and "cleanup".
  // Tests compare the whole list, so a call that is missing, extra or out of order fails them.
  std::vector<std::string> calls;
  // Taken from the interpreter handed to PrepareJob, so it shows the handler's choice and not the
  // flag the test set.
  bool workflow = false;
  // Starts as true so that a test expecting a live clean-up context also fails when CleanupJob was
  // never called.
  bool cleanup_context_done = true;
  // What the executor was made with for a step's after-work.
  std::optional<core::Context> grace;
};

// An executor that plays scripted step results and records its calls. With
// `on_prepare` it makes the job's directory as the executors do and hands
// back what its output file holds.
struct Script {
  // Each field has an empty default, so a test names only what it scripts, as in {.steps = ...},
  // and the executor checks every hook before calling it.
  std::optional<core::Error> prepare_error{};
  std::vector<job::StepResult> steps{};  // by index; past the end: success
  // Called with the new job directory once its tollmarsh subdirectory exists, so a test can put an
  // output file there. When unset, no directory is made at all.
  std::function<void(const std::string& job_dir)> on_prepare{};
  // Runs before the executor looks at its context, so a cancel made here marks the step as
  // interrupted.
  std::function<void(int32_t index)> during_step{};
  // Once the step's process has ended, while its log still goes up.
  std::function<void(int32_t index)> after_step{};
  std::optional<core::Error> cleanup_error{};
};

// The handler owns the executor and a test never holds it, so what it saw is written to a shared
// log that the fixture can still read after the job is over.
class FakeExecutor final : public job::JobExecutor {
 public:
  FakeExecutor(Script script, std::shared_ptr<ExecutorLog> log, std::string working_dir)
      : script_(std::move(script)), log_(std::move(log)), working_dir_(std::move(working_dir)) {}

  // The context's state is sampled at the moment of the call, because a test may cancel it before
  // or after and only its state during clean-up matters.
  core::Status CleanupJob(const core::Context& ctx) override {
    log_->calls.push_back("cleanup");
    log_->cleanup_context_done = ctx.Done();
    if (script_.cleanup_error) return core::Fail(*script_.cleanup_error);
    return core::Ok();
  }
  // A scripted error returns before any directory is made. The call is logged first, so a failed
  // preparation still shows "prepare" in the list.
  core::Status PrepareJob(const core::Context&, const api::varn::VarnRunnerAssignedJob& assignment,
                          std::shared_ptr<const job::StepInterpreter> interpreter) override {
    log_->calls.push_back("prepare");
    log_->workflow = interpreter->IsWorkflow();
    if (script_.prepare_error) return core::Fail(*script_.prepare_error);
    // Only this branch sets job_dir_. Scripts without on_prepare leave it empty, and ReadJobOutput
    // then reports no output instead of touching the disk.
    if (script_.on_prepare) {
      auto dir = job::JobDirectory::Create(working_dir_, assignment.job().id());
      if (!dir) return core::Fail(dir.error());
      job_dir_ = *dir;
      fs::create_directories(dir->path() + "/tollmarsh");
      script_.on_prepare(dir->path());
    }
    return core::Ok();
  }
  // Uses the real JobDirectory::ReadOutput, so the size and file type checks seen in
  // OutputFileOfTheJob are the production ones. The method is const but can still log, since the
  // log sits behind a pointer.
  core::Result<std::optional<std::string>> ReadJobOutput() const override {
    log_->calls.push_back("output");
    if (!job_dir_) return std::nullopt;
    return job_dir_->ReadOutput();
  }
  // The order inside matters: during_step, then the look at the context, then after_step. A cancel
  // in the first hook interrupts the step; the same cancel in the second leaves it finished.
  job::StepResult RunStep(const core::Context& ctx, const api::varn::VarnJobStep&,
                          int32_t step_index) override {
    log_->calls.push_back("run " + std::to_string(step_index));
    if (script_.during_step) script_.during_step(step_index);
    // An index past the script's end succeeds, so Handler({}) plays a job of any length in which
    // every step passes.
    job::StepResult result = static_cast<size_t>(step_index) < script_.steps.size()
                                 ? script_.steps[step_index]
                                 : job::StepResult{api::varn::RESULT_SUCCESS, false, std::nullopt};
    // As an executor's process is killed when the job's context ends.
    result.interrupted |= ctx.Done();
    // Comes after interrupted has been settled, so a cancel made here finds a step that had
    // already ended, with interrupted still false.
    if (script_.after_step) script_.after_step(step_index);
    return result;
  }

 private:
  Script script_;
  std::shared_ptr<ExecutorLog> log_;
  std::string working_dir_;
  std::optional<job::JobDirectory> job_dir_;
};

// Builds a result without an error. A tolerated failure is still reported as a failure but does
// not fail a workflow job.
job::StepResult Step(Result result, bool tolerated = false) {
  return {result, tolerated, std::nullopt};
}

class JobHandlerTest : public ::testing::Test {
 protected:
  // A job of `steps` steps, stored as the running one. Cancel `ctx` as
  // the runner's stop does (its reports of finished work go on), or call
  // CancelByService (they end too); cancel `grace` as the end of the stop's
  // grace does (it ends the reports and the after-work).
  struct Job {
    api::varn::VarnRunnerAssignedJob assignment;
    core::CancelableContext ctx = core::WithCancel(core::Context::Background());
    core::CancelableContext grace = core::WithCancel(core::Context::Background());
    // A child of grace, so ending the grace ends the reports too, while cancelling the reports
    // leaves the grace running. ctx is a separate root: cancelling grace does not stop the work.
    core::CancelableContext report = core::WithCancel(grace.ctx);
    std::shared_ptr<BoundJobClient> client;

    // Ends the work and the reports but not the grace, which is why clean-up still gets a live
    // context after a service cancel.
    void CancelByService() const {
      ctx.cancel();
      report.cancel();
    }
  };

  // Sets the workflow flag only when asked; otherwise the flag is absent, which the handler takes
  // as a standard job. Call it after FreshRig, since the job is registered with the current rig's
  // client and service.
  Job NewJob(const std::string& id, int steps, bool workflow = false) {
    Job job;
    job.assignment = rig_->service->NewAssignment(id, steps);
    if (workflow)
      (*job.assignment.mutable_job()->mutable_execution_mode_flags())["IS_WORKFLOW"] = "true";
    // Registers the job under its token with a cancel callback that does the same as
    // CancelByService. The cancel functions are captured by copy, because the local Job is
    // returned from here and a reference to it would dangle.
    auto record = rig_->client->SetJobState(job.assignment.job_token(), "org-1", id,
                                            [work = job.ctx.cancel, report = job.report.cancel] {
                                              work();
                                              report();
                                            });
    job.client = std::make_shared<BoundJobClient>(*rig_->client, record);
    return job;
  }

  // A handler whose executors follow `script`.
  std::unique_ptr<DefaultJobHandler> Handler(Script script) {
    // The factory keeps its own copy of the script but writes log_ through the fixture, so the
    // handler must not be used after the fixture is gone. Anything a script hook captures by
    // reference must live until Run returns.
    return std::make_unique<DefaultJobHandler>(
        core::RealClock(),
        [this, script](
            const api::varn::VarnRunnerAssignedJob&, const std::shared_ptr<JobClient>&,
            const core::Context& grace) -> core::Result<std::unique_ptr<job::JobExecutor>> {
          // A new log for each executor keeps one table row's calls out of the next. Until a
          // factory call happens, log_ is null or still holds the previous row's log.
          log_ = std::make_shared<ExecutorLog>();
          log_->grace = grace;
          return std::make_unique<FakeExecutor>(script, log_, work_.str());
        });
  }

  // The braces fill JobContext by position: work, report, grace. Swapping two of them would still
  // compile, as all three are contexts, but would change what each cancel ends.
  core::Status Run(DefaultJobHandler& handler, const Job& job) {
    return handler.HandleJob({job.ctx.ctx, job.report.ctx, job.grace.ctx}, job.assignment,
                             job.client);
  }

  // The output the job completion carried, decoded.
  std::string CompletedOutput() {
    // Expects exactly one completion. A body without an output field gives an empty string, so a
    // missing output and an empty one look the same to the caller.
    auto done = rig_->service->Calls(Call::kCompleteJob);
    EXPECT_EQ(done.size(), 1u);
    if (done.empty() || !done[0].body.contains("output")) return "";
    auto decoded = testsupport::DecodeBase64(done[0].body["output"].get<std::string>());
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : "";
  }

  // A new service and client, for table rows that must not see each other.
  void FreshRig() { rig_ = std::make_unique<BrokerRig>(); }

  // The runner's working directory, where the executors make the jobs' directories.
  testsupport::TempDir work_;
  // The default rig serves tests with a single job. Tables whose rows count reports replace it
  // through FreshRig, because the service keeps its recorded calls for its lifetime.
  std::unique_ptr<BrokerRig> rig_ = std::make_unique<BrokerRig>();
  std::shared_ptr<ExecutorLog> log_;
};

// An absent or empty flag quietly means a standard job, while an unreadable one means a standard
// job plus a warning. Matching is exact: "True" is accepted, but "tRUE" and " true" are not.
TEST_F(JobHandlerTest, WorkflowFlagChoosesTheInterpreter) {
  struct Case {
    std::optional<std::string> flag;
    bool workflow;
    bool warns;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"", false, false},    {"yes", false, true},
      {"TRUE", true, false},        {"true", true, false}, {"True", true, false},
      {"t", true, false},           {"T", true, false},    {"1", true, false},
      {"0", false, false},          {"f", false, false},   {"FALSE", false, false},
      {"False", false, false},      {"tRUE", false, true}, {" true", false, true},
  };
  // The rows share one rig, so each takes its own job id: the first row runs job-1, the second
  // job-2. The id also appears in the expected warning.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag.value_or("<absent>"));
    const std::string id = "job-" + std::to_string(++n);
    Job job = NewJob(id, 0);
    if (c.flag)
      (*job.assignment.mutable_job()->mutable_execution_mode_flags())["IS_WORKFLOW"] = *c.flag;
    // Lives for one pass of the loop, so the warning count below covers this row alone.
    testsupport::LogCapture logs;
    auto handler = Handler({});
    ASSERT_TRUE(Run(*handler, job));
    EXPECT_EQ(log_->workflow, c.workflow);
    EXPECT_EQ(logs.Count("level=warning"), c.warns ? 1 : 0) << logs.Text();
    if (c.warns) {
      const std::string warning = "Failed to parse IS_WORKFLOW flag for job_id=" + id +
                                  ": parsing " + core::Quote(*c.flag) +
                                  ": invalid syntax. Defaulting to non-workflow execution.";
      EXPECT_EQ(logs.Count("msg=" + core::Quote(warning)), 1) << logs.Text();
    }
  }
}

// Standard jobs stop at the first failure and read the output file even then. Workflow jobs go on
// past failures, stop at an errored step and never read the output.
TEST_F(JobHandlerTest, StepResultsAndTheJobResult) {
  struct Case {
    std::string name;
    bool workflow;
    std::vector<job::StepResult> steps;
    std::vector<std::string> reports;
    std::vector<std::string> calls;
  };
  // In the third row, step 1's failure is tolerated and step 2's is not, so the job ends as
  // FAILURE even though step 3 succeeds. The fourth row has only a skip and a tolerated failure,
  // so its job ends as SUCCESS.
  const Case cases[] = {
      {"standard: a failure stops the job",
       false,
       {Step(api::varn::RESULT_SUCCESS), Step(api::varn::RESULT_FAILURE),
        Step(api::varn::RESULT_SUCCESS)},
       {"start 0", "complete 0 RESULT_SUCCESS", "start 1", "complete 1 RESULT_FAILURE",
        "job RESULT_FAILURE"},
       {"prepare", "run 0", "run 1", "output", "cleanup"}},
      {"standard: all succeed",
       false,
       {Step(api::varn::RESULT_SUCCESS), Step(api::varn::RESULT_SUCCESS)},
       {"start 0", "complete 0 RESULT_SUCCESS", "start 1", "complete 1 RESULT_SUCCESS",
        "job RESULT_SUCCESS"},
       {"prepare", "run 0", "run 1", "output", "cleanup"}},
      {"workflow: failures go on, a tolerated one does not count",
       true,
       {Step(api::varn::RESULT_SUCCESS), Step(api::varn::RESULT_FAILURE, true),
        Step(api::varn::RESULT_FAILURE), Step(api::varn::RESULT_SUCCESS)},
       {"start 0", "complete 0 RESULT_SUCCESS", "start 1", "complete 1 RESULT_FAILURE", "start 2",
        "complete 2 RESULT_FAILURE", "start 3", "complete 3 RESULT_SUCCESS", "job RESULT_FAILURE"},
       {"prepare", "run 0", "run 1", "run 2", "run 3", "cleanup"}},
      {"workflow: only tolerated failures and skips",
       true,
       {Step(api::varn::RESULT_SKIPPED), Step(api::varn::RESULT_FAILURE, true)},
       {"start 0", "complete 0 RESULT_SKIPPED", "start 1", "complete 1 RESULT_FAILURE",
        "job RESULT_SUCCESS"},
       {"prepare", "run 0", "run 1", "cleanup"}},
      {"workflow: an errored step stops the job",
       true,
       {Step(api::varn::RESULT_SUCCESS), Step(api::varn::RESULT_ERRORED),
        Step(api::varn::RESULT_SUCCESS)},
       {"start 0", "complete 0 RESULT_SUCCESS", "start 1", "complete 1 RESULT_ERRORED",
        "job RESULT_ERRORED"},
       {"prepare", "run 0", "run 1", "cleanup"}},
      {"no steps", false, {}, {"job RESULT_SUCCESS"}, {"prepare", "output", "cleanup"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRig();
    Job job = NewJob("job-" + std::to_string(++n), static_cast<int>(c.steps.size()), c.workflow);
    testsupport::LogCapture logs;
    auto handler = Handler({.steps = c.steps});
    ASSERT_TRUE(Run(*handler, job));
    EXPECT_THAT(testsupport::JobReports(*rig_->service), ElementsAreArray(c.reports));
    EXPECT_THAT(log_->calls, ElementsAreArray(c.calls));
    EXPECT_EQ(log_->workflow, c.workflow);
    // The expected log text comes from the last report by cutting the 11 characters of "job
    // RESULT_": "job RESULT_FAILURE" leaves "FAILURE".
    EXPECT_EQ(logs.Count("Completed job " + job.assignment.job().id() + " with result " +
                         c.reports.back().substr(std::string("job RESULT_").size())),
              1)
        << logs.Text();
  }
}

// Logs count steps from 1 and the service counts from 0, so "Executing step 2" goes with "start
// 1". Changing either side alone would break this pairing.
TEST_F(JobHandlerTest, StepNumbersInLogsIndexesOnTheService) {
  Job job = NewJob("job-1", 2);
  job.assignment.mutable_job()->set_url("https://ci.example/jobs/1");
  testsupport::LogCapture logs;
  job::StepResult failed = Step(api::varn::RESULT_FAILURE);
  // An error attached to a failed step is logged but does not become the handler's own error: Run
  // still succeeds, as a failed step is a normal end for a job.
  failed.error = core::Error::New("exit status 1");
  auto handler = Handler({.steps = {Step(api::varn::RESULT_SUCCESS), failed}});
  ASSERT_TRUE(Run(*handler, job));
  EXPECT_THAT(testsupport::JobReports(*rig_->service),
              ElementsAre("start 0", "complete 0 RESULT_SUCCESS", "start 1",
                          "complete 1 RESULT_FAILURE", "job RESULT_FAILURE"));
  for (const std::string& line : std::vector<std::string>{
           "msg=\"Executing step 1\"", "msg=\"Completed step 1: SUCCESS\"",
           "msg=\"Executing step 2\"",
           "msg=\"Failed to execute step 2 for job job-1: exit status 1\"",
           "msg=\"Completed step 2: FAILURE\"",
           "msg=\"Completed job job-1 with result FAILURE\" url=\"https://ci.example/jobs/1\""}) {
    EXPECT_EQ(logs.Count(line), 1) << line << "\n" << logs.Text();
  }
}

// The step's start has already been sent when the cancel comes, so "start 1" stays on the service
// without a matching completion. The output is not read either, yet clean-up runs, and Run returns
// success.
TEST_F(JobHandlerTest, CancelDuringStepTwoReportsNothingMoreAndCleansUp) {
  Job job = NewJob("job-1", 3);
  testsupport::LogCapture logs;
  Script script;
  script.during_step = [&](int32_t index) {
    // Index 1 is the step the logs call step 2. Cancelling only ctx acts as the runner's stop; the
    // report context stays live, so the missing report is due to the interruption and not to a
    // dead context.
    if (index == 1) job.ctx.cancel();
  };
  auto handler = Handler(script);
  ASSERT_TRUE(Run(*handler, job));
  EXPECT_THAT(testsupport::JobReports(*rig_->service),
              ElementsAre("start 0", "complete 0 RESULT_SUCCESS", "start 1"));
  EXPECT_THAT(log_->calls, ElementsAre("prepare", "run 0", "run 1", "cleanup"));
  EXPECT_FALSE(log_->cleanup_context_done);
  EXPECT_EQ(logs.Count("Job job-1 cancelled during step 2"), 1) << logs.Text();
  EXPECT_EQ(logs.Count("Job job-1 context cancelled, skipping job completion"), 1);
}

// The stop, or the service's cancel, comes once the step's process has
// ended, while its log still goes up: the executor tells that the step
// finished, and the stop still lets its report through (and the job's, when
// it was the last step); the service's cancel does not.
TEST_F(JobHandlerTest, AStepThatHadEndedBeforeTheStopIsReported) {
  struct Case {
    std::string name;
    int steps;
    bool by_service;  // else the runner's own stop
    std::vector<std::string> reports;
    std::string logged;
  };
  // In every row the step itself says it was not interrupted. What differs is the report context:
  // it is live in the first two rows, so "complete 0" goes out, and ended in the last, so the step
  // counts as cancelled.
  const Case cases[] = {
      {"the stop after the last step",
       1,
       false,
       {"start 0", "complete 0 RESULT_SUCCESS", "job RESULT_SUCCESS"},
       "Completed job job-1 with result SUCCESS"},
      {"the stop after the first of two: the second never starts",
       2,
       false,
       {"start 0", "complete 0 RESULT_SUCCESS"},
       "Job job-1 cancelled before step 2"},
      {"the service's cancel", 1, true, {"start 0"}, "Job job-1 cancelled during step 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRig();
    Job job = NewJob("job-1", c.steps);
    testsupport::LogCapture logs;
    Script script;
    script.after_step = [&](int32_t index) {
      // Only the first step triggers the cancel. In the one-step rows that is also the last step,
      // which decides whether the job's own result may follow.
      if (index != 0) return;
      if (c.by_service) {
        job.CancelByService();
      } else {
        job.ctx.cancel();
      }
    };
    auto handler = Handler(script);
    ASSERT_TRUE(Run(*handler, job));
    EXPECT_THAT(testsupport::JobReports(*rig_->service), ElementsAreArray(c.reports));
    EXPECT_EQ(logs.Count(c.logged), 1) << logs.Text();
    EXPECT_EQ(log_->calls.back(), "cleanup");
  }
}

// The executor's after-work and the clean-up run under the job's grace: the
// service's cancel does not end it, the end of a stop's grace does.
TEST_F(JobHandlerTest, TheCleanupAndAStepsAfterWorkRunUnderTheGrace) {
  struct Case {
    std::string name;
    bool by_service;  // else the stop, whose grace is already over
    bool grace_ended;
  };
  const Case cases[] = {
      {"the service's cancel", true, false},
      {"a stop past its grace", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRig();
    Job job = NewJob("job-1", 1);
    Script script;
    script.during_step = [&](int32_t) {
      if (c.by_service) {
        job.CancelByService();
      } else {
        // Both must be cancelled here. ctx does not descend from grace, so ending the grace alone
        // would leave the step uninterrupted.
        job.ctx.cancel();
        job.grace.cancel();
      }
    };
    auto handler = Handler(script);
    ASSERT_TRUE(Run(*handler, job));
    EXPECT_THAT(log_->calls, ElementsAre("prepare", "run 0", "cleanup"));
    EXPECT_EQ(log_->cleanup_context_done, c.grace_ended);
    // This is the context the factory was given. Looking at it after the run shows whether the
    // cancel reached the executor's after-work.
    ASSERT_TRUE(log_->grace);
    EXPECT_EQ(log_->grace->Done(), c.grace_ended);
  }
}

// A report in flight when the job's contexts end: the runner's stop lets
// the report of what had finished through (and, once every step has ended,
// the job's); the service's cancel does not.
TEST_F(JobHandlerTest, StopOrServiceCancelWhileAReportIsInFlight) {
  struct Case {
    std::string name;
    Call held;        // the report kind whose reply is held
    int held_index;   // which of that kind (0: the first)
    bool by_service;  // else the runner's own stop
    bool succeeds;
    std::vector<std::string> reports;
  };
  // Each row holds one reply and ends the contexts while it waits. In the second row the first
  // step's result gets through, but "start 1" never follows, because the work context has ended by
  // then.
  const Case cases[] = {
      {"stop while the last step's result is sent",
       Call::kCompleteStep,
       1,
       false,
       true,
       {"start 0", "complete 0 RESULT_SUCCESS", "start 1", "complete 1 RESULT_SUCCESS",
        "job RESULT_SUCCESS"}},
      {"stop while the first step's result is sent: the second never starts",
       Call::kCompleteStep,
       0,
       false,
       true,
       {"start 0", "complete 0 RESULT_SUCCESS"}},
      {"stop while the job's result is sent",
       Call::kCompleteJob,
       0,
       false,
       true,
       {"start 0", "complete 0 RESULT_SUCCESS", "start 1", "complete 1 RESULT_SUCCESS",
        "job RESULT_SUCCESS"}},
      // The held report was recorded before the runner gave up on it.
      {"service cancel while the last step's result is sent",
       Call::kCompleteStep,
       1,
       true,
       false,
       {"start 0", "complete 0 RESULT_SUCCESS", "start 1", "complete 1 RESULT_SUCCESS"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRig();
    Job job = NewJob("job-1", 2);
    auto gate = std::make_shared<testsupport::Gate>();
    // Replies are used in order, so plain ones go ahead of the held one. With held_index 1, the
    // first completion gets a 200 at once and the second waits at the gate.
    for (int i = 0; i < c.held_index; ++i) rig_->service->QueueReply(c.held, {.status = 200});
    rig_->service->QueueReply(c.held, {.status = 200, .hold = gate});
    testsupport::LogCapture logs;
    auto handler = Handler({});
    // Written by the task and read by the test only after Join, which orders the two accesses
    // without a lock.
    core::Status result = core::Ok();
    core::Task running = core::Task::Start([&] { result = Run(*handler, job); }).value();
    // Returns once the report is waiting at the gate. Cancelling earlier could catch the handler
    // before it sent the report, which is a different case.
    ASSERT_TRUE(gate->WaitForWaiting(1));
    if (c.by_service) {
      // The service's cancel ends the report in flight: its reply comes
      // only after the handler has given up on it, or it could still win.
      job.CancelByService();
      running.Join();
      gate->Release();
    } else {
      // The runner's own stop lets the report through: its reply comes.
      job.ctx.cancel();
      gate->Release();
      running.Join();
    }
    EXPECT_EQ(static_cast<bool>(result), c.succeeds) << (result ? "" : result.error().Message());
    EXPECT_THAT(testsupport::JobReports(*rig_->service), ElementsAreArray(c.reports));
    EXPECT_EQ(logs.Count("Completed job job-1 with result SUCCESS"),
              c.reports.back() == "job RESULT_SUCCESS" ? 1 : 0)
        << logs.Text();
    EXPECT_EQ(log_->calls.back(), "cleanup");
  }
}

// Preparation is not skipped for a job that is already cancelled; the handler looks at the cancel
// before each step. So "prepare" and "cleanup" are seen, but no step runs and nothing is reported.
TEST_F(JobHandlerTest, JobCancelledBeforeItsFirstStep) {
  Job job = NewJob("job-1", 2);
  job.ctx.cancel();
  testsupport::LogCapture logs;
  auto handler = Handler({});
  ASSERT_TRUE(Run(*handler, job));
  EXPECT_TRUE(testsupport::JobReports(*rig_->service).empty());
  EXPECT_THAT(log_->calls, ElementsAre("prepare", "cleanup"));
  EXPECT_FALSE(log_->cleanup_context_done);
  EXPECT_EQ(logs.Count("Job job-1 cancelled before step 1"), 1) << logs.Text();
}

// Through the polling loop, so the job task's own report follows the handler's.
TEST_F(JobHandlerTest, PrepareFailureIsShownOnStepZeroAndFailsTheJob) {
  // The handler reports the failure on step 0 and returns the error; the job's own RESULT_ERRORED
  // completion, with the same text as its message, comes from the polling side.
  auto handler = Handler({.prepare_error = core::Error::New("network refused")});
  auto assignment = rig_->service->NewAssignment("job-1", 2);
  rig_->service->QueuePoll(testsupport::PollReply::Job(assignment));
  auto loop = core::WithCancel(core::Context::Background());
  core::Task polling =
      core::Task::Start([&] { (void)rig_->client->StartPolling(loop.ctx, *handler); }).value();
  // The loop is cancelled only after the job's completion has arrived, as an earlier cancel could
  // stop the reports this test is about.
  ASSERT_TRUE(rig_->service->WaitForCalls(Call::kCompleteJob, 1));
  loop.cancel();
  polling.Join();

  const std::string text = "failed to prepare job job-1: network refused";
  EXPECT_THAT(testsupport::JobReports(*rig_->service),
              ElementsAre("start 0", "complete 0 RESULT_ERRORED", "job RESULT_ERRORED"));
  EXPECT_EQ(rig_->service->Calls(Call::kCompleteJob)[0].body.value("message", ""), text);
  EXPECT_THAT(log_->calls, ElementsAre("prepare", "cleanup"));

  // Between the step's start and its completion: one stderr chunk with the text.
  std::vector<std::string> order;
  // Polls are left out because their number depends on timing; the remaining calls come in a fixed
  // order.
  for (const auto& c : rig_->service->Calls()) {
    if (c.call != Call::kPoll) order.push_back(std::string(testsupport::CallName(c.call)));
  }
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(order.front(), testsupport::CallName(Call::kStartStep));
  auto uploads = rig_->service->Calls(Call::kLogUpload);
  ASSERT_EQ(uploads.size(), 1u);
  auto lines = core::SplitString(testsupport::Gunzip(uploads[0].http.body), '\n');
  ASSERT_EQ(lines.size(), 2u);  // one line and the empty piece after its line end
  auto entry = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(entry["log"], text);
  EXPECT_EQ(entry["stream"], "stderr");
  auto starts = rig_->service->Calls(Call::kStartStepLogs);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].step, 0);
  // Both searches find a first occurrence, and their distances from the start are compared: the
  // log must be uploaded before the step is reported as completed.
  auto complete_step = std::find(order.begin(), order.end(),
                                 std::string(testsupport::CallName(Call::kCompleteStep)));
  auto upload =
      std::find(order.begin(), order.end(), std::string(testsupport::CallName(Call::kLogUpload)));
  EXPECT_LT(upload - order.begin(), complete_step - order.begin());
}

// With no step to carry the log, the text can only travel in the returned error. Run calls the
// handler directly, without the polling loop, so no job completion is expected here.
TEST_F(JobHandlerTest, PrepareFailureWithoutStepsIsOnlyReturned) {
  Job job = NewJob("job-1", 0);
  auto handler = Handler({.prepare_error = core::Error::New("no space")});
  auto s = Run(*handler, job);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to prepare job job-1: no space");
  EXPECT_TRUE(rig_->service->Calls(Call::kStartStep).empty());
  EXPECT_THAT(log_->calls, ElementsAre("prepare", "cleanup"));
}

TEST_F(JobHandlerTest, FailedReportsBecomeTheJobsError) {
  struct Case {
    Call fails;
    std::string error_prefix;
    std::vector<std::string> calls;
  };
  // The executor's calls show how far the job got. A refused start report keeps the step from
  // running, a refused step completion comes after "run 0", and a refused job completion comes
  // after the output was read. Clean-up ends all three.
  const Case cases[] = {
      {Call::kStartStep,
       "unable to report step 1 as started for job job-1: ",
       {"prepare", "cleanup"}},
      {Call::kCompleteStep,
       "unable to report step 1 as completed for job job-1: ",
       {"prepare", "run 0", "cleanup"}},
      {Call::kCompleteJob,
       "unable to complete job job-1: ",
       {"prepare", "run 0", "output", "cleanup"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_prefix);
    FreshRig();
    Job job = NewJob("job-1", 1);
    // Refused on every attempt until the short test retry budget is spent.
    for (int i = 0; i < 100; ++i) rig_->service->QueueReply(c.fails, {.status = 500});
    auto handler = Handler({});
    auto s = Run(*handler, job);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), ::testing::StartsWith(c.error_prefix));
    EXPECT_THAT(log_->calls, ElementsAreArray(c.calls));
  }
}

// A clean-up failure gives a warning and leaves the result alone: Run still succeeds, since the
// job had already been completed.
TEST_F(JobHandlerTest, FailedCleanupIsLogged) {
  Job job = NewJob("job-1", 0);
  testsupport::LogCapture logs;
  auto handler = Handler({.cleanup_error = core::Error::New("device busy")});
  ASSERT_TRUE(Run(*handler, job));
  EXPECT_EQ(logs.Count("level=warning msg=\"Cleanup failed for job job-1: device busy\""), 1)
      << logs.Text();
}

TEST_F(JobHandlerTest, OutputFileOfTheJob) {
  // Exactly the largest size allowed, 1048576 bytes. The next row adds one "!" to reach 1048577,
  // which pins the limit from both sides.
  const std::string one_mib(job::kMaxJobOutputSize, 'o');
  struct Case {
    std::string name;
    bool workflow;
    std::function<void(const std::string& job_dir)> make;
    std::string error;  // empty: completed
    std::string output;
  };
  const Case cases[] = {
      {"missing", false, [](const std::string&) {}, "", ""},
      {"exactly 1 MiB", false,
       [&](const std::string& d) { std::ofstream(d + "/tollmarsh/output") << one_mib; }, "",
       one_mib},
      {"1 MiB and one byte", false,
       [&](const std::string& d) { std::ofstream(d + "/tollmarsh/output") << one_mib << "!"; },
       "failed to read output file: output file size 1048577 bytes exceeds 1MB limit", ""},
      {"a symbolic link to a file of the job", false,
       [](const std::string& d) {
         // The target is an ordinary file within the job's own directory, so the refusal can only
         // be due to the link itself and not to where it leads.
         std::ofstream(d + "/real") << "data";
         fs::create_symlink(d + "/real", d + "/tollmarsh/output");
       },
       "failed to read output file: output file <path> is a symlink", ""},
      {"a FIFO", false,
       [](const std::string& d) {
         // Opening a FIFO for reading normally blocks until a writer appears, and none comes here,
         // so a plain open would hang the test. The assertion leaves only this lambda, not the
         // test.
         ASSERT_EQ(::mkfifo((d + "/tollmarsh/output").c_str(), 0600), 0);
       },
       "failed to read output file: output path <path> is not a regular file", ""},
      {"a workflow job's output is not read", true,
       [&](const std::string& d) { std::ofstream(d + "/tollmarsh/output") << one_mib << "!"; }, "",
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRig();
    const std::string id = "job-" + std::to_string(++n);
    Job job = NewJob(id, 1, c.workflow);
    auto handler = Handler({.on_prepare = c.make});
    auto s = Run(*handler, job);
    // Asked of the executor that made the job's directory, standard jobs only.
    EXPECT_EQ(std::count(log_->calls.begin(), log_->calls.end(), "output"), c.workflow ? 0 : 1);
    // Where JobDirectory puts the file for this working directory and id. It is built here because
    // the temporary directory's name is known only at run time.
    const std::string path = work_.str() + "/" + id + "/tollmarsh/output";
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(CompletedOutput(), c.output);
    } else {
      ASSERT_FALSE(s);
      std::string want = c.error;
      // The 6 is the length of "<path>". Errors without the marker, such as the size limit's, are
      // compared unchanged.
      if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, path);
      EXPECT_EQ(s.error().Message(), want);
      // An unreadable output keeps the handler from completing the job; it returns the error
      // instead.
      EXPECT_TRUE(rig_->service->Calls(Call::kCompleteJob).empty());
    }
  }
}

// These jobs are turned down before preparation, so the handler only returns an error and nothing
// is reported, not even on step 0 as a failed preparation would be.
TEST_F(JobHandlerTest, JobsThatCannotStart) {
  struct Case {
    std::function<void(api::varn::VarnRunnerAssignedJob&)> change;
    std::optional<std::string> refused;  // the executor factory's error
    std::string error;
  };
  const Case cases[] = {
      {[](auto&) {}, "no executor for this mode",
       "failed to select executor for job job-1: no executor for this mode"},
      {[](auto& a) { a.clear_definition(); }, std::nullopt, "job definition is nil for job job-1"},
      // Refused in either mode before an executor is made for it.
      {[](auto& a) {
         (*a.mutable_definition()
               ->mutable_steps(0)
               ->mutable_env()
               ->mutable_env())["TOLLMARSH_OUTPUT=/etc/hostile"] = "x";
       },
       std::nullopt,
       "refusing job job-1: invalid environment variable name "
       "\"TOLLMARSH_OUTPUT=/etc/hostile\" in step 1: it holds \"=\""},
  };
  for (const Case& c : cases) {
    Job job = NewJob("job-1", 1);
    c.change(job.assignment);
    int made = 0;
    // Built directly and not through Handler, so that the factory can count its calls and refuse.
    // The fixture's log_ stays unset in this test.
    DefaultJobHandler handler(
        core::RealClock(),
        [&](const api::varn::VarnRunnerAssignedJob&, const std::shared_ptr<JobClient>&,
            const core::Context&) -> core::Result<std::unique_ptr<job::JobExecutor>> {
          ++made;
          if (c.refused) return core::Fail(*c.refused);
          return std::make_unique<FakeExecutor>(Script{}, std::make_shared<ExecutorLog>(),
                                                work_.str());
        });
    auto s = Run(handler, job);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    // The factory runs only in the row where it refuses. The other two jobs are rejected earlier,
    // so no executor exists that would need a clean-up.
    EXPECT_EQ(made, c.refused ? 1 : 0);
  }
  // The rows share one rig, so this single check after the loop covers them all.
  EXPECT_TRUE(testsupport::JobReports(*rig_->service).empty());
}

}  // namespace
}  // namespace runner::broker
