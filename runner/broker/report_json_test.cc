// The reports written directly are the codec's text byte for byte; what the
// direct way does not write is left to the codec.
#include "runner/broker/report_json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "schema/jsoncodec/jsoncodec.h"
#include "varn/varn_service.pb.h"

namespace runner::broker {
namespace {

// One row of the table. The message is held through the base class, so requests of different types
// share one list, and the name goes into the failure trace.
struct Case {
  std::string name;
  std::shared_ptr<google::protobuf::Message> message;
  // Written directly rather than left to the codec.
  bool direct;
};

// Moves a concrete message to the heap under its base type. The type is still known here, so no
// reflection or cloning is needed.
template <class M>
std::shared_ptr<google::protobuf::Message> Of(M m) {
  return std::make_shared<M>(std::move(m));
}

// A step of 0 equals the field's default, so both writers leave the index out of the text.
api::varn::VarnRunnerStartStepRequest StartStep(std::string org, std::string job, int32_t step) {
  api::varn::VarnRunnerStartStepRequest m;
  m.set_organization_id(std::move(org));
  m.set_job_id(std::move(job));
  m.set_step_idx(step);
  return m;
}

// The result comes as a plain int so that a case can pass a number with no enum value, such as 42.
// The direct writer then finds no name for it and gives up.
api::varn::VarnRunnerCompleteStepRequest CompleteStep(int32_t step, int result) {
  api::varn::VarnRunnerCompleteStepRequest m;
  m.set_organization_id("0b6f0f5e-org");
  m.set_job_id("job-4b1c.2");
  m.set_step_idx(step);
  m.set_result(static_cast<api::varn::Result>(result));
  return m;
}

// The sequence is 64-bit and is written as a quoted string, 12 as "12", while a false final flag
// is left out.
api::varn::CompleteVarnJobStepLogsRequest LogsDone(int64_t sequence, bool final) {
  api::varn::CompleteVarnJobStepLogsRequest m;
  m.set_organization_id("org");
  m.set_job_id("job");
  m.set_step_idx(1);
  m.set_sequence(sequence);
  m.set_final(final);
  return m;
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"start of step 0 leaves the index out", Of(StartStep("org-1", "job-1", 0)), true},
      {"start of a step", Of(StartStep("org-1", "job-1", 7)), true},
      {"largest step index", Of(StartStep("o", "j", std::numeric_limits<int32_t>::max())), true},
      {"negative step index", Of(StartStep("o", "j", -3)), true},
      {"nothing set", Of(api::varn::VarnRunnerStartStepRequest()), true},
      {"logs of no chunk", Of(LogsDone(0, false)), true},
      {"final chunk", Of(LogsDone(12, true)), true},
      {"largest sequence", Of(LogsDone(std::numeric_limits<int64_t>::max(), false)), true},
      {"negative sequence", Of(LogsDone(std::numeric_limits<int64_t>::min(), true)), true},
      {"unknown result goes by number", Of(CompleteStep(2, 42)), false},
      {"text outside ASCII", Of(StartStep("org-\u00e9", "job", 1)), false},
      {"text with a quote", Of(StartStep("org\"", "job", 1)), false},
      {"text with a line break", Of(StartStep("org\n", "job", 1)), false},
  };
  // Result 0 is the default and is left out; 1 to 6 must each have a name of plain characters for
  // the direct way to hold. The step index moves along with the result.
  for (int result = 0; result <= 6; ++result) {
    cases.push_back({"result " + std::to_string(result), Of(CompleteStep(result, result)), true});
  }
  api::varn::VarnRunnerPollRequest poll;
  poll.set_runner_id("runner-1");
  poll.set_current_job_token("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJqIn0.c2ln-_");
  cases.push_back({"poll with a job's token", Of(poll), true});
  api::varn::VarnRunnerCompleteJobRequest job;
  job.set_organization_id("org");
  job.set_job_id("job");
  job.set_result(api::varn::RESULT_SUCCESS);
  // An unset bytes field does not send the message to the codec: the empty value is passed over
  // before the field's type is looked at. Setting it to "out" below does.
  cases.push_back({"job without output", Of(job), true});
  job.set_output("out");
  cases.push_back({"job with output in Base64", Of(job), false});
  api::varn::StartVarnJobStepLogsRequest urls;
  urls.set_organization_id("org");
  urls.set_job_id("job");
  urls.set_step_idx(2);
  urls.set_sequence(1);
  urls.set_count(4);
  cases.push_back({"chunk URLs", Of(urls), true});
  // Presence is judged from the descriptor before a value is read, so even an index of 0 leaves
  // this message to the codec.
  api::varn::VarnJobUpdatedEvent presence;
  presence.set_step_idx(0);
  cases.push_back({"a field of its own presence", Of(presence), false});
  // Every character of ASCII in a text, whichever way it goes.
  for (int c = 1; c < 128; ++c) {
    // The character stands between two letters. Code 47, a slash, is expected to go directly; code
    // 34, a double quote, is not.
    cases.push_back({"character " + std::to_string(c),
                     Of(StartStep("o" + std::string(1, static_cast<char>(c)) + "o", "j", 1)),
                     std::isalnum(c) != 0 ||
                         std::string("-_.:/@+~ ").find(static_cast<char>(c)) != std::string::npos});
  }
  return cases;
}

TEST(FlatReportJsonTest, WritesWhatTheCodecWritesOrLeavesItToIt) {
  const schema::jsoncodec::Writer codec({api::varn::VarnRunnerStartStepRequest::descriptor()});
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto want = codec.ToJson(*c.message);
    ASSERT_TRUE(want) << want.error().Message();
    auto got = FlatReportJson(*c.message);
    // Checked both ways, so a message that silently falls back to the codec fails the test as well
    // as one written when it should not be.
    EXPECT_EQ(got.has_value(), c.direct);
    if (got) {
      EXPECT_EQ(*got, *want);
    }
  }
}

}  // namespace
}  // namespace runner::broker
