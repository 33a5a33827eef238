// Container jobs end to end on a real Docker Engine (the private dockerd of
// the test fixture). One job as configured for the "docker" mode on the
// fixture's socket: the runner pulls nothing (the image is there), runs the
// step in a container, ships its log and hands back the output file. What
// a job leaves on the engine when the engine is stopped, killed or frozen
// under it, or when `run` has no engine for a killed runner's job, is
// removed once a `run` reaches the engine again. A volume of the job's name
// that is another job's is never used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "runner/docker/engine_client.h"
#include "runner/docker/job_layout.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/job/job_record.h"
#include "runner/workdir/workdir.h"
#include "tests/e2e.h"
#include "testsupport/dockerd_fixture.h"
#include "testsupport/eventually.h"
#include "testsupport/object_store.h"
#include "testsupport/registered_runner.h"
#include "testsupport/registration_token.h"
#include "testsupport/signing.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::Call;
using testsupport::PollReply;

constexpr auto kLong = std::chrono::seconds(120);

// The test's own client of the private dockerd: what is on the engine.
class Engine {
 public:
  explicit Engine(const testsupport::Dockerd& dockerd) {
    auto client = runner::docker::EngineClient::Create(dockerd.Host(),
                                                       runner::httpclient::DefaultTransport());
    EXPECT_TRUE(client) << client.error().Message();
    if (client) client_ = *client;
  }
  runner::docker::EngineClient& client() { return *client_; }

  // A job's containers, network and volumes, found by its label:
  // "container <name>", "network <name>", "volume <name>".
  std::vector<std::string> ObjectsOf(const std::string& job_id) {
    const std::string label = runner::docker::JobIdLabelKey() + "=" + job_id;
    std::vector<std::string> out;
    auto containers = client_->ContainerList(ctx_, {.all = true, .labels = {label}});
    EXPECT_TRUE(containers) << containers.error().Message();
    if (containers) {
      for (const auto& c : *containers) {
        out.push_back("container " + (c.names.empty() ? c.id : c.names[0].substr(1)));
      }
    }
    auto networks = client_->NetworkList(ctx_, {label});
    EXPECT_TRUE(networks) << networks.error().Message();
    if (networks) {
      for (const auto& n : *networks) out.push_back("network " + n.name);
    }
    auto volumes = client_->VolumeList(ctx_, {label});
    EXPECT_TRUE(volumes) << volumes.error().Message();
    if (volumes) {
      for (const auto& v : *volumes) out.push_back("volume " + v.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the job's first step runs in its container.
  bool StepRuns(const std::string& job_id) {
    auto listed =
        client_->ContainerList(ctx_, {.labels = {runner::docker::JobIdLabelKey() + "=" + job_id}});
    return listed && std::any_of(listed->begin(), listed->end(), [](const auto& c) {
             auto step = c.labels.find(runner::docker::StepLabelKey());
             return c.state == "running" && step != c.labels.end() && step->second == "0";
           });
  }

 private:
  core::Context ctx_ = core::Context::Background();
  std::shared_ptr<runner::docker::EngineClient> client_;
};

// config.yaml's lines for the "docker" mode on the fixture's socket, with
// clean-up time-outs short enough that a frozen engine costs a test
// seconds, not minutes.
std::string DockerMode(const testsupport::Dockerd& dockerd) {
  return "execution_modes:\n    - docker\ncontainer_runtime:\n    socket_path: " +
         dockerd.Socket() +
         "\n    cleanup_timeout_seconds: 5\n    stop_timeout_seconds: 2\n"
         "    remove_timeout_seconds: 3\n";
}

// Switches the runner in `dir` between the "docker" and "native" modes.
void SetMode(const testsupport::TempDir& dir, const std::string& from, const std::string& to) {
  const std::string yaml = dir.Read("config.yaml");
  dir.Write("config.yaml", e2e::ReplaceAll(yaml, "    - " + from + "\n", "    - " + to + "\n"));
}

// A standard container job whose one step runs `script` in busybox with
// the job's volume `volume` at /v.
api::varn::VarnRunnerAssignedJob ContainerJob(testsupport::JobService& service,
                                              const std::string& id, const std::string& script,
                                              const std::string& volume = "cache") {
  api::varn::VarnRunnerAssignedJob job = service.NewAssignment(id, 0);
  job.mutable_job()->set_required_execution_mode(api::varn::CONTAINER);
  api::varn::VarnJobDefinition* definition = job.mutable_definition();
  definition->mutable_security_context()->set_fs_group(1000);
  definition->add_volumes()->set_name(volume);
  auto* step = definition->add_steps()->mutable_container();
  step->set_image(testsupport::Dockerd::kBusyboxImage);
  step->set_command("/bin/sh");
  step->add_args("-c");
  step->add_args(script);
  auto* mount = step->add_volume_mounts();
  mount->set_volume_name(volume);
  mount->set_mount_path("/v");
  return job;
}

// Starts `run` in `dir` once no earlier runner's poll is held, and waits
// for its first poll: it has recovered by then.
std::unique_ptr<testsupport::ChildProcess> StartRunToItsFirstPoll(
    const testsupport::TempDir& dir, testsupport::JobService& service) {
  EXPECT_TRUE(testsupport::Eventually([&] { return service.HeldPolls() == 0; }));
  const size_t polls = service.Calls(Call::kPoll).size();
  auto runner = e2e::StartRun(dir.str());
  EXPECT_TRUE(service.WaitForCalls(Call::kPoll, polls + 1, kLong)) << runner->Out();
  return runner;
}

void Stop(std::unique_ptr<testsupport::ChildProcess>& runner) {
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->out;
}

TEST(ContainerJob, RunsOnTheEngineEndToEnd) {
  testsupport::Dockerd& dockerd = testsupport::SharedDockerd();
  if (!dockerd.Available()) GTEST_SKIP() << "no private dockerd: " << dockerd.SkipReason();
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::ObjectStore store;
  service.SetLogUploadBaseUrl(store.Url() + "/logs");
  const std::string token = testsupport::RegistrationToken(service.Url(), "org-1");
  testsupport::ProcessResult configured =
      e2e::Run({"configure", "--token-stdin", "--execution-mode", "docker",
                "--container-socket-path", dockerd.Socket(), "--name", "engine-box"},
               dir.str(), token + "\n");
  ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;
  auto registered = service.Calls(Call::kRegister);
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].body["execution_modes"], (nlohmann::json{"container"}));
  const std::string yaml = dir.Read("config.yaml");
  EXPECT_THAT(yaml, HasSubstr("execution_modes:\n    - docker\n"));
  EXPECT_THAT(yaml, HasSubstr("container_runtime:\n    socket_path: " + dockerd.Socket() + "\n"));

  api::varn::VarnRunnerAssignedJob job = service.NewAssignment("job-ctr", 0);
  job.mutable_job()->set_required_execution_mode(api::varn::CONTAINER);
  // The job's files belong to this group inside and outside the container.
  job.mutable_definition()->mutable_security_context()->set_fs_group(1000);
  auto* step = job.mutable_definition()->add_steps()->mutable_container();
  step->set_image(testsupport::Dockerd::kBusyboxImage);
  step->set_command("/bin/sh");
  step->add_args("-c");
  step->add_args("echo hello from a container; echo built=yes > \"$TOLLMARSH_OUTPUT\"");
  service.QueuePoll(PollReply::Job(job));

  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out() << dockerd.Log();
  EXPECT_THAT(runner->Out(),
              HasSubstr("msg=\"Docker client connected via " + dockerd.Socket() + "\""));
  auto steps = service.Calls(Call::kCompleteStep);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].body.value("result", ""), "RESULT_SUCCESS") << runner->Out();
  auto done = service.Calls(Call::kCompleteJob);
  EXPECT_EQ(done[0].body.value("result", ""), "RESULT_SUCCESS");
  EXPECT_EQ(done[0].body.value("output", ""), testsupport::EncodeBase64("built=yes\n"));
  std::vector<std::string> logged;
  for (const auto& l : store.Lines()) logged.push_back(l.stream + ": " + l.log);
  EXPECT_THAT(logged, testing::Contains("stdout: hello from a container"));

  // Stop only once the runner has had the completion's answer.
  ASSERT_TRUE(runner->WaitForOut("Completed job job-ctr with result SUCCESS")) << runner->Out();
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->out;
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "job-ctr"));
}

// A runner killed during a container job and started again without the
// "docker" mode cannot reach the job's engine objects: it removes the job's
// directory, keeps the record of what is left on the engine, and claims no
// recovery; the next `run` with the engine removes the rest.
TEST(ContainerJob, AKilledRunnersJobWaitsForARunWithTheEngine) {
  testsupport::Dockerd& dockerd = testsupport::SharedDockerd();
  if (!dockerd.Available()) GTEST_SKIP() << "no private dockerd: " << dockerd.SkipReason();
  Engine engine(dockerd);
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir, "runner-1", DockerMode(dockerd));
  service.QueuePoll(PollReply::Job(ContainerJob(service, "job-k", "sleep 600")));
  auto killed = e2e::StartRun(dir.str());
  ASSERT_TRUE(testsupport::Eventually([&] { return engine.StepRuns("job-k"); }, kLong))
      << killed->Out() << dockerd.Log();
  killed->Signal(SIGKILL);
  ASSERT_TRUE(killed->Wait(kLong));
  const std::vector<std::string> left = {"container varn-job-job-k-step-0",
                                         "network varn-job-net-job-k",
                                         "volume varn-job-vol-job-k-cache"};
  ASSERT_EQ(engine.ObjectsOf("job-k"), left);
  ASSERT_TRUE(fs::exists(dir.path() / "job-k"));

  SetMode(dir, "docker", "native");
  auto native = StartRunToItsFirstPoll(dir, service);
  EXPECT_THAT(native->Out(),
              HasSubstr("Cleanup failed for job job-k: no Docker client configured"));
  EXPECT_THAT(native->Out(), testing::Not(HasSubstr("Recovered job")));
  EXPECT_FALSE(fs::exists(dir.path() / "job-k"));
  EXPECT_EQ(engine.ObjectsOf("job-k"), left);
  Stop(native);

  SetMode(dir, "native", "docker");
  auto with_engine = StartRunToItsFirstPoll(dir, service);
  EXPECT_THAT(with_engine->Out(), HasSubstr("Finished cleaning up after job job-k (container)"));
  EXPECT_EQ(engine.ObjectsOf("job-k"), std::vector<std::string>{}) << with_engine->Out();
  EXPECT_FALSE(fs::exists(dir.path() / runner::workdir::kLeftoverJobsFileName));
  auto record = runner::job::ReadJobRecord(dir.str());
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_FALSE(*record);
  Stop(with_engine);
}

// The engine stops, dies or hangs under a running container step: the
// job's clean-up cannot reach it. Its directory goes on the host, and its
// container, network and volume are removed once the engine answers again,
// by the next container job's start or by the next `run`.
TEST(ContainerJob, WhatAnEngineInTroubleKeptIsRemovedOnceItAnswers) {
  enum class Trouble { kStopped, kKilled, kFrozen };
  struct Case {
    std::string name;
    Trouble trouble;
    bool next_run;  // else the next job's start
  };
  const Case cases[] = {
      {"stopped and started again; the next job", Trouble::kStopped, false},
      {"killed and started again; the next run", Trouble::kKilled, true},
      {"frozen while the job is cancelled; the next job", Trouble::kFrozen, false},
  };
  testsupport::Dockerd& dockerd = testsupport::SharedDockerd();
  if (!dockerd.Available()) GTEST_SKIP() << "no private dockerd: " << dockerd.SkipReason();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine(dockerd);
    testsupport::TempDir dir;
    testsupport::JobService service;
    testsupport::WriteRegisteredRunner(service, dir, "runner-1", DockerMode(dockerd));
    service.QueuePoll(PollReply::Job(ContainerJob(service, "job-1", "sleep 600")));
    auto runner = e2e::StartRun(dir.str());
    ASSERT_TRUE(testsupport::Eventually([&] { return engine.StepRuns("job-1"); }, kLong))
        << runner->Out() << dockerd.Log();

    switch (c.trouble) {
      case Trouble::kStopped:
        dockerd.EndDockerd(testsupport::Dockerd::Ending::kStop);
        break;
      case Trouble::kKilled:
        dockerd.EndDockerd(testsupport::Dockerd::Ending::kKill);
        break;
      case Trouble::kFrozen:
        dockerd.Freeze();
        service.QueuePoll(PollReply::Cancel("cancelled by user"));
        break;
    }
    ASSERT_TRUE(runner->WaitForOut("Cleanup failed for job job-1: ", kLong)) << runner->Out();
    EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(dir.path() / "job-1"); }));
    if (c.trouble == Trouble::kFrozen) {
      dockerd.Thaw();
    } else {
      ASSERT_TRUE(dockerd.StartDockerd()) << dockerd.SkipReason();
    }
    EXPECT_THAT(
        engine.ObjectsOf("job-1"),
        testing::IsSupersetOf({"network varn-job-net-job-1", "volume varn-job-vol-job-1-cache"}));

    if (c.next_run) {
      Stop(runner);
      runner = StartRunToItsFirstPoll(dir, service);
    } else {
      service.QueuePoll(PollReply::Job(ContainerJob(service, "job-2", "true")));
      ASSERT_TRUE(runner->WaitForOut("Completed job job-2 with result SUCCESS", kLong))
          << runner->Out();
    }
    EXPECT_EQ(engine.ObjectsOf("job-1"), std::vector<std::string>{}) << runner->Out();
    EXPECT_FALSE(fs::exists(dir.path() / runner::workdir::kLeftoverJobsFileName)) << runner->Out();
    Stop(runner);
  }
}

// An image of the fixture's busybox that declares a volume at /data, as
// the images of databases and caches do: committed from a container of
// busybox with the change "VOLUME /data".
std::string ImageWithVolume(const testsupport::Dockerd& dockerd, Engine& engine) {
  const core::Context ctx = core::Context::Background();
  const std::string image = "tollmarsh-e2e-volume:1";
  auto made = engine.client().ContainerCreate(
      ctx, {.image = testsupport::Dockerd::kBusyboxImage, .cmd = std::vector<std::string>{"true"}},
      {.network_mode = "none"}, "tollmarsh-e2e-volume-base");
  EXPECT_TRUE(made) << made.error().Message();
  if (!made) return image;
  runner::httpclient::Request commit{
      .method = "POST",
      .url = "http://localhost/commit?container=" + made->id +
             "&repo=tollmarsh-e2e-volume&tag=1&changes=VOLUME%20%2Fdata",
      .timeout = std::chrono::seconds(60),
      .unix_socket = dockerd.Socket()};
  auto committed = runner::httpclient::DefaultTransport()->RoundTrip(ctx, commit);
  EXPECT_TRUE(committed && committed->status == 201)
      << (committed ? committed->body : committed.error().Message());
  EXPECT_TRUE(engine.client().ContainerRemove(ctx, made->id, {.force = true}));
  return image;
}

// The names of every volume on the engine, the job's label or not.
std::set<std::string> AllVolumes(Engine& engine) {
  std::set<std::string> names;
  auto listed = engine.client().VolumeList(core::Context::Background(), {});
  EXPECT_TRUE(listed) << listed.error().Message();
  if (listed) {
    for (const auto& v : *listed) names.insert(v.name);
  }
  return names;
}

// A step's image declares a volume, which the engine makes for the step's
// container without a name or a label of the job's: it goes with the
// container, and the job leaves no volume on the engine.
TEST(ContainerJob, TheAnonymousVolumeOfAStepsImageGoesWithTheJob) {
  testsupport::Dockerd& dockerd = testsupport::SharedDockerd();
  if (!dockerd.Available()) GTEST_SKIP() << "no private dockerd: " << dockerd.SkipReason();
  Engine engine(dockerd);
  const std::string image = ImageWithVolume(dockerd, engine);
  const std::set<std::string> before = AllVolumes(engine);
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir, "runner-1", DockerMode(dockerd));
  api::varn::VarnRunnerAssignedJob job =
      ContainerJob(service, "job-vol", "echo secret > /data/secret && ls /data/secret");
  job.mutable_definition()->mutable_steps(0)->mutable_container()->set_image(image);
  service.QueuePoll(PollReply::Job(job));
  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(runner->WaitForOut("Completed job job-vol with result SUCCESS", kLong))
      << runner->Out() << dockerd.Log();
  EXPECT_TRUE(testsupport::Eventually([&] { return !fs::exists(dir.path() / "job-vol"); }));
  Stop(runner);
  EXPECT_EQ(engine.ObjectsOf("job-vol"), std::vector<std::string>{});
  EXPECT_EQ(AllVolumes(engine), before);
}

// Job x-1's volume a-b and job x-1-a's volume b have one engine name. Job
// x-1-a finds x-1's volume there and fails before its first step; x-1's
// volume and what it holds stay as they were.
TEST(ContainerJob, AnotherJobsVolumeOfTheSameNameIsRefusedAndLeftAsItIs) {
  testsupport::Dockerd& dockerd = testsupport::SharedDockerd();
  if (!dockerd.Available()) GTEST_SKIP() << "no private dockerd: " << dockerd.SkipReason();
  Engine engine(dockerd);
  const core::Context ctx = core::Context::Background();
  const runner::docker::Labels theirs = {{runner::docker::JobIdLabelKey(), "x-1"}};
  auto volume = engine.client().VolumeCreate(
      ctx, {.name = runner::docker::JobVolumeName("x-1", "a-b"), .labels = theirs});
  ASSERT_TRUE(volume) << volume.error().Message();
  ASSERT_EQ(volume->name, "varn-job-vol-x-1-a-b");
  std::ofstream(volume->mountpoint + "/file") << "x-1's\n";

  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir, "runner-1", DockerMode(dockerd));
  service.QueuePoll(
      PollReply::Job(ContainerJob(service, "x-1-a", "cat /v/file > \"$TOLLMARSH_OUTPUT\"", "b")));
  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out();
  auto done = service.Calls(Call::kCompleteJob);
  EXPECT_EQ(done[0].body.value("result", ""), "RESULT_ERRORED");
  EXPECT_EQ(done[0].body.value("message", ""),
            "failed to prepare job x-1-a: job x-1-a: engine volume varn-job-vol-x-1-a-b for "
            "volume \"b\" exists already and belongs to job \"x-1\"; a job uses only volumes it "
            "made");
  EXPECT_EQ(done[0].body.value("output", ""), "");
  Stop(runner);

  auto kept = engine.client().VolumeInspect(ctx, "varn-job-vol-x-1-a-b");
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->labels, theirs);
  EXPECT_EQ(e2e::ReadFile(kept->mountpoint + "/file"), "x-1's\n");
  EXPECT_EQ(engine.ObjectsOf("x-1-a"), std::vector<std::string>{});
  ASSERT_TRUE(engine.client().VolumeRemove(ctx, "varn-job-vol-x-1-a-b", true));
}

}  // namespace
