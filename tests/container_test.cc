// One container job end to end on a real Docker Engine (the private dockerd
// of the test fixture): configured for the "docker" mode on the fixture's
// socket, the runner pulls nothing (the image is there), runs the step in a
// container, ships its log and hands back the output file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/e2e.h"
#include "testsupport/dockerd_fixture.h"
#include "testsupport/object_store.h"
#include "testsupport/registration_token.h"
#include "testsupport/signing.h"

namespace {

using testing::HasSubstr;
using testsupport::Call;
using testsupport::PollReply;

constexpr auto kLong = std::chrono::seconds(120);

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

}  // namespace
