// `run` stopped by a signal while its engine is frozen (it takes connections
// and answers nothing): every engine call of the interrupted job (the step
// container's removal, the job's clean-up) shares the stop's grace, so the
// runner is gone within it rather than waiting out time-outs of their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "core/text.h"
#include "tests/e2e.h"
#include "testsupport/dockerd_fixture.h"
#include "testsupport/eventually.h"
#include "testsupport/object_store.h"
#include "testsupport/registered_runner.h"

namespace {

// How long the job's container may take to start.
constexpr auto kContainerStarts = std::chrono::seconds(120);
// The stop's grace, and a margin for the runner's own ending.
constexpr auto kEngineStopGrace = std::chrono::seconds(30);
constexpr auto kEngineStopMargin = std::chrono::seconds(10);

TEST(ContainerStop, WhileTheEngineIsFrozenEndsWithinTheGrace) {
  testsupport::Dockerd& dockerd = testsupport::SharedDockerd();
  if (!dockerd.Available()) GTEST_SKIP() << "no private dockerd: " << dockerd.SkipReason();
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::ObjectStore store;
  service.SetLogUploadBaseUrl(store.Url() + "/logs");
  testsupport::WriteRegisteredRunner(
      service, dir, "runner-1",
      "execution_modes:\n    - docker\ncontainer_runtime:\n    socket_path: " + dockerd.Socket() +
          "\n");
  api::varn::VarnRunnerAssignedJob job = service.NewAssignment("job-f", 0);
  job.mutable_job()->set_required_execution_mode(api::varn::CONTAINER);
  job.mutable_definition()->mutable_security_context()->set_fs_group(1000);
  auto* step = job.mutable_definition()->add_steps()->mutable_container();
  step->set_image(testsupport::Dockerd::kBusyboxImage);
  step->set_command("/bin/sh");
  step->add_args("-c");
  step->add_args("echo running > \"$TOLLMARSH_OUTPUT\"; exec sleep 600");
  service.QueuePoll(testsupport::PollReply::Job(job));

  auto runner = e2e::StartRun(dir.str());
  // The step's container runs: it wrote the job's output file.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return core::TrimSpace(e2e::ReadFile(dir.path() / "job-f/tollmarsh/output")) == "running";
      },
      kContainerStarts))
      << runner->Out() << dockerd.Log();
  dockerd.Freeze();
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kEngineStopGrace + kEngineStopMargin);
  dockerd.Thaw();
  ASSERT_TRUE(exited) << "still running " << (kEngineStopGrace + kEngineStopMargin).count()
                      << " s after the signal\n"
                      << runner->Out();
  EXPECT_EQ(exited->exit_status, 0) << exited->out;
  EXPECT_THAT(exited->out, testing::HasSubstr("msg=\"Runner stopped gracefully\""));
  EXPECT_TRUE(service.Calls(testsupport::Call::kCompleteStep).empty());
  EXPECT_TRUE(service.Calls(testsupport::Call::kCompleteJob).empty());
}

}  // namespace
