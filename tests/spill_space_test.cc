// A step log five times the free space of the directory it waits in
// (TMPDIR on a small file system of its own): what went up gives its space
// back, so every line arrives while the uploads keep up; when they cannot,
// the lines the disk could not take are one gap the log marks, the runner
// warns once, and the log is not confirmed complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e.h"
#include "testsupport/eventually.h"
#include "testsupport/object_store.h"
#include "testsupport/registered_runner.h"
#include "testsupport/sample_job.h"
#include "testsupport/small_filesystem.h"

namespace {

using testsupport::Call;
using testsupport::PollReply;

constexpr size_t kFree = 4 << 20;
// Lines a burst prints: with their entries' JSON, about 1.3 MiB of the log.
constexpr int kBurst = 20000;
// Twenty bursts: about 26 MiB of log, more than five times the space.
constexpr int kBursts = 20;

TEST(SpillSpace, ALogFiveTimesTheFreeSpaceArrivesWholeWhileUploadsKeepUp) {
  for (const bool keep_up : {true, false}) {
    SCOPED_TRACE(keep_up ? "uploads keep up" : "uploads held up");
    auto small = testsupport::SmallFilesystem::Mount(kFree);
    if (!small) GTEST_SKIP() << small.error().Message();
    testsupport::TempDir dir;
    testsupport::JobService service;
    testsupport::ObjectStore store;
    service.SetLogUploadBaseUrl(store.Url() + "/logs");
    testsupport::WriteRegisteredRunner(service, dir);
    std::shared_ptr<testsupport::Gate> held;
    if (!keep_up) held = store.HoldNext();

    const std::string released = (dir.path() / "released").string();
    const std::string burst = "seq $((b*" + std::to_string(kBurst) + "+1)) $((b*" +
                              std::to_string(kBurst) + "+" + std::to_string(kBurst) + "))";
    // Held up: everything at once, then, once the store takes uploads again
    // and they freed the disk, one more burst.
    std::string script = "for b in $(seq 0 " + std::to_string(kBursts - 1) + "); do " + burst +
                         (keep_up ? "; sleep 0.2" : "") + "; done";
    if (!keep_up) {
      script += "; while [ ! -e " + released +
                " ]; do sleep 0.1; done; sleep 2; b=" + std::to_string(kBursts) + "; " + burst;
    }
    const int total = kBurst * (kBursts + (keep_up ? 0 : 1));
    service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-big", script)));
    auto runner = e2e::StartRun(dir.str(), {}, {{"TMPDIR", (*small)->path()}});
    if (!keep_up) {
      ASSERT_TRUE(held->WaitForWaiting(1, e2e::kLong)) << runner->Out();
      ASSERT_TRUE(testsupport::Eventually(
          [&] { return runner->Out().find("failed to write to disk buffer") != std::string::npos; },
          e2e::kLong))
          << runner->Out();
      held->Release();
      std::ofstream(released).put('\n');
    }
    ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, 2 * e2e::kLong)) << runner->Out();
    runner->Signal(SIGTERM);
    auto exited = runner->Wait(e2e::kLong);
    ASSERT_TRUE(exited);

    const int marks = testsupport::CheckNumberedLog(store.Lines(), "", 1, total);
    bool final = false;
    for (const auto& c : service.Calls(Call::kCompleteStepLogs))
      final |= c.body.value("final", false);
    int warnings = 0;
    for (size_t at = 0;
         (at = exited->out.find("failed to write to disk buffer", at)) != std::string::npos; ++at) {
      ++warnings;
    }
    if (keep_up) {
      EXPECT_EQ(marks, 0);
      EXPECT_EQ(warnings, 0) << exited->out;
      EXPECT_TRUE(final);
    } else {
      EXPECT_GE(marks, 1);
      EXPECT_EQ(warnings, 1) << exited->out;
      EXPECT_FALSE(final);
    }
  }
}

}  // namespace
