/*
 * Writes to a step output, closes it and compares what arrived in the object store and in the
 * runner's captured log with the expected lines. The flush interval is an hour, so short output
 * goes up at Close and the results do not depend on timing. The cases cover a shared upload
 * worker, no worker at all and no upload client.
 */
#include "runner/output/step_output.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runner/output/line_buffer.h"
#include "runner/output/step_log_testing.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/log_capture.h"
#include "testsupport/object_store.h"
#include "testsupport/temp_dir.h"

namespace runner::output {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeLogUploadClient;
using Call = FakeLogUploadClient::CompleteCall;
using testing::Line;

// Ten bytes over the limit: the line is cut at the limit, and the ten left over come out as a
// second line when Close flushes them.
const std::string kLong(LineBuffer::kMaxPartialLine + 10, 'y');

// Only Close sends the output up (no flush tick comes); the spill file goes to
// the test's directory.
StepOutputOptions Options(const testsupport::TempDir& tmp) {
  StepOutputOptions options;
  options.log.flush_interval = 1h;
  options.log.temp_dir = tmp.path();
  return options;
}

// What the runner's own log holds of a step line.
int RunnerLogCopies(const testsupport::LogCapture& logs, const Line& line) {
  // The text goes through the logger's own FormatValue, so the search matches the message however
  // the logger writes it.
  return logs.Count("msg=" + logging::FormatValue("[" + line.first + "] " + line.second));
}

TEST(StepOutputTest, EachLineReachesTheRunnersLogAndTheStepLogOnce) {
  const std::string broke = "The step's output stream broke, later output is missing: ";
  struct Case {
    std::string name;
    std::function<void(StepOutput&)> write;
    std::vector<Line> lines;  // the step log's, in order
    bool final;               // a final confirmation
  } cases[] = {
      {"lines of both streams and an unfinished last line",
       [](StepOutput& o) {
         // Two lines are finished here, "a" and the empty one. "b" has no newline and waits until
         // Close, which is why it is expected after "err 1".
         o.Stdout().Write("a\n\nb");
         o.Stderr().Write("err 1\n");
       },
       {{"stdout", "a"}, {"stdout", ""}, {"stderr", "err 1"}, {"stdout", "b"}},
       true},
      {"a line longer than the partial-line limit",
       [](StepOutput& o) { o.Stdout().Write(kLong); },
       {{"stdout", kLong.substr(0, LineBuffer::kMaxPartialLine)}, {"stdout", "yyyyyyyyyy"}},
       true},
      {"the reason a step could not run",
       [](StepOutput& o) {
         o.Stdout().Write("started\n");
         o.WriteError(core::Error::New("failed to start command: exec: no such file"));
       },
       {{"stdout", "started"}, {"stderr", "failed to start command: exec: no such file"}},
       true},
      {"a stream that broke off",
       [](StepOutput& o) {
         o.Stdout().Write("partial\n");
         // MarkIncomplete flushes this fragment first, so it stays a line of its own before the
         // notice. The newline ending the error message below is trimmed and adds no empty line.
         o.Stderr().Write("half a li");
         o.MarkIncomplete(core::Error::New("error copying stderr: read: input/output error\n"));
       },
       {{"stdout", "partial"},
        {"stderr", "half a li"},
        {"stderr", broke + "error copying stderr: read: input/output error"}},
       false},
  };
  // The job's worker, as the executors hand it to each step's output.
  std::unique_ptr<UploadWorker> worker = UploadWorker::Start(core::RealClock()).value();
  // One worker serves the cases in turn; it is declared outside the loop because it has to outlive
  // every output it serves.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the output, so the log capture, the directory and the store are still there
    // when the output is destroyed.
    testing::StepLogTarget target;
    {
      StepOutput output(core::RealClock(), target.client, worker.get(), "job-1", 2,
                        Options(target.tmp));
      c.write(output);
      output.Close();
      // Must reach neither log. The destructor then calls Close a second time, which has to be
      // harmless.
      output.Stdout().Write("after close\n");
    }
    // The whole sequence is compared, so the order between the two streams counts too.
    EXPECT_EQ(target.Uploaded(), c.lines);
    for (const Line& line : c.lines) {
      EXPECT_EQ(RunnerLogCopies(target.logs, line), 1) << line.second;
    }
    EXPECT_EQ(target.logs.Count("after close"), 0);
    std::vector<Call> completions = target.client->Completions();
    ASSERT_FALSE(completions.empty());
    // Only the last completion tells whether the log was confirmed as complete; earlier ones may
    // belong to parts of it.
    EXPECT_EQ(completions.back().final, c.final);
    for (const auto& s : target.client->Starts()) EXPECT_EQ(s.step_index, 2);
  }
}

TEST(StepOutputTest, TwoStreamsWrittenAtOnceKeepEveryLine) {
  testsupport::TempDir tmp;
  testsupport::ObjectStore store;
  auto client = std::make_shared<FakeLogUploadClient>(store.Url());
  // Without a worker the uploads run inside Close, on this thread.
  StepOutput output(core::RealClock(), client, nullptr, "job-1", 0, Options(tmp));
  constexpr int kLines = 500;
  auto produce = [](Writer& w, const std::string& word) {
    for (int i = 0; i < kLines; ++i) w.Write(word + " " + std::to_string(i) + "\n");
  };
  // One thread per stream, as the contract asks; both are joined before Close so that no write is
  // dropped.
  std::thread out([&] { produce(output.Stdout(), "out"); });
  std::thread err([&] { produce(output.Stderr(), "err"); });
  out.join();
  err.join();
  output.Close();
  const std::vector<std::string> out_lines = store.Logs("stdout");
  const std::vector<std::string> err_lines = store.Logs("stderr");
  // The sizes are asserted, not just expected, because the loop below indexes both vectors up to
  // kLines. Order is checked within a stream only, as the threads may interleave in any way.
  ASSERT_EQ(out_lines.size(), static_cast<size_t>(kLines));
  ASSERT_EQ(err_lines.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(out_lines[i], "out " + std::to_string(i));
    EXPECT_EQ(err_lines[i], "err " + std::to_string(i));
  }
}

TEST(StepOutputTest, WithoutAnUploadClientOnlyTheRunnersLogGetsTheOutput) {
  testsupport::LogCapture logs{logging::Level::kDebug};
  StepOutput output(core::RealClock(), nullptr, nullptr, "job-1", 0);
  output.Stdout().Write("hello\nwor");
  // With no step log there is nothing to mark, but the notice still has to reach the runner's log.
  // "wor" stays buffered here, since only standard error is flushed, and comes out at Close.
  output.MarkIncomplete(core::Error::New("gone"));
  output.Close();
  EXPECT_EQ(RunnerLogCopies(logs, {"stdout", "hello"}), 1);
  EXPECT_EQ(RunnerLogCopies(logs, {"stdout", "wor"}), 1);
  EXPECT_EQ(RunnerLogCopies(
                logs, {"stderr", "The step's output stream broke, later output is missing: gone"}),
            1);
}

}  // namespace
}  // namespace runner::output
