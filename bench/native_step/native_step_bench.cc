// Per-step overhead of the native executor: a step running /bin/true through
// RunStep (environment, log writers, step log writer, process runner, the
// job's record of the step's process) against a bare posix_spawn and wait
// of the same program, in the same run. CPU time
// is the whole runner process's (every thread, not the calling one alone);
// BM_StepInTurns runs the three in turns and reports each one's CPU and wall
// time over the bare spawn's, turn by turn (min, median, max). And the
// runner's peak memory while one step prints a large output, in lines or
// without a single newline.
//
//   build/bench/native_step_bench
//
// Goal of the step pair: runner CPU per /bin/true step at most 7x a bare
// spawn's parent CPU, and wall time at most 1.5x.
//
// Goal of the memory pair: output without a newline (a progress bar that
// only uses "\r", `tr '\0' a < /dev/zero`) grows the runner by no more than
// line-structured output does, a few chunks of 1 MiB.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/turns/turns.h"
#include "runner/job/interpreter.h"
#include "runner/job/job_record.h"
#include "runner/native/executor.h"
#include "runner/output/step_output.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/object_store.h"
#include "testsupport/proc_status.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

using bench::turns::Median;
using bench::turns::RatioCounters;
using core::Context;

bool BareSpawn() {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
  int status;
  return waitpid(pid, &status, 0) == pid;
}

void BM_BareSpawn(benchmark::State& state) {
  for (auto _ : state) {
    if (!BareSpawn()) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
  }
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// Writes nowhere; the process runner alone.
class Discard : public runner::output::ByteWriter {
 public:
  runner::output::WriteResult Write(std::string_view p) override { return {p.size(), {}}; }
};

// /bin/true through the process runner, its output discarded.
runner::native::ExecuteOptions TrueCommand(Discard& out, Discard& err) {
  runner::native::ExecuteOptions options;
  options.command = {"/bin/true"};
  options.stdout_writer = &out;
  options.stderr_writer = &err;
  return options;
}

// /bin/true as a job's step, with an environment entry of its own.
api::varn::VarnJobStep TrueStep() {
  api::varn::VarnJobStep step;
  step.mutable_command()->add_command("/bin/true");
  (*step.mutable_env()->mutable_env())["CI"] = "true";
  return step;
}

void BM_ProcessExecutor(benchmark::State& state) {
  auto processes = runner::native::SystemProcessExecutor();
  Discard out, err;
  const runner::native::ExecuteOptions options = TrueCommand(out, err);
  for (auto _ : state) {
    auto result = processes->Execute(Context::Background(), options);
    if (!result || result->exit_code != 0) {
      state.SkipWithError("step failed");
      break;
    }
  }
}
BENCHMARK(BM_ProcessExecutor)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// A native executor as `run` makes it (the job's record kept in the working
// directory, rewritten when a step starts), with one job prepared in a
// directory of its own, cleaned up at the end when it was prepared.
struct PreparedExecutor {
  explicit PreparedExecutor(std::shared_ptr<testsupport::FakeLogUploadClient> uploads)
      : executor(core::RealClock(), runner::native::SystemProcessExecutor(), std::move(uploads),
                 base.str(), {}, std::make_shared<runner::job::JobRecorder>(base.str())) {
    api::varn::VarnRunnerAssignedJob assignment;
    assignment.mutable_job()->set_id("bench-job");
    prepared = static_cast<bool>(executor.PrepareJob(
        Context::Background(), assignment, std::make_shared<runner::job::StandardInterpreter>()));
  }
  ~PreparedExecutor() {
    if (prepared) (void)executor.CleanupJob(Context::Background());
  }

  testsupport::TempDir base;
  runner::native::Executor executor;
  bool prepared = false;
};

void BM_ExecutorStep(benchmark::State& state) {
  PreparedExecutor rig(std::make_shared<testsupport::FakeLogUploadClient>("http://127.0.0.1:9"));
  if (!rig.prepared) {
    state.SkipWithError("prepare failed");
    return;
  }
  runner::native::Executor& executor = rig.executor;
  const api::varn::VarnJobStep step = TrueStep();
  int32_t index = 0;
  for (auto _ : state) {
    auto result = executor.RunStep(Context::Background(), step, index++);
    if (result.result != api::varn::RESULT_SUCCESS) {
      state.SkipWithError("step failed");
      break;
    }
  }
}
BENCHMARK(BM_ExecutorStep)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

double ProcessCpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Each turn runs kStepsPerTurn bare spawns, process-runner calls and
// executor steps of /bin/true, one kind after the other. Counters: each
// kind's median CPU and wall time per step, in microseconds, and the
// process runner's and the executor step's over the bare spawn's, turn by
// turn.
void BM_StepInTurns(benchmark::State& state) {
  constexpr int kStepsPerTurn = 20;
  PreparedExecutor rig(std::make_shared<testsupport::FakeLogUploadClient>("http://127.0.0.1:9"));
  if (!rig.prepared) {
    state.SkipWithError("prepare failed");
    return;
  }
  auto processes = runner::native::SystemProcessExecutor();
  Discard out, err;
  const runner::native::ExecuteOptions options = TrueCommand(out, err);
  const api::varn::VarnJobStep step = TrueStep();
  int32_t index = 0;
  const std::map<std::string, std::function<bool()>> kinds = {
      {"bare", [] { return BareSpawn(); }},
      {"process",
       [&] {
         auto result = processes->Execute(Context::Background(), options);
         return result && result->exit_code == 0;
       }},
      {"step",
       [&] {
         return rig.executor.RunStep(Context::Background(), step, index++).result ==
                api::varn::RESULT_SUCCESS;
       }},
  };
  std::map<std::string, std::vector<double>> cpu, wall;
  for (auto _ : state) {
    for (const auto& [name, run] : kinds) {
      const double cpu_start = ProcessCpuMicroseconds();
      const auto wall_start = std::chrono::steady_clock::now();
      for (int i = 0; i < kStepsPerTurn; ++i) {
        if (!run()) {
          state.SkipWithError((name + " failed").c_str());
          return;
        }
      }
      const std::chrono::duration<double, std::micro> took =
          std::chrono::steady_clock::now() - wall_start;
      cpu[name].push_back((ProcessCpuMicroseconds() - cpu_start) / kStepsPerTurn);
      wall[name].push_back(took.count() / kStepsPerTurn);
    }
  }
  for (const auto& [name, run] : kinds) {
    state.counters[name + "_cpu_us"] = Median(cpu[name]);
    state.counters[name + "_wall_us"] = Median(wall[name]);
  }
  RatioCounters(state, "process_cpu_over_bare", cpu["process"], cpu["bare"]);
  RatioCounters(state, "step_cpu_over_bare", cpu["step"], cpu["bare"]);
  RatioCounters(state, "process_wall_over_bare", wall["process"], wall["bare"]);
  RatioCounters(state, "step_wall_over_bare", wall["step"], wall["bare"]);
  state.counters["turns"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_StepInTurns)->Iterations(30)->UseRealTime()->Unit(benchmark::kMillisecond);

// A step's output alone, made on the job's worker as the executor makes it
// and closed with nothing written, as for a step that prints nothing.
void BM_StepOutputOnly(benchmark::State& state) {
  auto uploads = std::make_shared<testsupport::FakeLogUploadClient>("http://127.0.0.1:9");
  auto worker = runner::output::UploadWorker::Start(core::RealClock());
  if (!worker) {
    state.SkipWithError("no worker");
    return;
  }
  int32_t index = 0;
  for (auto _ : state) {
    runner::output::StepOutput output(core::RealClock(), uploads, worker->get(), "job", index++,
                                      runner::output::StepOutputOptions{});
    output.Close();
  }
}
BENCHMARK(BM_StepOutputOnly)->Unit(benchmark::kMicrosecond);

// A shell step that prints `mib` MiB: 80-byte lines, or one line without end.
api::varn::VarnJobStep PrintingStep(int64_t mib, bool newlines) {
  std::string bytes = std::to_string(mib << 20);
  std::string script = newlines ? "yes " + std::string(79, 'a') + " | head -c " + bytes
                                : "head -c " + bytes + " /dev/zero | tr '\\0' a";
  api::varn::VarnJobStep step;
  step.mutable_command()->add_command("/bin/sh");
  step.mutable_command()->add_command("-c");
  step.mutable_command()->add_command(script);
  return step;
}

// Peak resident memory growth of the runner (executor, log writers, upload;
// the in-process object store keeps no bodies) while one native step prints
// range(0) MiB, with newlines (range(1) = 1) or without. A small step first
// pays the one-time costs (libcurl, the first connection, the threads' malloc
// arenas).
void BM_ExecutorStepPeakMemory(benchmark::State& state) {
  const int64_t mib = state.range(0);
  const bool newlines = state.range(1) != 0;
  testsupport::ObjectStore store({.keep_bodies = false});
  PreparedExecutor rig(std::make_shared<testsupport::FakeLogUploadClient>(store.Url()));
  if (!rig.prepared) {
    state.SkipWithError("prepare failed");
    return;
  }
  runner::native::Executor& executor = rig.executor;
  int32_t index = 0;
  (void)executor.RunStep(Context::Background(), PrintingStep(2, newlines), index++);
  double growth_mib = 0;
  for (auto _ : state) {
    runner::job::StepResult result;
    growth_mib =
        static_cast<double>(testsupport::PeakGrowthKib([&] {
          result = executor.RunStep(Context::Background(), PrintingStep(mib, newlines), index++);
        })) /
        1024.0;
    if (result.result != api::varn::RESULT_SUCCESS) {
      state.SkipWithError("step failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (mib << 20));
  state.counters["peak_rss_growth_MiB"] = growth_mib;  // one chunk is 1 MiB
  state.counters["uploaded_chunks"] = static_cast<double>(store.UploadCount());
}
BENCHMARK(BM_ExecutorStepPeakMemory)
    ->ArgNames({"MiB", "newlines"})
    ->Args({256, 1})
    ->Args({256, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
