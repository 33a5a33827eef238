// Reading a poll's reply that hands out a one-step job (some 400 bytes of
// JSON) into its message: directly, as the client reads it, and by the
// codec, which the client falls back to. The direct read is on the path of
// every job's start.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runner/broker/reply_json.h"
#include "schema/jsoncodec/jsoncodec.h"
#include "varn/varn_service.pb.h"

namespace {

using api::varn::StartVarnJobStepLogsResponse;
using api::varn::VarnRunnerPollResponse;

// The reply as the service writes it: a job token, the job's record and
// one shell step.
std::string OneStepReply() {
  VarnRunnerPollResponse reply;
  api::varn::VarnRunnerAssignedJob& a = *reply.mutable_job();
  a.set_job_token(
      "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJqb2ItN2YzYyIsIm9yZyI6Im9yZy0xIn0."
      "c2lnbmF0dXJlLW9mLXRoZS1zZXJ2aWNl");
  auto* command = a.mutable_definition()->add_steps()->mutable_command();
  command->add_command("/bin/sh");
  command->add_command("-c");
  command->add_command("make test");
  api::varn::VarnJob& job = *a.mutable_job();
  job.set_id("0f8e5d3c-1a2b-4c5d-8e9f-0a1b2c3d4e5f");
  job.set_organization_id("6a7b8c9d-0e1f-2a3b-4c5d-6e7f8a9b0c1d");
  job.set_name("build and test");
  job.add_labels("linux");
  job.set_state(api::varn::VarnJobState(2));
  job.mutable_created_at()->set_seconds(1766023638);
  job.mutable_assigned_at()->set_seconds(1766023639);
  job.mutable_assigned_at()->set_nanos(120000000);
  job.set_required_execution_mode(api::varn::NATIVE);
  auto json = schema::jsoncodec::ToJson(reply);
  if (!json) std::abort();
  return *json;
}

const std::string& Reply() {
  static const std::string reply = OneStepReply();
  return reply;
}

void BM_TryRead(benchmark::State& state) {
  const runner::broker::ReplyReader reader(
      {VarnRunnerPollResponse::descriptor(), StartVarnJobStepLogsResponse::descriptor()});
  VarnRunnerPollResponse message;
  for (auto _ : state) {
    if (!reader.TryRead(Reply(), message)) std::abort();
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
}
BENCHMARK(BM_TryRead);

// Each read after the caches were filled with other data, as a runner that
// idled between jobs has them: what a job's start pays. (The instruction
// cache and the branch predictors stay as the last read left them.)
void BM_TryReadCold(benchmark::State& state) {
  const runner::broker::ReplyReader reader(
      {VarnRunnerPollResponse::descriptor(), StartVarnJobStepLogsResponse::descriptor()});
  VarnRunnerPollResponse message;
  // Larger than the last level of cache of the machines the runner is
  // measured on.
  std::vector<char> other(size_t{64} << 20);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < other.size(); i += 64) other[i] = static_cast<char>(other[i] + 1);
    benchmark::ClobberMemory();
    state.ResumeTiming();
    if (!reader.TryRead(Reply(), message)) std::abort();
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_TryReadCold)->Iterations(300);

void BM_CodecRead(benchmark::State& state) {
  const schema::jsoncodec::Reader reader(
      {VarnRunnerPollResponse::descriptor(), StartVarnJobStepLogsResponse::descriptor()});
  VarnRunnerPollResponse message;
  for (auto _ : state) {
    if (!reader.FromJson(Reply(), message)) std::abort();
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Reply().size()));
}
BENCHMARK(BM_CodecRead);

}  // namespace

BENCHMARK_MAIN();
