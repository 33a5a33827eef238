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
//   shared libraries.
//
// Times are manual (UseManualTime): each iteration's own latency.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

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

// One runner process for the whole benchmark run, polling the double.
struct Runner {
  Runner() {
    testsupport::WriteRegisteredRunner(service, dir);
    child = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{RUNNER_EXE, "run"},
        testsupport::ProcessOptions{.cwd = dir.str(), .env = std::nullopt, .stdin_text = ""});
    service.WaitForHeldPoll();
  }
  ~Runner() {
    child->Signal(SIGTERM);
    child->Wait();
  }
  testsupport::JobService service{{.poll_hold = std::chrono::seconds(5)}};
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::ChildProcess> child;
  int jobs = 0;
};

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
// In this order: the spawn baseline, the runner idle before any job, the
// hand-outs, the runner idle again after them.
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

}  // namespace

BENCHMARK_MAIN();
