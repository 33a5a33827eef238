#include "runner/output/error_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runner/output/step_log_testing.h"

namespace runner::output {
namespace {

using testing::Line;

// Whether and where a step's error lands, the same rule whichever way it
// goes in: a step's own output (the native executor) or a one-off log (the
// container executor before its container ran, the job handler).
TEST(WriteErrorLogTest, TheErrorLandsInTheStepsLogUnlessNothingKeepsItOrTheJobEnded) {
  const core::Error err = core::Error::New("failed to start command: exec: no such file");
  const Line error_line{"stderr", err.Message()};
  struct Case {
    std::string name;
    bool own_output;
    bool client;
    bool job_ended;
    std::vector<Line> lines;  // the step log's
  } cases[] = {
      {"the step's own output", true, true, false, {{"stdout", "started"}, error_line}},
      {"the step's own output, the job ended", true, true, true, {{"stdout", "started"}}},
      {"the step's own output without a client", true, false, false, {}},
      {"a one-off log", false, true, false, {error_line}},
      {"a one-off log, the job ended", false, true, true, {}},
      {"a one-off log without a client", false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::StepLogTarget target;
    std::shared_ptr<LogUploadClient> client = c.client ? target.client : nullptr;
    core::CancelableContext job = core::WithCancel(core::Context::Background());
    if (c.job_ended) job.cancel();
    if (c.own_output) {
      StepOutputOptions options;
      options.log.temp_dir = target.tmp.path();
      StepOutput output(core::RealClock(), client, nullptr, "job-1", 3, std::move(options));
      output.Stdout().Write("started\n");
      WriteErrorLog(job.ctx, output, err);
      output.Close();
    } else {
      WriteErrorLog(core::RealClock(), job.ctx, core::Context::Background(), client, "job-1", 3,
                    err);
    }
    EXPECT_EQ(target.Uploaded(), c.lines);
    for (const auto& s : target.client->Starts()) EXPECT_EQ(s.step_index, 3);
    if (!c.lines.empty()) {
      EXPECT_TRUE(target.client->Completions().back().final);
    }
    // Where it is not kept, the runner's log does not get it either.
    const bool written = !c.lines.empty() && c.lines.back() == error_line;
    EXPECT_EQ(target.logs.Count(err.Message()), written ? 1 : 0) << target.logs.Text();
  }
}

}  // namespace
}  // namespace runner::output
