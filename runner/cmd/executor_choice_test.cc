/*
 * Runs whole jobs through broker::DefaultJobHandler with a real ExecutorChoice, against a fake job
 * service and, for containers, a fake Docker engine. Most tests build a job with NewJob, add a
 * step, call Run and then read what the service recorded: step and job reports, output and log
 * uploads. They also look at the working directory, where a job's own directory must be gone
 * afterwards. The last test keeps one choice and one handler over three polled jobs, because it
 * checks what is carried from one job to the next.
 */
#include "runner/cmd/executor_choice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/sync.h"
#include "runner/broker/job_client.h"
#include "runner/broker/job_handler.h"
#include "runner/config/config.h"
#include "runner/docker/engine_client.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/job/job_record.h"
#include "runner/native/process_executor.h"
#include "testsupport/base64.h"
#include "testsupport/broker_rig.h"
#include "testsupport/fake_docker_engine.h"
#include "testsupport/object_store.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testsupport::Call;

// Jobs run by the handler as `run` builds it: the executor of each job
// chosen by its mode, with the job settings of `run`'s configuration.
class ExecutorChoiceTest : public ::testing::Test {
 protected:
  // A validated configuration working in `work_`, as `run` has it.
  config::Config Configuration() const {
    config::Config cfg;
    // Feeds validation and the job settings; the job's service calls go through rig_'s client
    // instead.
    cfg.server = "https://vanto.example.com";
    cfg.working_directory = work_.str();
    return cfg;
  }
  // Each Job has its own cancelable context, whose cancel function NewJob registers with the
  // client's job state.
  struct Job {
    api::varn::VarnRunnerAssignedJob assignment;
    core::CancelableContext ctx = core::WithCancel(core::Context::Background());
    std::shared_ptr<broker::BoundJobClient> client;
  };

  // Returns a job without steps; the test adds them to job.assignment before Run. The client is
  // made from the current rig_, so a test that replaces rig_ has to do so first.
  Job NewJob(const std::string& id, api::varn::VarnJobExecutionMode mode) {
    Job job;
    job.assignment = rig_->service->NewAssignment(id, 0);
    job.assignment.mutable_job()->set_required_execution_mode(mode);
    auto record =
        rig_->client->SetJobState(job.assignment.job_token(), "org-1", id, job.ctx.cancel);
    job.client = std::make_shared<broker::BoundJobClient>(*rig_->client, record);
    return job;
  }

  // Takes its own copy of the configuration and validates it before JobSettingsOf reads it. The
  // choice is new on each call, so no log worker or record file is kept between two Runs.
  core::Status Run(std::shared_ptr<docker::DockerClient> engine, const Job& job,
                   config::Config cfg) {
    EXPECT_TRUE(cfg.Validate());
    broker::DefaultJobHandler handler(core::RealClock(),
                                      ExecutorChoice(core::RealClock(), JobSettingsOf(cfg),
                                                     native::SystemProcessExecutor(), engine));
    // Canceling the job ends the first two contexts; the third is the background context, which
    // stays live.
    return handler.HandleJob({job.ctx.ctx, job.ctx.ctx, core::Context::Background()},
                             job.assignment, job.client);
  }
  core::Status Run(std::shared_ptr<docker::DockerClient> engine, const Job& job) {
    return Run(std::move(engine), job, Configuration());
  }

  // The working directory `run` was given, none of the job service's.
  testsupport::TempDir work_;
  // Held by pointer so that a test can swap in a fresh service with no recorded calls.
  std::unique_ptr<testsupport::BrokerRig> rig_ = std::make_unique<testsupport::BrokerRig>();
};

// Both jobs are refused while the executor is being selected, so the error comes back from
// HandleJob and no step begins.
TEST_F(ExecutorChoiceTest, JobsWithoutAnExecutor) {
  struct Case {
    api::varn::VarnJobExecutionMode mode;
    std::string error;
  };
  const Case cases[] = {
      {api::varn::CONTAINER,
       "failed to select executor for job job-1: container execution requested "
       "(mode=CONTAINER) but no Docker client configured"},
      {static_cast<api::varn::VarnJobExecutionMode>(9),
       "failed to select executor for job job-1: unsupported execution mode 9"},
  };
  for (const Case& c : cases) {
    Job job = NewJob("job-1", c.mode);
    // A runnable step is present, so the mode is the only thing left to refuse.
    job.assignment.mutable_definition()->add_steps()->mutable_command()->add_command("true");
    auto s = Run(nullptr, job);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
  }
  // The rig is shared by both cases, so this one check shows that neither reported a start or a
  // completion.
  EXPECT_TRUE(testsupport::JobReports(*rig_->service).empty());
}

TEST_F(ExecutorChoiceTest, NativeJobOutputIsReportedInBase64) {
  for (auto mode : {api::varn::NATIVE, api::varn::MODE_UNKNOWN}) {
    SCOPED_TRACE(api::varn::VarnJobExecutionMode_Name(mode));
    // A new service for each mode keeps the counts exact: the report list holds one job and there
    // is a single kCompleteJob call.
    rig_ = std::make_unique<testsupport::BrokerRig>();
    Job job = NewJob("job-1", mode);
    auto* step = job.assignment.mutable_definition()->add_steps()->mutable_command();
    step->add_command("/bin/sh");
    step->add_command("-c");
    // The shell's printf turns \001 into one byte of value 1, so the output file holds 14 bytes: 6
    // for "hello ", the control byte, and 7 for " output".
    step->add_command("printf 'hello \\001 output' > \"$TOLLMARSH_OUTPUT\"");
    ASSERT_TRUE(Run(nullptr, job));
    EXPECT_THAT(testsupport::JobReports(*rig_->service),
                ElementsAre("start 0", "complete 0 RESULT_SUCCESS", "job RESULT_SUCCESS"));
    auto done = rig_->service->Calls(Call::kCompleteJob);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].body["output"], testsupport::EncodeBase64("hello \001 output"));
    // The clean-up removed the job's work directory.
    EXPECT_FALSE(fs::exists(work_.path() / "job-1"));
  }
}

TEST_F(ExecutorChoiceTest, NativeJobWorksAndIsRecordedInTheGivenWorkingDirectory) {
  Job job = NewJob("job-1", api::varn::NATIVE);
  auto* step = job.assignment.mutable_definition()->add_steps()->mutable_command();
  step->add_command("/bin/sh");
  step->add_command("-c");
  // The step starts in work_/job-1, so ../.runner-job.record is the record in the working
  // directory, read while the job is still running. tr drops whatever is not printable or a
  // newline, leaving text that can be searched for the job ID.
  step->add_command(
      "pwd -P > \"$TOLLMARSH_OUTPUT\"; tr -cd '[:print:]\\n' < ../.runner-job.record >> "
      "\"$TOLLMARSH_OUTPUT\"");
  ASSERT_TRUE(Run(nullptr, job));
  auto done = rig_->service->Calls(Call::kCompleteJob);
  ASSERT_EQ(done.size(), 1u);
  auto output = testsupport::DecodeBase64(done[0].body.value("output", ""));
  ASSERT_TRUE(output);
  // pwd -P prints the path with symbolic links resolved, so the expected prefix has to be resolved
  // too.
  const std::string work = fs::canonical(work_.path()).string();
  EXPECT_THAT(*output, ::testing::StartsWith(work + "/job-1\n"));
  EXPECT_THAT(*output, HasSubstr("job_id: \"job-1\""));
  EXPECT_FALSE(fs::exists(work_.path() / "job-1"));
  // Two separate checks: reading must succeed, and it must find no record, since the job has
  // ended.
  auto ended = job::ReadJobRecord(work_.str());
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_FALSE(*ended);
}

// The container executor gets the working directory, the container-runtime
// section and the development-server flag of `run`'s configuration.
TEST_F(ExecutorChoiceTest, ContainerJobRunsOnTheEngineClientWithRunsSettings) {
  // Both images are registered up front, but only the step's image gets scripted output and an
  // exit code.
  testsupport::FakeDockerEngine engine;
  engine.AddImage("alpine:3.20");
  engine.AddImage("fixer:1");
  engine.SetContainer("alpine:3.20", {.frames = {{1, "from the container\n"}}, .exit_code = 0});
  auto engine_client = docker::EngineClient::Create(engine.Host(), httpclient::DefaultTransport());
  ASSERT_TRUE(engine_client) << engine_client.error().Message();

  Job job = NewJob("job-1", api::varn::CONTAINER);
  auto* definition = job.assignment.mutable_definition();
  definition->mutable_security_context()->set_fs_group(1000);
  definition->add_steps()->mutable_container()->set_image("alpine:3.20");
  config::Config cfg = Configuration();
  // Naming the development host makes development_server true in the job settings. The port and
  // slash must not reach the ExtraHosts entry expected below.
  cfg.server = "https://" + std::string(config::kDevelopmentHost) + ":8443/";
  cfg.container_runtime.permission_fixer_image = "fixer:1";
  cfg.container_runtime.extra_hosts = {"db:10.0.0.5"};
  auto handled = Run(std::shared_ptr<docker::DockerClient>(std::move(*engine_client)), job, cfg);
  ASSERT_TRUE(handled) << handled.error().Message();

  EXPECT_THAT(testsupport::JobReports(*rig_->service),
              ElementsAre("start 0", "complete 0 RESULT_SUCCESS", "job RESULT_SUCCESS"));
  // Gathers the images in the order the containers were created, and keeps the request body of the
  // step's container for the checks on its host settings.
  std::vector<std::string> images;
  std::optional<nlohmann::json> step;
  for (const auto& r : engine.Requests("POST", "/containers/create")) {
    if (!r.body) continue;
    images.push_back(r.body->value("Image", ""));
    if (images.back() == "alpine:3.20") step = r.body;
  }
  EXPECT_THAT(images, ElementsAre("fixer:1", "alpine:3.20", "fixer:1"))
      << "the permission fixer, the step, the work-directory clean-up";
  ASSERT_TRUE(step);
  const auto& host = (*step)["HostConfig"];
  // The development host's entry comes first, followed by the configured one, so both sources have
  // to reach the executor.
  EXPECT_EQ(
      host["ExtraHosts"],
      nlohmann::json({std::string(config::kDevelopmentHost) + ":host-gateway", "db:10.0.0.5"}));
  // The mount's source lies under the configured working directory, in the job's own directory.
  EXPECT_EQ(host["Mounts"][0]["Source"], work_.str() + "/job-1/tollmarsh/output");
  EXPECT_FALSE(fs::exists(work_.path() / "job-1"));
  // The step's output went up through the job's client.
  auto uploads = rig_->service->Calls(Call::kLogUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_THAT(testsupport::Gunzip(uploads[0].http.body), HasSubstr("from the container"));
  // Clean-up left nothing of the job on the engine.
  EXPECT_TRUE(engine.Containers().empty());
  EXPECT_TRUE(engine.Networks().empty());
}

// An executor that prepares its job while the system gives no thread, as
// at a process or cgroup thread limit, and is itself otherwise.
class NoThreadsWhilePreparing final : public job::JobExecutor {
 public:
  explicit NoThreadsWhilePreparing(std::unique_ptr<job::JobExecutor> inner)
      : inner_(std::move(inner)) {}
  core::Status PrepareJob(const core::Context& ctx,
                          const api::varn::VarnRunnerAssignedJob& assignment,
                          std::shared_ptr<const job::StepInterpreter> interpreter) override {
    // Lives until PrepareJob returns, so thread starts fail during preparation only; RunStep and
    // CleanupJob run as usual.
    core::FailThreadStartsForTest no_threads;
    return inner_->PrepareJob(ctx, assignment, std::move(interpreter));
  }
  job::StepResult RunStep(const core::Context& ctx, const api::varn::VarnJobStep& step,
                          int32_t step_index) override {
    return inner_->RunStep(ctx, step, step_index);
  }
  core::Status CleanupJob(const core::Context& ctx) override { return inner_->CleanupJob(ctx); }
  core::Result<std::optional<std::string>> ReadJobOutput() const override {
    return inner_->ReadJobOutput();
  }

 private:
  std::unique_ptr<job::JobExecutor> inner_;
};

// The step log worker is the run's, kept from job to job: a job whose
// worker cannot start is errored, the next one starts it, and a job after
// that needs no thread for it.
TEST_F(ExecutorChoiceTest, AJobWhoseStepLogWorkerCannotStartIsErroredAndPollingGoesOn) {
  ASSERT_TRUE(core::StartRealClock());  // before the threads run out
  config::Config cfg = Configuration();
  ASSERT_TRUE(cfg.Validate());
  // Declared outside the handler's callback, so all three jobs share its log_workers_.
  ExecutorChoice choice(core::RealClock(), JobSettingsOf(cfg), native::SystemProcessExecutor(),
                        nullptr);
  broker::DefaultJobHandler handler(
      core::RealClock(),
      [&](const api::varn::VarnRunnerAssignedJob& assignment,
          const std::shared_ptr<broker::JobClient>& client,
          const core::Context& grace) -> core::Result<std::unique_ptr<job::JobExecutor>> {
        auto executor = choice(assignment, client, grace);
        // Only job-2 is free to start threads while preparing. job-1 therefore fails for lack of a
        // worker, job-2 starts it, and job-3 can succeed only by using the one already running. A
        // failed choice is passed on as it is.
        if (!executor || assignment.job().id() == "job-2") return executor;
        return std::make_unique<NoThreadsWhilePreparing>(std::move(*executor));
      });
  auto loop = core::WithCancel(core::Context::Background());
  // Polling blocks, so it runs on its own thread while the test queues jobs.
  core::Task polling =
      core::Task::Start([&] { (void)rig_->client->StartPolling(loop.ctx, handler); }).value();
  // The runner polls on after each job and runs the next.
  for (int n = 1; n <= 3; ++n) {
    const std::string id = "job-" + std::to_string(n);
    api::varn::VarnRunnerAssignedJob assignment = rig_->service->NewAssignment(id, 0);
    auto* step = assignment.mutable_definition()->add_steps()->mutable_command();
    step->add_command("/bin/sh");
    step->add_command("-c");
    step->add_command("echo from " + id);
    rig_->service->QueuePoll(testsupport::PollReply::Job(assignment));
    // Waits until n jobs have completed before queuing the next, so job-2 starts only after
    // job-1's failure has been fully reported.
    ASSERT_TRUE(rig_->service->WaitForCalls(Call::kCompleteJob, n));
  }
  // Cancel has to come before Join, which otherwise would wait on a loop still polling. After Join
  // no job is running, so the recorded calls are final.
  loop.cancel();
  polling.Join();

  // Each layer adds its prefix: the handler names the job, then comes the log worker, then the
  // thread start with the system's error text.
  const std::string why =
      "failed to prepare job job-1: failed to start the step log worker: failed to start "
      "thread: Resource temporarily unavailable";
  auto done = rig_->service->Calls(Call::kCompleteJob);
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0].body.value("message", ""), why);
  // Three reports per job, in order. job-1 still reports step 0 as started and errored although
  // its preparation failed.
  EXPECT_THAT(testsupport::JobReports(*rig_->service),
              ElementsAre("start 0", "complete 0 RESULT_ERRORED", "job RESULT_ERRORED", "start 0",
                          "complete 0 RESULT_SUCCESS", "job RESULT_SUCCESS", "start 0",
                          "complete 0 RESULT_SUCCESS", "job RESULT_SUCCESS"));
  // The error report needs no thread: job-1's step 0 shows why; each later
  // job's log went up on the worker job-2 started.
  auto uploads = rig_->service->Calls(Call::kLogUpload);
  ASSERT_EQ(uploads.size(), 3u);
  EXPECT_THAT(testsupport::Gunzip(uploads[0].http.body), HasSubstr(why));
  EXPECT_THAT(testsupport::Gunzip(uploads[1].http.body), HasSubstr("from job-2"));
  EXPECT_THAT(testsupport::Gunzip(uploads[2].http.body), HasSubstr("from job-3"));
  // The work directory is gone for the errored job as well as for the two that succeeded.
  for (const char* id : {"job-1", "job-2", "job-3"}) EXPECT_FALSE(fs::exists(work_.path() / id));
}

}  // namespace
}  // namespace runner::cmd
