// The processes of native jobs, as the built executable keeps them: a
// process that left its step's group holds up neither a cancel nor the
// runner's stop, nothing a job started outlives it, and a job whose
// environment names cannot be written is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "core/osfile.h"
#include "core/text.h"
#include "tests/e2e.h"
#include "testsupport/eventually.h"
#include "testsupport/proc_status.h"
#include "testsupport/registered_runner.h"
#include "testsupport/sample_job.h"
#include "testsupport/signing.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::Call;
using testsupport::PollReply;

using e2e::kLong;

// The process id a step wrote to `file`, once that process runs `sleep`.
pid_t WaitForSleeper(const fs::path& file) {
  pid_t pid = 0;
  testsupport::Eventually(
      [&] {
        auto text = core::ReadFile(file.string());
        if (!text || !text->ends_with("\n")) return false;
        pid = std::stoi(*text);
        auto comm = core::ReadFile("/proc/" + std::to_string(pid) + "/comm");
        return comm && core::TrimSpace(*comm) == "sleep";
      },
      std::chrono::minutes(1));
  return pid;
}

// A step whose child left the step's process group for a session of its
// own, holding the step's output: the service's cancel and the runner's
// stop both end the job and that child, and the runner goes on, or stops
// within the stop's grace; with the job's processes in a cgroup and, where
// the runner may make none, by their groups.
TEST(JobProcesses, AProcessThatLeftTheStepsGroupHoldsUpNeitherCancelNorStop) {
  // The stop's grace and a margin.
  constexpr auto kStopBound = std::chrono::seconds(35);
  struct Case {
    std::string how;
    bool cgroups;
  };
  const Case cases[] = {{"cancel", true}, {"SIGTERM", true}, {"cancel", false}, {"SIGTERM", false}};
  for (const auto& [how, cgroups] : cases) {
    SCOPED_TRACE(how + (cgroups ? " with cgroups" : " without cgroups"));
    testsupport::TempDir dir;
    testsupport::JobService service;
    testsupport::WriteRegisteredRunner(service, dir);
    const fs::path pid_file = dir.path() / "escaped.pid";
    service.QueuePoll(PollReply::Job(testsupport::ShellJob(
        service, "job-w",
        "setsid sleep 600 & echo $! > " + pid_file.string() + "; echo esc; sleep 600")));
    auto runner = cgroups ? e2e::StartRun(dir.str()) : e2e::StartRunWithoutCgroups(dir.str());
    const pid_t escaped = WaitForSleeper(pid_file);
    ASSERT_GT(escaped, 0) << runner->Out();

    if (how == "cancel") {
      service.QueuePoll(PollReply::Cancel("cancelled by user"));
      ASSERT_TRUE(runner->WaitForOut("Cancelled job job-w finished", kLong)) << runner->Out();
      EXPECT_TRUE(testsupport::EventuallyEnded(escaped));
      // The runner polls on.
      const size_t polls = service.Calls(Call::kPoll).size();
      EXPECT_TRUE(service.WaitForCalls(Call::kPoll, polls + 1, kLong));
    }
    runner->Signal(SIGTERM);
    auto exited = runner->Wait(kStopBound);
    ASSERT_TRUE(exited) << "run did not stop: " << runner->Out();
    EXPECT_EQ(exited->exit_status, 0) << exited->out;
    EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
    EXPECT_TRUE(testsupport::EventuallyEnded(escaped));
    EXPECT_TRUE(service.Calls(Call::kCompleteStep).empty());
    EXPECT_TRUE(service.Calls(Call::kCompleteJob).empty());
    EXPECT_FALSE(fs::exists(dir.path() / "job-w"));
    if (testsupport::ProcessRuns(escaped)) ::kill(escaped, SIGKILL);
  }
}

// A step may start a daemon (a session of its own, its output elsewhere)
// and end: the job ends, the runner says that it ended the daemon, and the
// next job finds it gone.
TEST(JobProcesses, ADaemonAStepLeftEndsWithItsJobBeforeTheNextStarts) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  const fs::path pid_file = dir.path() / "daemon.pid";
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(
      service, "job-1",
      "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + pid_file.string())));
  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out();
  // Whether the daemon still runs, as the next job sees it: its state, as
  // an ended one that nobody reaped yet may be left a moment.
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(
      service, "job-2",
      "s=$(cut -d' ' -f3 /proc/$(cat " + pid_file.string() +
          ")/stat 2>/dev/null); case \"$s\" in ''|Z) echo gone;; *) echo running;; esac "
          "> \"$TOLLMARSH_OUTPUT\"")));
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 2, kLong)) << runner->Out();
  auto done = service.Calls(Call::kCompleteJob);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].body.value("result", ""), "RESULT_SUCCESS");
  EXPECT_EQ(done[1].body.value("result", ""), "RESULT_SUCCESS");
  EXPECT_EQ(done[1].body.value("output", ""), testsupport::EncodeBase64("gone\n"));
  ASSERT_TRUE(runner->WaitForOut("Completed job job-2", kLong)) << runner->Out();
  EXPECT_THAT(runner->Out(), HasSubstr("msg=\"Ended 1 process that job job-1 left running\""));
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0);
  const std::string pid = std::string(core::TrimSpace(e2e::ReadFile(pid_file)));
  if (!pid.empty() && testsupport::ProcessRuns(std::stoi(pid))) ::kill(std::stoi(pid), SIGKILL);
}

// A name that cannot be written as "name=value" and read back (one holding
// "=" would replace TOLLMARSH_OUTPUT with the step's own value) fails the
// job before anything is made for it, with the variable named; the runner
// goes on with the next job.
TEST(JobProcesses, EnvironmentNamesThatCannotBeWrittenFailTheJob) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  const struct {
    std::string job_id;
    std::string name;
    std::string shown;
  } cases[] = {
      {"job-eq", "TOLLMARSH_OUTPUT=/etc/hostile",
       R"("TOLLMARSH_OUTPUT=/etc/hostile" in step 1: it holds "=")"},
      {"job-empty", "", R"("" in step 1: it is empty)"},
      {"job-nul", std::string("A\0B", 3), R"("A\x00B" in step 1: it holds a NUL byte)"},
  };
  auto runner = e2e::StartRun(dir.str());
  // One after the other: a job handed out while one runs cancels that one.
  size_t handed = 0;
  for (const auto& c : cases) {
    auto job = testsupport::ShellJob(service, c.job_id, "echo ran > ran.txt");
    (*job.mutable_definition()->mutable_steps(0)->mutable_env()->mutable_env())[c.name] = "x";
    service.QueuePoll(PollReply::Job(job));
    ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, ++handed, kLong)) << runner->Out();
  }
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-ok", "true")));
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 4, kLong)) << runner->Out();
  auto done = service.Calls(Call::kCompleteJob);
  ASSERT_EQ(done.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].job_id);
    EXPECT_EQ(done[i].job_id, cases[i].job_id);
    EXPECT_EQ(done[i].body.value("result", ""), "RESULT_ERRORED");
    EXPECT_EQ(done[i].body.value("message", ""), "refusing job " + cases[i].job_id +
                                                     ": invalid environment variable name " +
                                                     cases[i].shown);
    EXPECT_FALSE(fs::exists(dir.path() / cases[i].job_id));
  }
  EXPECT_EQ(done[3].body.value("result", ""), "RESULT_SUCCESS");
  for (const auto& c : service.Calls(Call::kStartStep)) EXPECT_EQ(c.job_id, "job-ok");
  runner->Signal(SIGTERM);
  ASSERT_TRUE(runner->Wait(kLong));
}

}  // namespace
