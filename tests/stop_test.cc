// `run` stopped by a signal while a job's reports and step logs are still
// on their way: what had finished is still reported, and a store that does
// not take the log keeps the runner no longer than the stop's grace.
//
// These wait through the runner's real grace (30 s); each is a CTest test of
// its own, so they run side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "tests/e2e.h"
#include "testsupport/eventually.h"
#include "testsupport/object_store.h"
#include "testsupport/registered_runner.h"
#include "testsupport/sample_job.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::Call;
using testsupport::PollReply;

using e2e::kLong;

// How long a stop may take: the grace the runner gives what is still going
// out, and a margin for its own ending.
constexpr auto kGrace = std::chrono::seconds(30);
constexpr auto kStopMargin = std::chrono::seconds(10);

// A runner of `dir` against `service`, its step logs going to `store`.
struct Rig {
  Rig() {
    service.SetLogUploadBaseUrl(store.Url() + "/logs");
    testsupport::WriteRegisteredRunner(service, dir);
  }
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::ObjectStore store;
};

std::vector<std::string> Results(const std::vector<testsupport::RecordedCall>& calls) {
  std::vector<std::string> results;
  for (const auto& c : calls) results.push_back(c.body.value("result", ""));
  return results;
}

bool FinalConfirmation(const testsupport::JobService& service, int step) {
  for (const auto& c : service.Calls(Call::kCompleteStepLogs)) {
    if (c.step == step && c.body.value("final", false)) return true;
  }
  return false;
}

// The step's process has ended and its log is on its way up (the PUT is
// held) when the stop comes: the step is finished and reported, and so is
// the job, all of whose steps have ended.
TEST(Stop, AStepThatEndedWhileItsLogWentUpIsReportedWithItsJob) {
  Rig rig;
  auto held = rig.store.HoldNext();
  rig.service.QueuePoll(
      PollReply::Job(testsupport::ShellJob(rig.service, "job-h", "echo step-ran-to-its-end")));
  auto runner = e2e::StartRun(rig.dir.str());
  // A step this short has its log sent only once its process is gone.
  ASSERT_TRUE(held->WaitForWaiting(1, kLong)) << runner->Out();
  runner->Signal(SIGTERM);
  ASSERT_TRUE(runner->WaitForOut("Received signal: terminated", kLong)) << runner->Out();
  held->Release();

  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->out;
  EXPECT_THAT(Results(rig.service.Calls(Call::kCompleteStep)), ElementsAre("RESULT_SUCCESS"))
      << exited->out;
  EXPECT_THAT(Results(rig.service.Calls(Call::kCompleteJob)), ElementsAre("RESULT_SUCCESS"));
  EXPECT_THAT(rig.store.Logs("stdout"), ElementsAre("step-ran-to-its-end"));
  EXPECT_TRUE(FinalConfirmation(rig.service, 0));
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Completed job job-h with result SUCCESS\""));
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
}

// An object store that does not take the interrupted step's log: `run`
// gives up on it when the grace is over (or at a second signal) instead of
// retrying for minutes.
struct StoreCase {
  std::string label;
  std::function<void(testsupport::ObjectStore&)> fail;
  bool second_signal;
  std::chrono::seconds stop_within;  // from the first signal
};

void PrintTo(const StoreCase& c, std::ostream* os) { *os << c.label; }

class StopWhileTheStoreFails : public testing::TestWithParam<StoreCase> {};

TEST_P(StopWhileTheStoreFails, EndsWithinTheGrace) {
  const StoreCase& c = GetParam();
  Rig rig;
  c.fail(rig.store);
  // The line is in the pipe before the process id is in its file.
  rig.service.QueuePoll(PollReply::Job(
      testsupport::ShellJob(rig.service, "job-s",
                            "echo before-the-sleep; echo $$ > " +
                                (rig.dir.path() / "step.pid").string() + "; exec sleep 600")));
  auto runner = e2e::StartRun(rig.dir.str());
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return !core::TrimSpace(e2e::ReadFile(rig.dir.path() / "step.pid")).empty(); }, kLong))
      << runner->Out();
  runner->Signal(SIGTERM);
  if (c.second_signal) {
    ASSERT_TRUE(rig.store.WaitForUploads(1, kLong)) << runner->Out();
    runner->Signal(SIGINT);
  }

  auto exited = runner->Wait(c.stop_within);
  ASSERT_TRUE(exited) << "still running " << c.stop_within.count() << " s after the signal\n"
                      << runner->Out();
  EXPECT_EQ(exited->exit_status, 0) << exited->out;
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
  // The log was tried within the grace, and is not confirmed as complete;
  // the interrupted step and its job are not reported.
  EXPECT_GE(rig.store.UploadCount(), 1u);
  EXPECT_FALSE(FinalConfirmation(rig.service, 0));
  EXPECT_TRUE(rig.service.Calls(Call::kCompleteStep).empty());
  EXPECT_TRUE(rig.service.Calls(Call::kCompleteJob).empty());
  EXPECT_THAT(exited->out, HasSubstr("Gave up on the log of job job-s step 0"));
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "job-s"));
}

INSTANTIATE_TEST_SUITE_P(
    Stop, StopWhileTheStoreFails,
    testing::Values(StoreCase{"EveryPutRefused",
                              [](testsupport::ObjectStore& s) {
                                s.Reply(testsupport::ObjectStore::SlowDown());
                              },
                              false, kGrace + kStopMargin},
                    StoreCase{"APutThatHangs", [](testsupport::ObjectStore& s) { s.Hang(); }, false,
                              kGrace + kStopMargin},
                    StoreCase{"EveryPutRefusedThenASecondSignal",
                              [](testsupport::ObjectStore& s) {
                                s.Reply(testsupport::ObjectStore::SlowDown());
                              },
                              true, kGrace / 2}),
    [](const testing::TestParamInfo<StoreCase>& info) { return info.param.label; });

// A pre-signed URL the store refuses for good (expired, signed with a key
// it no longer has): the chunk goes up on a fresh URL for the same sequence
// at once, rather than trying the refused one until its budget is spent.
TEST(Stop, ARefusedUploadUrlIsReplacedByAFreshOne) {
  Rig rig;
  rig.store.RefuseUrls(1, testsupport::ObjectStore::Expired());
  rig.service.QueuePoll(PollReply::Job(
      testsupport::ShellJob(rig.service, "job-u", "for i in 1 2 3 4 5; do echo line-$i; done")));
  auto runner = e2e::StartRun(rig.dir.str());
  ASSERT_TRUE(rig.service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out();

  EXPECT_THAT(Results(rig.service.Calls(Call::kCompleteJob)), ElementsAre("RESULT_SUCCESS"));
  EXPECT_THAT(rig.store.Logs("stdout"),
              ElementsAre("line-1", "line-2", "line-3", "line-4", "line-5"));
  EXPECT_TRUE(FinalConfirmation(rig.service, 0));
  // One refusal, one upload on the fresh URL: the refused URL was not tried again.
  std::vector<int> statuses;
  for (const auto& u : rig.store.Uploads()) statuses.push_back(u.status);
  EXPECT_THAT(statuses, ElementsAre(403, 200));
  std::vector<std::string> sequences;
  for (const auto& c : rig.service.Calls(Call::kStartStepLogs)) {
    sequences.push_back(c.body.value("sequence", ""));
  }
  EXPECT_THAT(sequences, ElementsAre("1", "1"));

  ASSERT_TRUE(runner->WaitForOut("Completed job job-u with result SUCCESS")) << runner->Out();
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->out;
}

}  // namespace
