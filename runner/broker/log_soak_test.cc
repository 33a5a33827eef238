// A soak of what a step prints on its way to the service while the service
// and the store are merely flaky: jobs of mixed output (long lines, random
// bytes, invalid UTF-8, CRLF, no final newline, both streams) run through
// the executors' step output and the job's upload worker, over the job
// service client, against the job-service and object-store doubles, both
// injecting faults from one seed on every kind of call a job makes
// (reports, URL requests, uploads, confirmations: server errors, resets
// before and after the call took effect, cut replies, replies slower than
// the client waits, refused URLs). Then, step by step: every line printed
// is in the store once and in order, every log is confirmed final with its
// last chunk, and every result reached the service right.
//
// The suite runs fixed seeds; TOLLMARSH_LOG_SOAK_SEED=<n> runs seed n alone.
// Beside it, one call's reset after it took effect, call by call.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/random.h"
#include "core/utf8.h"
#include "runner/broker/job_client.h"
#include "runner/output/step_output.h"
#include "runner/output/upload_worker.h"
#include "testsupport/broker_rig.h"
#include "testsupport/faults.h"
#include "testsupport/log_capture.h"
#include "testsupport/object_store.h"

namespace runner::broker {
namespace {

using namespace std::chrono_literals;
using api::varn::Result;
using testsupport::Call;

constexpr int kJobs = 24;
constexpr int kLanes = 4;  // runners, each running its jobs one after the other
constexpr double kFaultRate = 0.1;
constexpr uint64_t kSuiteSeeds[] = {1, 2};

struct StepPlan {
  // What the step prints, write by write: stream (0 stdout, 1 stderr), bytes.
  std::vector<std::pair<int, std::string>> writes;
  // The log texts each stream's entries must hold, in order.
  std::array<std::vector<std::string>, 2> lines;
  Result result = Result::RESULT_SUCCESS;
};

struct JobPlan {
  std::string id;
  std::vector<StepPlan> steps;
  Result result = Result::RESULT_SUCCESS;
};

size_t Below(core::Random& random, size_t n) {
  return std::min(n - 1, static_cast<size_t>(random.Fraction() * static_cast<double>(n)));
}

// One line's text, without its newline: a tag that names it, then one of
// the kinds of output steps print.
std::string LineText(core::Random& random, const std::string& tag) {
  std::string text = tag + " ";
  switch (Below(random, 6)) {
    case 0:  // a long line, longer than a chunk
      text += std::string(20000 + Below(random, 30000), 'L');
      break;
    case 1:  // random bytes
      for (size_t i = 0, n = 1 + Below(random, 300); i < n; ++i) {
        char c = static_cast<char>(Below(random, 256));
        text += c == '\n' ? ' ' : c;
      }
      break;
    case 2:  // invalid UTF-8 among valid characters
      text += "caf\xc3\xa9 \xff\xfe half \xe2\x82 end \xe2\x80\xa8 <&>";
      break;
    case 3:  // a CRLF line end: the carriage return stays in the line
      text += "windows line\r";
      break;
    default:
      text += "plain output " + std::to_string(Below(random, 1000000));
      break;
  }
  return text;
}

StepPlan MakeStep(core::Random& random, const std::string& tag) {
  StepPlan step;
  std::array<std::string, 2> streams;
  const size_t lines = 1 + Below(random, 60);
  for (size_t n = 0; n < lines; ++n) {
    const int stream = Below(random, 4) == 0 ? 1 : 0;
    std::string text = LineText(random, tag + "-" + std::to_string(n));
    // The very last line of a stream may end without a newline: flushed at
    // the end as a line of its own.
    const bool newline = n + 1 < lines || Below(random, 2) == 0;
    streams[stream] += text + (newline ? "\n" : "");
    step.lines[stream].push_back(core::ToValidUtf8(text));
  }
  // Cut each stream anywhere and interleave the pieces, as reads of a pipe
  // would.
  std::array<size_t, 2> at{};
  while (at[0] < streams[0].size() || at[1] < streams[1].size()) {
    int s = static_cast<int>(Below(random, 2));
    if (at[s] == streams[s].size()) s = 1 - s;
    const size_t n = std::min(streams[s].size() - at[s], 1 + Below(random, 40000));
    step.writes.emplace_back(s, streams[s].substr(at[s], n));
    at[s] += n;
  }
  step.result = Below(random, 5) == 0 ? Result::RESULT_FAILURE : Result::RESULT_SUCCESS;
  return step;
}

std::vector<JobPlan> MakeJobs(uint64_t seed) {
  core::PseudoRandom random(seed);
  std::vector<JobPlan> jobs;
  for (int j = 0; j < kJobs; ++j) {
    JobPlan job;
    job.id = "soak-" + std::to_string(j);
    for (size_t s = 0, n = 1 + Below(random, 3); s < n; ++s) {
      job.steps.push_back(MakeStep(random, "j" + std::to_string(j) + "s" + std::to_string(s)));
      if (job.steps.back().result != Result::RESULT_SUCCESS) job.result = Result::RESULT_FAILURE;
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// One runner: a client registered with its own service double, uploading
// to its own store, both flaky.
struct Lane {
  // Faults from `seed`; none without one.
  explicit Lane(std::optional<uint64_t> seed) {
    rig.service->SetLogUploadBaseUrl(store.Url());
    // Reports retry long enough to outlast any run of faults.
    rig.client->SetRetryConfigForTest({10s, 5ms, 50ms, 0});
    if (!seed) return;
    const testsupport::FaultPlan plan{.seed = *seed, .rate = kFaultRate, .slow = 800ms};
    rig.service->InjectFaults(plan);
    store.InjectFaults(plan);
  }
  testsupport::BrokerRig rig;
  testsupport::ObjectStore store;
};

void RunJob(Lane& lane, const JobPlan& plan) {
  auto [assignment, state] = lane.rig.RunningJob(plan.id);
  auto client = std::make_shared<BoundJobClient>(*lane.rig.client, state);
  auto worker = output::UploadWorker::Start(core::RealClock());
  ASSERT_TRUE(worker) << worker.error().Message();
  const core::Context& ctx = core::Context::Background();
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const auto index = static_cast<int32_t>(i);
    const StepPlan& step = plan.steps[i];
    EXPECT_TRUE(client->StartStep(ctx, index));
    {
      output::StepOutputOptions options;
      // Small chunks: many calls a step, and entries cut across chunks.
      options.log.buffer_size = 32 << 10;
      // Below the slow replies: they outlast the call.
      options.log.upload_timeout = 400ms;
      options.upload_retry = util::RetryConfig{20s, 20ms, 200ms, 0.2};
      output::StepOutput out(core::RealClock(), client, worker->get(), plan.id, index,
                             std::move(options));
      for (const auto& [stream, bytes] : step.writes) {
        (stream == 0 ? out.Stdout() : out.Stderr()).Write(bytes);
      }
      out.Close();
    }
    EXPECT_TRUE(client->CompleteStep(ctx, index, step.result));
  }
  EXPECT_TRUE(client->CompleteJob(ctx, plan.result, std::nullopt, ""));
  lane.rig.client->ClearJobState(state);
}

int64_t JsonInt(const nlohmann::json& body, const char* member) {
  if (!body.contains(member)) return 0;
  const nlohmann::json& v = body[member];
  return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>();
}

// What the lane's service and store hold of one job, checked against its plan.
void CheckJob(const Lane& lane, const JobPlan& plan) {
  SCOPED_TRACE(plan.id);
  const std::map<std::string, testsupport::StoredUpload> objects = lane.store.Objects();
  const std::vector<testsupport::RecordedCall> calls = lane.rig.service->Calls();
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const StepPlan& step = plan.steps[i];
    // The step's chunks, in sequence order, with no number missing.
    const std::string prefix = "/org-1/" + plan.id + "/" + std::to_string(i) + "/";
    std::map<int64_t, std::string> chunks;
    for (const auto& [path, upload] : objects) {
      if (path.starts_with(prefix))
        chunks[std::stoll(path.substr(prefix.size()))] = upload.Content();
    }
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.begin()->first, 1);
    EXPECT_EQ(chunks.rbegin()->first, static_cast<int64_t>(chunks.size())) << "a chunk is missing";
    std::string text;
    for (const auto& [seq, content] : chunks) text += content;
    std::array<std::vector<std::string>, 2> got;
    for (const testsupport::LogLine& line : testsupport::SplitLogLines(text)) {
      got[line.stream == "stderr" ? 1 : 0].push_back(line.log);
    }
    EXPECT_TRUE(got[0] == step.lines[0])
        << "stdout: " << got[0].size() << " lines of " << step.lines[0].size();
    EXPECT_TRUE(got[1] == step.lines[1])
        << "stderr: " << got[1].size() << " lines of " << step.lines[1].size();

    // Confirmed final, with its last chunk; the step's result as it ended.
    bool final = false;
    for (const auto& c : calls) {
      if (!c.refused.empty() || c.job_id != plan.id || c.step != static_cast<int>(i)) continue;
      if (c.call == Call::kCompleteStepLogs && c.body.value("final", false)) {
        final = true;
        EXPECT_EQ(JsonInt(c.body, "sequence"), static_cast<int64_t>(chunks.size()));
      }
      if (c.call == Call::kCompleteStep) {
        EXPECT_EQ(c.body.value("result", std::string()), Result_Name(step.result));
      }
    }
    EXPECT_TRUE(final) << "the log was not confirmed final";
  }
  bool completed = false;
  for (const auto& c : calls) {
    if (c.call != Call::kCompleteJob || !c.refused.empty() || c.job_id != plan.id) continue;
    completed = true;
    EXPECT_EQ(c.body.value("result", std::string()), Result_Name(plan.result));
  }
  EXPECT_TRUE(completed);
}

void Soak(uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed) +
               " (TOLLMARSH_LOG_SOAK_SEED=" + std::to_string(seed) + " runs it alone)");
  testsupport::LogCapture quiet(logging::Level::kWarn);
  const std::vector<JobPlan> jobs = MakeJobs(seed);
  std::vector<std::unique_ptr<Lane>> lanes;
  for (int l = 0; l < kLanes; ++l) lanes.push_back(std::make_unique<Lane>(seed * kLanes + l));
  std::vector<std::thread> runners;
  for (int l = 0; l < kLanes; ++l) {
    runners.emplace_back([&, l] {
      for (size_t j = l; j < jobs.size(); j += kLanes) RunJob(*lanes[l], jobs[j]);
    });
  }
  for (std::thread& t : runners) t.join();
  std::map<testsupport::Fault, int> injected;
  for (size_t j = 0; j < jobs.size(); ++j) CheckJob(*lanes[j % kLanes], jobs[j]);
  for (const auto& lane : lanes) {
    for (const auto& counts : {lane->rig.service->InjectedFaults(), lane->store.InjectedFaults()}) {
      for (const auto& [fault, n] : counts) injected[fault] += n;
    }
  }
  // The run met every kind of fault.
  for (testsupport::Fault f : {testsupport::Fault::kServerError, testsupport::Fault::kResetBefore,
                               testsupport::Fault::kResetAfter, testsupport::Fault::kCutReply,
                               testsupport::Fault::kSlowReply, testsupport::Fault::kRefusedUrl}) {
    EXPECT_GT(injected[f], 0) << testsupport::FaultName(f);
  }
}

// Each call of a step's log that takes effect and then loses its reply
// (the connection resets) is asked again, and the log still ends whole and
// confirmed final: the URL request (asked again and refused once more),
// the upload (taken twice, kept once), the final confirmation.
TEST(LogFaultTest, AResetAfterTheCallTookEffectIsAskedAgain) {
  struct Case {
    std::string name;
    std::function<void(Lane&)> fault;
    // The calls it takes: URL requests, PUTs, final confirmations.
    size_t starts;
    size_t puts;
    size_t finals;
  };
  const Case cases[] = {
      {"URL request",
       [](Lane& lane) {
         lane.rig.service->QueueReply(Call::kStartStepLogs, {.drop = true});
         lane.rig.service->QueueReply(Call::kStartStepLogs, {.status = 503, .body = "{}"});
       },
       3, 1, 1},
      {"upload", [](Lane& lane) { lane.store.ResetAfterTaking(1); }, 1, 2, 1},
      {"final confirmation",
       [](Lane& lane) {
         // The chunk's own confirmation, then the final one.
         lane.rig.service->QueueReply(Call::kCompleteStepLogs, {.status = 200, .body = "{}"});
         lane.rig.service->QueueReply(Call::kCompleteStepLogs, {.drop = true});
       },
       1, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture quiet(logging::Level::kWarn);
    Lane lane(std::nullopt);
    c.fault(lane);
    JobPlan plan;
    plan.id = "reset";
    StepPlan step;
    step.writes = {{0, "a\n"}, {1, "b\n"}, {0, "c"}};
    step.lines = {{{"a", "c"}, {"b"}}};
    plan.steps.push_back(step);
    RunJob(lane, plan);
    CheckJob(lane, plan);
    size_t finals = 0;
    for (const auto& call : lane.rig.service->Calls(Call::kCompleteStepLogs)) {
      finals += call.body.value("final", false) ? 1 : 0;
    }
    EXPECT_EQ(lane.rig.service->Calls(Call::kStartStepLogs).size(), c.starts);
    EXPECT_EQ(lane.store.UploadCount(), c.puts);
    EXPECT_EQ(finals, c.finals);
  }
}

TEST(LogSoakTest, EveryLineArrivesOnceInOrderAndEveryLogIsConfirmedFinal) {
  if (const char* seed = std::getenv("TOLLMARSH_LOG_SOAK_SEED"); seed != nullptr && *seed != '\0') {
    Soak(std::stoull(seed));
    return;
  }
  for (uint64_t seed : kSuiteSeeds) Soak(seed);
}

}  // namespace
}  // namespace runner::broker
