// Per-step overhead of the container executor: a busybox `true` step through
// RunStep (create, start, log stream into the step log writer, wait, remove)
// against create, start, wait and remove of the same container through the
// same engine client, on a private dockerd, in the same run. The paired
// benchmark alternates the two and reports the executor's extra time.
//
//   build/bench/container_step_bench
//
// Goal: the executor adds less than 10% to the engine's own per-container
// cost.
#include <benchmark/benchmark.h>
#include <google/protobuf/text_format.h>

#include <chrono>
#include <memory>

#include "runner/docker/engine_client.h"
#include "runner/docker/executor.h"
#include "runner/docker/job_layout.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/logging/logger.h"
#include "testsupport/dockerd_fixture.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/object_store.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace runner;
using Clock = std::chrono::steady_clock;

// One prepared workflow job (network only) and the pieces to run its step
// both ways.
struct Rig {
  std::shared_ptr<docker::EngineClient> client;
  testsupport::ObjectStore store;
  testsupport::TempDir workdir;
  std::unique_ptr<docker::Executor> executor;
  api::varn::VarnRunnerAssignedJob assignment;
  docker::ContainerConfig config;
  docker::HostConfig host;
  std::string error;

  Rig() {
    testsupport::Dockerd& dockerd = testsupport::SharedDockerd();
    if (!dockerd.Available()) {
      error = "no private dockerd: " + dockerd.SkipReason();
      return;
    }
    auto c = docker::EngineClient::Create(dockerd.Host(), httpclient::DefaultTransport());
    if (!c) {
      error = c.error().Message();
      return;
    }
    client = *c;
    docker::ExecutorSettings settings;
    // The defaults alone: nothing here can be refused.
    (void)settings.runtime.Validate();
    executor = std::make_unique<docker::Executor>(
        core::RealClock(), client, std::make_shared<testsupport::FakeLogUploadClient>(store.Url()),
        workdir.str(), settings);
    google::protobuf::TextFormat::ParseFromString(
        R"pb(
          job { id: "bench" }
          definition { steps { container { image: "busybox:1.38.0" command: "true" } } }
        )pb",
        &assignment);
    auto s = executor->PrepareJob(core::Context::Background(), assignment,
                                  std::make_shared<job::WorkflowInterpreter>());
    if (!s) {
      error = s.error().Message();
      return;
    }
    // The container RunStep makes, minus what only the executor adds.
    config.image = "busybox:1.38.0";
    config.entrypoint = std::vector<std::string>{"true"};
    config.labels = {{docker::JobIdLabelKey(), "bench"}};
    host.network_mode = docker::JobNetworkName("bench");
    host.cap_drop = *settings.runtime.dropped_capabilities;
    host.security_opt = *settings.runtime.security_opts;
    host.pids_limit = docker::kStepPidsLimit;
  }
  ~Rig() {
    if (executor) (void)executor->CleanupJob(core::Context::Background());
  }

  bool Executor() {
    auto r = executor->RunStep(core::Context::Background(), assignment.definition().steps(0), 0);
    if (r.result != api::varn::RESULT_SUCCESS) {
      error = "step ended " + std::to_string(r.result) + (r.error ? ": " + r.error->Message() : "");
      return false;
    }
    return true;
  }

  bool Direct() {
    core::Context ctx = core::Context::Background();
    auto created = client->ContainerCreate(ctx, config, host, "bench-direct");
    if (!created) {
      error = created.error().Message();
      return false;
    }
    bool ok = true;
    if (auto s = client->ContainerStart(ctx, created->id); !s) {
      error = s.error().Message();
      ok = false;
    } else if (auto w = client->ContainerWait(ctx, created->id, docker::kWaitConditionNotRunning);
               !w || w->status_code != 0) {
      error = w ? "exit " + std::to_string(w->status_code) : w.error().Message();
      ok = false;
    }
    (void)client->ContainerRemove(ctx, created->id, {.force = true});
    return ok;
  }
};

Rig& SharedRig() {
  static Rig rig;
  return rig;
}

void BM_DirectCreateStartWaitRemove(benchmark::State& state) {
  Rig& rig = SharedRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  for (auto _ : state) {
    if (!rig.Direct()) return state.SkipWithError(rig.error.c_str());
  }
}

void BM_ExecutorRunStep(benchmark::State& state) {
  Rig& rig = SharedRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  for (auto _ : state) {
    if (!rig.Executor()) return state.SkipWithError(rig.error.c_str());
  }
}

// Both in turn per iteration, so drift of the engine's speed over the run
// hits them alike; reports each one's mean and the executor's extra share.
void BM_PairedOverhead(benchmark::State& state) {
  Rig& rig = SharedRig();
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  std::chrono::nanoseconds direct{0}, executor{0};
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!rig.Direct()) return state.SkipWithError(rig.error.c_str());
    auto t1 = Clock::now();
    if (!rig.Executor()) return state.SkipWithError(rig.error.c_str());
    auto t2 = Clock::now();
    direct += t1 - t0;
    executor += t2 - t1;
    ++n;
  }
  if (n == 0) return;
  double d = std::chrono::duration<double, std::milli>(direct).count() / n;
  double e = std::chrono::duration<double, std::milli>(executor).count() / n;
  state.counters["direct_ms"] = d;
  state.counters["executor_ms"] = e;
  state.counters["overhead_pct"] = (e - d) / d * 100.0;
}

BENCHMARK(BM_DirectCreateStartWaitRemove)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20);
BENCHMARK(BM_ExecutorRunStep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PairedOverhead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

int main(int argc, char** argv) {
  // The step log's debug lines would otherwise be formatted for nothing.
  logging::Process().SetLevel(logging::Level::kWarn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
