// `run` end to end, the built executable against the job-service double:
//
// - BM_BareSpawn: posix_spawn of a program that stamps the monotonic clock
//   on entry, measured from just before the spawn to the stamp;
// - BM_JobHandOutToFirstStep: the double answers a held poll with a one-step
//   native job running the same program, measured from just before the
//   answer is queued to the stamp (poll reply, decode, job task, executor
//   preparation, step start report, step log writer, spawn);
// - BM_IdleResidentMemory: the runner's resident set (VmRSS, kB) while it
//   long-polls with nothing to do, fresh and after the jobs, split into its
//   own (anonymous) memory and the file pages of the executable and the
//   shared libraries;
// - BM_BigJobMemory: a runner of its own per repetition, fresh and idle
//   after one small job, then given a one-step job whose environment holds 5 MiB: its
//   resident set once it is idle again against the idle figure before, and
//   the peak while the job ran (above that idle figure, and over the
//   environment's size). The step's stack limit is raised so that the
//   environment fits into its exec.
//
// Times are manual (UseManualTime): each iteration's own latency.
// BENCH_RUNNER_EXE names another build's executable to measure instead of
// the one built beside, for a before/after comparison.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "testsupport/child_process.h"
#include "testsupport/eventually.h"
#include "testsupport/job_service.h"
#include "testsupport/proc_status.h"
#include "testsupport/registered_runner.h"
#include "testsupport/sample_job.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::Call;

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Waits for the stamp file and reads it; -1 after `limit`.
// The stamp holds its own time, so how often it is looked for does not
// change what is measured.
int64_t ReadStamp(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  int64_t stamp = -1;
  testsupport::Eventually(
      [&] {
        std::ifstream in(path);
        int64_t v = 0;
        if (!(in >> v)) return false;
        stamp = v;
        return true;
      },
      limit);
  return stamp;
}

std::string RunnerExe() {
  const char* other = std::getenv("BENCH_RUNNER_EXE");
  return other != nullptr && *other != '\0' ? other : RUNNER_EXE;
}

// A runner process polling the double.
struct Runner {
  explicit Runner(std::chrono::milliseconds poll_hold = std::chrono::seconds(5))
      : service({.poll_hold = poll_hold}) {
    testsupport::WriteRegisteredRunner(service, dir);
    child = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{RunnerExe(), "run"},
        testsupport::ProcessOptions{.cwd = dir.str(), .env = std::nullopt, .stdin_text = ""});
    service.WaitForHeldPoll();
  }
  ~Runner() {
    child->Signal(SIGTERM);
    child->Wait();
  }
  long Kib(std::string_view field) const { return testsupport::ProcStatusKib(child->Pid(), field); }
  testsupport::JobService service;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ChildProcess> child;
  int jobs = 0;
};

// One runner for the hand-out and idle benchmarks of the whole run.
Runner& SharedRunner() {
  static Runner* runner = new Runner();
  return *runner;
}

void BM_BareSpawn(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string stamp = STAMP_EXE;
  for (auto _ : state) {
    const fs::path file = dir.path() / "stamp";
    fs::remove(file);
    std::string a0 = stamp, a1 = file.string();
    char* argv[] = {a0.data(), a1.data(), nullptr};
    const int64_t t0 = MonotonicNs();
    pid_t pid;
    if (posix_spawn(&pid, stamp.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
    const int64_t started = ReadStamp(file);
    state.SetIterationTime(static_cast<double>(started - t0) / 1e9);
  }
}

void BM_JobHandOutToFirstStep(benchmark::State& state) {
  Runner& r = SharedRunner();
  for (auto _ : state) {
    const std::string job_id = "bench-" + std::to_string(++r.jobs);
    const fs::path file = r.dir.path() / ("stamp-" + job_id);
    auto job = testsupport::ShellJob(r.service, job_id, "true");
    auto* command = job.mutable_definition()->mutable_steps(0)->mutable_command();
    command->clear_command();
    command->add_command(STAMP_EXE);
    command->add_command(file.string());
    if (!r.service.WaitForHeldPoll()) {
      state.SkipWithError("the runner does not poll");
      break;
    }
    const int64_t t0 = MonotonicNs();
    r.service.QueuePoll(testsupport::PollReply::Job(job));
    const int64_t started = ReadStamp(file);
    if (started < 0) {
      state.SkipWithError("the step did not start");
      break;
    }
    state.SetIterationTime(static_cast<double>(started - t0) / 1e9);
    // The next job only once this one is done and the runner idle again.
    r.service.WaitForCalls(Call::kCompleteJob, static_cast<size_t>(r.jobs));
  }
}

void BM_IdleResidentMemory(benchmark::State& state) {
  Runner& r = SharedRunner();
  for (auto _ : state) {
    // A few long polls' worth of idling.
    const size_t polls = r.service.Calls(Call::kPoll).size();
    r.service.WaitForCalls(Call::kPoll, polls + 2);
    r.service.WaitForHeldPoll();
    state.SetIterationTime(1);
  }
  state.counters["VmRSS_kB"] =
      static_cast<double>(testsupport::ProcStatusKib(r.child->Pid(), "VmRSS"));
  state.counters["VmHWM_kB"] =
      static_cast<double>(testsupport::ProcStatusKib(r.child->Pid(), "VmHWM"));
  // Private memory of the runner against pages of the executable and the
  // shared libraries it maps (mostly shared with other processes).
  state.counters["RssAnon_kB"] =
      static_cast<double>(testsupport::ProcStatusKib(r.child->Pid(), "RssAnon"));
  state.counters["RssFile_kB"] =
      static_cast<double>(testsupport::ProcStatusKib(r.child->Pid(), "RssFile"));
  state.counters["jobs_before"] = r.jobs;
}
constexpr size_t kBigEnvironmentBytes = 5 << 20;

// 5 MiB of "name=value" entries of 1 KiB each.
void AddBigEnvironment(api::varn::VarnJobStep& step) {
  auto& env = *step.mutable_env()->mutable_env();
  constexpr size_t kEntry = 1024;
  for (size_t i = 0; i < kBigEnvironmentBytes / kEntry; ++i) {
    std::string name = "BIG_" + std::to_string(100000 + i);
    env[name] = std::string(kEntry - name.size() - 1, static_cast<char>('a' + i % 26));
  }
}

// Runs one job to its end and waits until the runner polls idle again.
bool RunJobToItsEnd(Runner& r, const api::varn::VarnRunnerAssignedJob& job) {
  if (!r.service.WaitForHeldPoll()) return false;
  const size_t done = r.service.Calls(Call::kCompleteJob).size();
  r.service.QueuePoll(testsupport::PollReply::Job(job));
  if (!r.service.WaitForCalls(Call::kCompleteJob, done + 1, std::chrono::seconds(120))) {
    return false;
  }
  // Two polls after the completion: the job's task has ended.
  const size_t polls = r.service.Calls(Call::kPoll).size();
  return r.service.WaitForCalls(Call::kPoll, polls + 2) && r.service.WaitForHeldPoll();
}

void BM_BigJobMemory(benchmark::State& state) {
  // The environment must fit into the step's exec: argument and
  // environment space is a quarter of the stack limit. The runners started
  // here and their steps inherit the raised limit.
  rlimit stack{};
  getrlimit(RLIMIT_STACK, &stack);
  const rlim_t wanted = 64 << 20;
  if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < wanted) {
    rlimit raised = stack;
    raised.rlim_cur = stack.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, stack.rlim_max);
    setrlimit(RLIMIT_STACK, &raised);
  }
  struct RestoreLimit {
    rlimit old;
    ~RestoreLimit() { setrlimit(RLIMIT_STACK, &old); }
  } restore{stack};
  long fresh = 0, idle = 0, after = 0, peak = 0;
  for (auto _ : state) {
    Runner r(std::chrono::milliseconds(500));
    fresh = r.Kib("VmRSS");
    if (!RunJobToItsEnd(r, testsupport::ShellJob(r.service, "warm-up", "true"))) {
      state.SkipWithError("the small job did not end");
      break;
    }
    idle = r.Kib("VmRSS");
    testsupport::RestartPeak(r.child->Pid());
    auto job = testsupport::ShellJob(r.service, "big", "true");
    AddBigEnvironment(*job.mutable_definition()->mutable_steps(0));
    if (!RunJobToItsEnd(r, job)) {
      state.SkipWithError("the big job did not end");
      break;
    }
    after = r.Kib("VmRSS");
    peak = r.Kib("VmHWM");
    const auto completed = r.service.Calls(Call::kCompleteJob);
    if (completed.back().body.dump().find("RESULT_SUCCESS") == std::string::npos) {
      state.SkipWithError("the big job did not succeed");
      break;
    }
    state.SetIterationTime(1);
  }
  const double env_kib = static_cast<double>(kBigEnvironmentBytes) / 1024;
  state.counters["env_kB"] = env_kib;
  // Before any job, and after the small one.
  state.counters["fresh_kB"] = static_cast<double>(fresh);
  state.counters["idle_kB"] = static_cast<double>(idle);
  state.counters["after_kB"] = static_cast<double>(after);
  // Goal: at most 2 MB.
  state.counters["after_over_idle_kB"] = static_cast<double>(after - idle);
  state.counters["peak_kB"] = static_cast<double>(peak);
  state.counters["peak_over_idle_kB"] = static_cast<double>(peak - idle);
  // Goal: at most 4.
  state.counters["peak_over_idle_per_env"] = static_cast<double>(peak - idle) / env_kib;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// In this order: the spawn baseline, the runner idle before any job, the
// hand-outs, the runner idle again after them; then the big job on runners
// of its own.
BENCHMARK(BM_BareSpawn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_IdleResidentMemory)
    ->Name("BM_IdleResidentMemory/fresh")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_JobHandOutToFirstStep)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_IdleResidentMemory)
    ->Name("BM_IdleResidentMemory/after_jobs")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_BigJobMemory)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);

}  // namespace

BENCHMARK_MAIN();
