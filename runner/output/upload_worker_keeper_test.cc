#include "runner/output/upload_worker_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sync.h"
#include "runner/output/step_log_testing.h"
#include "runner/output/step_output.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/object_store.h"

namespace runner::output {
namespace {

using testsupport::FakeLogUploadClient;
using Call = FakeLogUploadClient::CompleteCall;
using namespace std::chrono_literals;

// The fake client, telling which threads made the URL requests and the
// confirmations that are not the final one.
class ThreadNotingClient final : public FakeLogUploadClient {
 public:
  using FakeLogUploadClient::FakeLogUploadClient;

  core::Status CompleteVarnJobStepLogs(const core::Context& ctx, int32_t step_index,
                                       int64_t sequence, bool final) override {
    if (!final) Note(confirming_);
    return FakeLogUploadClient::CompleteVarnJobStepLogs(ctx, step_index, sequence, final);
  }
  core::Result<std::optional<api::varn::StartVarnJobStepLogsResponse>> StartVarnJobStepLogs(
      const core::Context& ctx, int32_t step_index, int64_t sequence, int32_t count) override {
    Note(requesting_);
    return FakeLogUploadClient::StartVarnJobStepLogs(ctx, step_index, sequence, count);
  }

  std::set<std::thread::id> Confirming() const {
    std::lock_guard lock(mu_);
    return confirming_;
  }
  std::set<std::thread::id> Requesting() const {
    std::lock_guard lock(mu_);
    return requesting_;
  }

 private:
  void Note(std::set<std::thread::id>& threads) {
    std::lock_guard lock(mu_);
    threads.insert(std::this_thread::get_id());
  }

  mutable std::mutex mu_;
  std::set<std::thread::id> confirming_;
  std::set<std::thread::id> requesting_;
};

// One job's step log on the kept worker: numbered lines enough for a few
// chunks, all of them up and confirmed in order once the step's output
// is closed.
struct JobLog {
  testing::StepLogTarget target;
  std::shared_ptr<ThreadNotingClient> client =
      std::make_shared<ThreadNotingClient>(target.store.Url());

  void Run(core::Clock& clock, UploadWorker* worker, const std::string& job_id) {
    StepOutputOptions options;
    options.log.flush_interval = 1h;  // only the full chunks and Close send it up
    options.log.buffer_size = 64 << 10;
    options.log.temp_dir = target.tmp.path();
    StepOutput output(clock, client, worker, job_id, 0, options);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "n=" + std::to_string(i) + " " + kFill + "\n";
    output.Stdout().Write(text);
    output.Close();
  }
  void ExpectAllUpAndConfirmed() const {
    EXPECT_EQ(testsupport::CheckNumberedLog(target.store.Lines(), "n=", 0, 199), 0);
    std::vector<Call> expected;
    for (const auto& s : client->Starts()) expected.push_back(Call{0, s.sequence, false});
    ASSERT_GE(expected.size(), 3u) << "a few chunks";
    expected.push_back(Call{0, expected.back().sequence, true});
    EXPECT_EQ(client->Completions(), expected);
  }

  const std::string kFill = std::string(1000, 'x');
};

// A job after the first finds the worker's threads running: under a
// system that gives no thread at all its log still goes up whole, each
// call from the very thread that made it in the first job (a thread the
// worker had to start again would be refused, and the upload thread would
// make the calls itself).
TEST(UploadWorkerKeeperTest, JobsInTurnUseTheThreadsOfTheFirst) {
  testsupport::FakeClock clock;
  UploadWorkerKeeper keeper(clock);
  JobLog first;
  {
    core::Result<UploadWorker*> worker = keeper.Get();
    ASSERT_TRUE(worker) << worker.error().Message();
    first.Run(clock, *worker, "job-1");
  }
  first.ExpectAllUpAndConfirmed();
  ASSERT_EQ(first.client->Confirming().size(), 1u);
  ASSERT_EQ(first.client->Requesting().size(), 1u);
  EXPECT_NE(first.client->Confirming(), first.client->Requesting());

  for (const std::string job_id : {"job-2", "job-3"}) {
    SCOPED_TRACE(job_id);
    core::FailThreadStartsForTest no_threads("no threads");
    JobLog later;
    core::Result<UploadWorker*> worker = keeper.Get();
    ASSERT_TRUE(worker) << worker.error().Message();
    later.Run(clock, *worker, job_id);
    later.ExpectAllUpAndConfirmed();
    EXPECT_EQ(later.client->Confirming(), first.client->Confirming());
    EXPECT_EQ(later.client->Requesting(), first.client->Requesting());
  }
}

// A start the system refuses fails that job's request with the text the
// job is errored with; the next request starts the worker.
TEST(UploadWorkerKeeperTest, ARefusedStartIsTriedAgainByTheNextJob) {
  testsupport::FakeClock clock;
  UploadWorkerKeeper keeper(clock);
  {
    core::FailThreadStartsForTest no_threads("no threads");
    core::Result<UploadWorker*> refused = keeper.Get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "failed to start the step log worker: failed to start thread: no threads");
  }
  core::Result<UploadWorker*> started = keeper.Get();
  ASSERT_TRUE(started) << started.error().Message();
  JobLog job;
  job.Run(clock, *started, "job-2");
  job.ExpectAllUpAndConfirmed();
}

}  // namespace
}  // namespace runner::output
