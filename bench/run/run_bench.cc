// `run` end to end, the built executable against the job-service double:
//
// - BM_BareSpawn: posix_spawn of a program that stamps the monotonic clock
//   on entry, measured from just before the spawn to the stamp;
// - BM_JobHandOutToFirstStep: the double answers a held poll with a one-step
//   native job running the same program, measured from just before the
//   answer is queued to the stamp (poll reply, decode, job task, executor
//   preparation, step start report, step log writer, spawn), in turns with
//   a bare spawn, and over it iteration by iteration; the runner's CPU time
//   per job;
// - BM_IdleResidentMemory: the runner's resident set (VmRSS, kB) while it
//   long-polls with nothing to do, fresh and after the jobs, split into its
//   own (anonymous) memory and the file pages of the executable and the
//   shared libraries;
// - BM_IdlePollCpu: the runner's processor time per idle poll against a
//   bare signature with its key (RSA-4096, as `configure` makes it), in
//   turns with another build's runner;
// - BM_NativeStepsCpu: a job of 200 `/bin/true` steps on the shared
//   runner, in turns with 200 bare posix_spawn+waitpid of `/bin/true` from
//   this thread: the runner's CPU time per step (all threads, from
//   /proc/PID/stat) against the bare loop's parent CPU time per spawn, and
//   the job's wall time per step against the bare loop's;
// - BM_BigJobMemory: a runner of its own per iteration, fresh and idle
//   after one small job, then given a one-step job whose environment holds
//   50,000 variables of 100 bytes: its resident set once it is idle again
//   against the idle figure before, and the peak while the job ran (above
//   that idle figure, and over the environment's size as "name=value"
//   strings). The step's stack limit is raised so that the environment
//   fits into its exec;
// - BM_StepOutputThroughRun: a runner of its own given one-step jobs whose
//   step prints 100 MiB of build-log-like lines, in turns with the same
//   bytes fed in the same pieces to a step's output in this process (the
//   step log writer on the job's upload worker, as a step's output reaches
//   it in `run`), both uploading to one object-store double: each one's
//   throughput, `run`'s over the writer's turn by turn, and `run`'s resident
//   memory while the step prints, above its idle figure just before.
//
// Times are manual (UseManualTime): each iteration's own latency.
// BENCH_RUNNER_EXE names another build's executable to measure instead of
// the one built beside, for a before/after comparison;
// BENCH_BASELINE_RUNNER_EXE one to hand jobs to in the same iterations of
// BM_JobHandOutToFirstStep and BM_NativeStepsCpu, to poll idle in turns in
// BM_IdlePollCpu, to give the big job in turns in BM_BigJobMemory, and the
// printing step's jobs in turns in BM_StepOutputThroughRun, beside the
// measured one. The floor (bench/floor, built as bench/bench_floor) starts
// as a runner does and stands as such a baseline: the *_over_baseline
// counters are then the runner over the floor, turn by turn
// (bench/floor/compare pairs two runners that way). Each of those
// benchmarks reports the load average before and after it.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/build_log/build_log.h"
#include "bench/turns/turns.h"
#include "runner/output/step_output.h"
#include "runner/output/upload_worker.h"
#include "testsupport/child_process.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/job_service.h"
#include "testsupport/object_store.h"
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

// Another build's executable to measure beside this one, in the same turns;
// empty when none is named.
std::string BaselineRunnerExe() {
  const char* other = std::getenv("BENCH_BASELINE_RUNNER_EXE");
  return other != nullptr ? other : "";
}

// The runner's key as `configure` makes it: a poll's signature costs here
// what it costs where the runner runs.
constexpr int kRunnerKeyBits = 4096;

// A runner process polling the double.
struct Runner {
  explicit Runner(std::chrono::milliseconds poll_hold = std::chrono::seconds(5),
                  const std::string& exe = RunnerExe())
      : service({.poll_hold = poll_hold}) {
    testsupport::WriteRegisteredRunner(service, dir, "runner-1", "", kRunnerKeyBits);
    child = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{exe, "run"},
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
  // The threads it idles with between jobs, counted after its first job
  // (WarmedUp): a runner may keep a thread its first job started for the
  // next; -1 before.
  int idle_threads = -1;
};

// One runner for the hand-out and idle benchmarks of the whole run. Ended
// (the runner stopped, its double's threads joined) as the process exits,
// before OpenSSL's own clean-up, which its making set up first: a poll that
// the double's thread verifies meanwhile would read what that frees.
Runner& SharedRunner() {
  static Runner runner;
  return runner;
}

// The baseline's runner for the hand-out benchmark; null without one.
Runner* SharedBaselineRunner() {
  static std::unique_ptr<Runner> runner =
      BaselineRunnerExe().empty()
          ? nullptr
          : std::make_unique<Runner>(std::chrono::seconds(5), BaselineRunnerExe());
  return runner.get();
}

// From just before a posix_spawn of the stamp program to its stamp, in ns;
// -1 when it did not start.
int64_t BareSpawnToStamp(const fs::path& dir) {
  const std::string stamp = STAMP_EXE;
  const fs::path file = dir / "stamp";
  fs::remove(file);
  std::string a0 = stamp, a1 = file.string();
  char* argv[] = {a0.data(), a1.data(), nullptr};
  const int64_t t0 = MonotonicNs();
  pid_t pid;
  if (posix_spawn(&pid, stamp.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status;
  waitpid(pid, &status, 0);
  const int64_t started = ReadStamp(file);
  return started < 0 ? -1 : started - t0;
}

void BM_BareSpawn(benchmark::State& state) {
  testsupport::TempDir dir;
  for (auto _ : state) {
    const int64_t took = BareSpawnToStamp(dir.path());
    if (took < 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    state.SetIterationTime(static_cast<double>(took) / 1e9);
  }
}

// What /proc/<pid>/stat says the process has used so far: CPU time (user
// and system, every thread) in ms at the kernel's tick (10 ms), and minor
// page faults; -1 each when it cannot be read.
struct ProcessUse {
  double cpu_ms = -1;
  double minor_faults = -1;
};

ProcessUse ProcessUsed(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses: minflt is
  // the 8th of them, utime and stime the 12th and 13th.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  ProcessUse used{0, 0};
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 8) used.minor_faults = std::stod(field);
    if (i >= 12)
      used.cpu_ms += std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return used;
}

// The process's threads; -1 when its status cannot be read.
int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto fields = testsupport::ProcStatusFields(text);
  const auto it = fields.find("Threads");
  return it == fields.end() ? -1 : std::stoi(it->second);
}

// What one runner used over a run of jobs.
struct JobsUse {
  ProcessUse start;
  int jobs_start = 0;
};

// The job's directory is gone: its clean-up has run, also in a program
// that keeps the job on a thread it polls with (the floor), whose threads
// do not tell.
bool JobDirectoryGone(const Runner& r, const std::string& job_id) {
  return testsupport::Eventually([&] { return !fs::exists(r.dir.path() / job_id); });
}

// The runner's threads once their number holds between two looks, as
// its idle ones; false when they cannot be counted.
bool CountIdleThreads(Runner& r) {
  int last = -1;
  if (!testsupport::Eventually([&] {
        const int now = Threads(r.child->Pid());
        const bool held = now >= 0 && now == last;
        last = now;
        return held;
      })) {
    return false;
  }
  r.idle_threads = last;
  return true;
}

// The runner has run a job and its idle threads are counted: a first job
// of one `/bin/true` step when it has run none. Its threads are counted
// once its clean-up has run and their number holds between two looks (a
// thread a job starts for itself alone ends with the job; one the runner
// keeps for the next job stays). An error's text, or nothing.
std::optional<std::string> WarmedUp(Runner& r) {
  if (r.idle_threads >= 0) return std::nullopt;
  if (r.jobs == 0) {
    const std::string job_id = "warm-up-" + std::to_string(++r.jobs);
    auto job = testsupport::ShellJob(r.service, job_id, "true");
    auto* command = job.mutable_definition()->mutable_steps(0)->mutable_command();
    command->clear_command();
    command->add_command("/bin/true");
    if (!r.service.WaitForHeldPoll()) return "the runner does not poll";
    r.service.QueuePoll(testsupport::PollReply::Job(job));
    if (!r.service.WaitForCalls(Call::kCompleteJob, static_cast<size_t>(r.jobs)) ||
        !JobDirectoryGone(r, job_id)) {
      return "the first job does not end";
    }
  }
  if (!CountIdleThreads(r)) return "the runner's threads cannot be counted";
  return std::nullopt;
}

// The runner has ended its job (clean-up and all): its directory is gone
// and the threads are back to the runner's idle ones. With the idle ones
// not counted (-1), those it is left with once the job has ended are
// counted as its idle ones: a job that does what the first did not (its
// step writes a log) may start threads the runner keeps for the next.
bool JobEnded(Runner& r, const std::string& job_id) {
  if (r.idle_threads < 0) return JobDirectoryGone(r, job_id) && CountIdleThreads(r);
  return testsupport::Eventually([&] { return Threads(r.child->Pid()) <= r.idle_threads; }) &&
         JobDirectoryGone(r, job_id);
}

// What one runner used over a run of jobs; the runner warmed up first.
std::optional<std::string> BeginJobs(Runner& r, JobsUse& use) {
  if (auto failed = WarmedUp(r)) return failed;
  use = {ProcessUsed(r.child->Pid()), r.jobs};
  return std::nullopt;
}

double LoadAverage() {
  double load[1] = {-1};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The time from just before the runner's held poll is answered with a
// one-step job running the stamp program to the stamp, in ns; the next job
// only once this one is done and the runner idle again: its task has ended
// (clean-up and all), not only its completion gone out. An error's text, or
// nothing.
std::optional<std::string> HandOut(Runner& r, int64_t& took) {
  const std::string job_id = "bench-" + std::to_string(++r.jobs);
  const fs::path file = r.dir.path() / ("stamp-" + job_id);
  auto job = testsupport::ShellJob(r.service, job_id, "true");
  auto* command = job.mutable_definition()->mutable_steps(0)->mutable_command();
  command->clear_command();
  command->add_command(STAMP_EXE);
  command->add_command(file.string());
  // The double's encoding of its reply is not the runner's time.
  testsupport::PollReply reply = testsupport::PollReply::Job(job);
  if (!r.service.WaitForHeldPoll()) return "the runner does not poll";
  const int64_t t0 = MonotonicNs();
  r.service.QueuePoll(std::move(reply));
  const int64_t started = ReadStamp(file);
  if (started < 0) return "the step did not start";
  took = started - t0;
  r.service.WaitForCalls(Call::kCompleteJob, static_cast<size_t>(r.jobs));
  if (!JobEnded(r, job_id)) return "the job's task does not end";
  return std::nullopt;
}

// The runner's CPU time and minor page faults per job since BeginJobs.
void JobsCounters(benchmark::State& state, const std::string& prefix, const Runner& r,
                  const JobsUse& use) {
  const ProcessUse end = ProcessUsed(r.child->Pid());
  if (use.start.cpu_ms < 0 || end.cpu_ms < 0 || r.jobs <= use.jobs_start) return;
  const double jobs = r.jobs - use.jobs_start;
  state.counters[prefix + "cpu_per_job_ms"] = (end.cpu_ms - use.start.cpu_ms) / jobs;
  state.counters[prefix + "faults_per_job"] = (end.minor_faults - use.start.minor_faults) / jobs;
}

// Each iteration spawns the stamp program bare, then has the runner's poll
// answered with a one-step job that runs it (and the baseline's runner,
// with BENCH_BASELINE_RUNNER_EXE, the two going first in turns): the manual
// time is the runner's hand-out.
// Counters: the median of each, the hand-out over the bare spawn iteration
// by iteration (min, median, max; the goal is at most 2), the baseline's
// over the bare spawn and this build's over the baseline's, and each
// runner's CPU time and minor page faults per job (the whole job: poll
// reply, reports, log, step), over all iterations (the CPU time at the
// kernel's tick).
void BM_JobHandOutToFirstStep(benchmark::State& state) {
  Runner& r = SharedRunner();
  Runner* baseline = SharedBaselineRunner();
  testsupport::TempDir bare_dir;
  const double load_before = LoadAverage();
  std::vector<double> bare, hand_out, baseline_hand_out;
  JobsUse use, baseline_use;
  if (auto failed = BeginJobs(r, use)) return state.SkipWithError(failed->c_str());
  if (baseline) {
    if (auto failed = BeginJobs(*baseline, baseline_use)) {
      return state.SkipWithError(("baseline: " + *failed).c_str());
    }
  }
  for (auto _ : state) {
    const int64_t spawned = BareSpawnToStamp(bare_dir.path());
    if (spawned < 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int64_t took = 0, baseline_took = 0;
    // With a baseline, the two runners take turns going first.
    const bool baseline_first = baseline != nullptr && bare.size() % 2 == 1;
    std::optional<std::string> failed;
    if (baseline_first) failed = HandOut(*baseline, baseline_took);
    if (!failed) failed = HandOut(r, took);
    if (!failed && baseline != nullptr && !baseline_first) {
      failed = HandOut(*baseline, baseline_took);
    }
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
    if (baseline) baseline_hand_out.push_back(static_cast<double>(baseline_took) / 1e3);
    state.SetIterationTime(static_cast<double>(took) / 1e9);
    bare.push_back(static_cast<double>(spawned) / 1e3);
    hand_out.push_back(static_cast<double>(took) / 1e3);
  }
  state.counters["bare_us"] = bench::turns::Median(bare);
  state.counters["hand_out_us"] = bench::turns::Median(hand_out);
  bench::turns::RatioCounters(state, "hand_out_over_bare", hand_out, bare);
  JobsCounters(state, "runner_", r, use);
  if (baseline) {
    state.counters["baseline_hand_out_us"] = bench::turns::Median(baseline_hand_out);
    bench::turns::RatioCounters(state, "baseline_hand_out_over_bare", baseline_hand_out, bare);
    bench::turns::RatioCounters(state, "hand_out_over_baseline", hand_out, baseline_hand_out);
    JobsCounters(state, "baseline_runner_", *baseline, baseline_use);
  }
  state.counters["loadavg_before"] = load_before;
  state.counters["loadavg_after"] = LoadAverage();
}

// The processor time of this thread so far, in ms.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

constexpr int kNativeSteps = 200;

// One turn of 200 bare posix_spawn+waitpid of /bin/true: this thread's CPU
// time and the wall time, in ms; false when a spawn failed.
bool BareSpawnLoop(double& cpu_ms, double& wall_ms) {
  std::string a0 = "/bin/true";
  char* argv[] = {a0.data(), nullptr};
  const double cpu0 = ThreadCpuMs();
  const int64_t t0 = MonotonicNs();
  for (int i = 0; i < kNativeSteps; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
    int status;
    waitpid(pid, &status, 0);
  }
  wall_ms = static_cast<double>(MonotonicNs() - t0) / 1e6;
  cpu_ms = ThreadCpuMs() - cpu0;
  return true;
}

// One job of 200 `/bin/true` steps on `r`: the runner's CPU time (every
// thread, at the kernel's tick, until the job's task has ended) and the
// wall time from the hand-out to the job's completion, in ms; an error's
// text, or nothing.
std::optional<std::string> NativeStepsJob(Runner& r, double& cpu_ms, double& wall_ms) {
  const std::string job_id = "steps-" + std::to_string(++r.jobs);
  auto job = testsupport::ShellJob(r.service, job_id, "true");
  auto* steps = job.mutable_definition()->mutable_steps();
  auto* first = steps->Mutable(0)->mutable_command();
  first->clear_command();
  first->add_command("/bin/true");
  for (int i = 1; i < kNativeSteps; ++i) *steps->Add() = steps->Get(0);
  testsupport::PollReply reply = testsupport::PollReply::Job(job);
  if (!r.service.WaitForHeldPoll()) return "the runner does not poll";
  const ProcessUse start = ProcessUsed(r.child->Pid());
  const int64_t t0 = MonotonicNs();
  r.service.QueuePoll(std::move(reply));
  if (!r.service.WaitForCalls(Call::kCompleteJob, static_cast<size_t>(r.jobs),
                              std::chrono::seconds(120))) {
    return "the job did not complete";
  }
  wall_ms = static_cast<double>(MonotonicNs() - t0) / 1e6;
  // The job's clean-up is its cost too: its task has ended.
  if (!JobEnded(r, job_id)) return "the job's task does not end";
  const ProcessUse end = ProcessUsed(r.child->Pid());
  if (start.cpu_ms < 0 || end.cpu_ms < 0) return "the runner's CPU time cannot be read";
  cpu_ms = end.cpu_ms - start.cpu_ms;
  return std::nullopt;
}

// Each iteration: the bare loop and the job on the shared runner (and on
// the baseline's, with BENCH_BASELINE_RUNNER_EXE), the order turning each
// iteration. Counters per step: the runner's CPU time (goal: at most
// 1.2 ms) and over the bare parent's (goal: at most 7), the job's wall time
// over the bare loop's (goal: at most 1.6); the medians of the turns.
void BM_NativeStepsCpu(benchmark::State& state) {
  Runner& r = SharedRunner();
  Runner* baseline = SharedBaselineRunner();
  if (auto failed = WarmedUp(r)) return state.SkipWithError(failed->c_str());
  if (baseline) {
    if (auto failed = WarmedUp(*baseline)) {
      return state.SkipWithError(("baseline: " + *failed).c_str());
    }
  }
  const double load_before = LoadAverage();
  std::vector<double> bare_cpu, bare_wall, cpu, wall, base_cpu, base_wall;
  for (auto _ : state) {
    const size_t turn = cpu.size();
    double bc = 0, bw = 0, c = 0, w = 0, xc = 0, xw = 0;
    std::optional<std::string> failed;
    // The bare loop, the runner, the baseline, turned round by one each time.
    for (size_t k = 0; k < 3 && !failed; ++k) {
      switch ((turn + k) % 3) {
        case 0:
          if (!BareSpawnLoop(bc, bw)) failed = "posix_spawn failed";
          break;
        case 1:
          failed = NativeStepsJob(r, c, w);
          break;
        default:
          if (baseline) {
            if (auto f = NativeStepsJob(*baseline, xc, xw)) failed = "baseline: " + *f;
          }
          break;
      }
    }
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
    state.SetIterationTime(w / 1e3);
    bare_cpu.push_back(bc / kNativeSteps);
    bare_wall.push_back(bw / kNativeSteps);
    cpu.push_back(c / kNativeSteps);
    wall.push_back(w / kNativeSteps);
    if (baseline) {
      base_cpu.push_back(xc / kNativeSteps);
      base_wall.push_back(xw / kNativeSteps);
    }
  }
  state.counters["bare_cpu_per_spawn_ms"] = bench::turns::Median(bare_cpu);
  state.counters["bare_wall_per_spawn_ms"] = bench::turns::Median(bare_wall);
  state.counters["cpu_per_step_ms"] = bench::turns::Median(cpu);
  state.counters["wall_per_step_ms"] = bench::turns::Median(wall);
  bench::turns::RatioCounters(state, "cpu_over_bare", cpu, bare_cpu);
  bench::turns::RatioCounters(state, "wall_over_bare", wall, bare_wall);
  if (baseline) {
    state.counters["baseline_cpu_per_step_ms"] = bench::turns::Median(base_cpu);
    state.counters["baseline_wall_per_step_ms"] = bench::turns::Median(base_wall);
    bench::turns::RatioCounters(state, "baseline_cpu_over_bare", base_cpu, bare_cpu);
    bench::turns::RatioCounters(state, "cpu_over_baseline", cpu, base_cpu);
    bench::turns::RatioCounters(state, "wall_over_baseline", wall, base_wall);
  }
  state.counters["loadavg_before"] = load_before;
  state.counters["loadavg_after"] = LoadAverage();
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

// A bare signature with the runner's key over a runner token's worth of
// bytes: its processor time in ms, the median of a few.
double BareSignatureCpuMs() {
  const testsupport::TestKey& key = testsupport::RegisteredRunnerKey(kRunnerKeyBits);
  const std::string input(320, 'x');
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    const double t0 = ThreadCpuMs();
    benchmark::DoNotOptimize(key.Sign(input));
    ms.push_back(ThreadCpuMs() - t0);
  }
  return bench::turns::Median(ms);
}

// How long the double holds an idle poll here, and how many polls a turn
// counts: a turn takes seconds, and its processor time is many ticks.
constexpr std::chrono::milliseconds kIdleHold{20};
constexpr size_t kIdlePolls = 100;

// The time the process's threads have been on a processor so far, in ms,
// as the scheduler counts it (schedstat, to the nanosecond; the threads
// that still run: an idle runner's threads all do); -1 when it cannot be
// read.
double ThreadsOnCpuMs(pid_t pid) {
  std::error_code ec;
  double ns = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ec ? -1 : ns / 1e6;
}

// The runner's processor time per poll over a turn of idle polls; -1 when
// it cannot be read.
double IdleCpuPerPollMs(Runner& r) {
  const size_t polls = r.service.Calls(Call::kPoll).size();
  const double start = ThreadsOnCpuMs(r.child->Pid());
  if (!r.service.WaitForCalls(Call::kPoll, polls + kIdlePolls, std::chrono::seconds(120))) {
    return -1;
  }
  const double end = ThreadsOnCpuMs(r.child->Pid());
  const size_t done = r.service.Calls(Call::kPoll).size() - polls;
  if (start < 0 || end < 0 || done == 0) return -1;
  return (end - start) / static_cast<double>(done);
}

// Idle polling: a runner of its own whose polls the double answers after a
// short hold, turn by turn with the baseline's runner (with
// BENCH_BASELINE_RUNNER_EXE). Counters: a bare signature's processor time
// with the runner's key, each runner's per poll (median of the turns), and
// that over the bare signature (goal: at most 1.3).
void BM_IdlePollCpu(benchmark::State& state) {
  Runner r(kIdleHold);
  std::unique_ptr<Runner> baseline = BaselineRunnerExe().empty()
                                         ? nullptr
                                         : std::make_unique<Runner>(kIdleHold, BaselineRunnerExe());
  const double bare_ms = BareSignatureCpuMs();
  std::vector<double> per_poll, baseline_per_poll;
  for (auto _ : state) {
    const double ms = IdleCpuPerPollMs(r);
    if (ms < 0) {
      state.SkipWithError("the runner's idle polls could not be counted");
      break;
    }
    per_poll.push_back(ms);
    if (baseline) {
      const double baseline_ms = IdleCpuPerPollMs(*baseline);
      if (baseline_ms < 0) {
        state.SkipWithError("baseline: the runner's idle polls could not be counted");
        break;
      }
      baseline_per_poll.push_back(baseline_ms);
    }
    state.SetIterationTime(1);
  }
  state.counters["bare_signature_ms"] = bare_ms;
  state.counters["cpu_per_poll_ms"] = bench::turns::Median(per_poll);
  state.counters["cpu_per_poll_over_signature"] = bench::turns::Median(per_poll) / bare_ms;
  if (baseline) {
    state.counters["baseline_cpu_per_poll_ms"] = bench::turns::Median(baseline_per_poll);
    state.counters["baseline_cpu_per_poll_over_signature"] =
        bench::turns::Median(baseline_per_poll) / bare_ms;
  }
}

constexpr size_t kBigEnvironmentVars = 50000;
constexpr size_t kBigEnvironmentValue = 100;

// 50,000 variables of 100-byte values; returns their size as the
// "name=value" strings of an environment (each with its NUL).
size_t AddBigEnvironment(api::varn::VarnJobStep& step) {
  auto& env = *step.mutable_env()->mutable_env();
  size_t bytes = 0;
  for (size_t i = 0; i < kBigEnvironmentVars; ++i) {
    std::string name = "BIG_" + std::to_string(100000 + i);
    bytes += name.size() + kBigEnvironmentValue + 2;
    env[name] = std::string(kBigEnvironmentValue, static_cast<char>('a' + i % 26));
  }
  return bytes;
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
  struct Figures {
    long fresh = 0, idle = 0, after = 0, peak = 0;
  };
  size_t env_bytes = 0;
  // A runner of its own, fresh, idle after a small job, then after the big
  // one; an error's text, or nothing.
  auto measure = [&](const std::string& exe, Figures& f) -> std::optional<std::string> {
    Runner r(std::chrono::milliseconds(500), exe);
    f.fresh = r.Kib("VmRSS");
    if (!RunJobToItsEnd(r, testsupport::ShellJob(r.service, "warm-up", "true"))) {
      return "the small job did not end";
    }
    f.idle = r.Kib("VmRSS");
    testsupport::RestartPeak(r.child->Pid());
    auto job = testsupport::ShellJob(r.service, "big", "true");
    env_bytes = AddBigEnvironment(*job.mutable_definition()->mutable_steps(0));
    if (!RunJobToItsEnd(r, job)) return "the big job did not end";
    f.after = r.Kib("VmRSS");
    f.peak = r.Kib("VmHWM");
    const auto completed = r.service.Calls(Call::kCompleteJob);
    if (completed.back().body.dump().find("RESULT_SUCCESS") == std::string::npos) {
      return "the big job did not succeed";
    }
    return std::nullopt;
  };
  const std::string baseline = BaselineRunnerExe();
  std::vector<Figures> own, base;
  for (auto _ : state) {
    // With a baseline, the two go first in turns.
    const bool baseline_first = !baseline.empty() && own.size() % 2 == 1;
    Figures f, b;
    std::optional<std::string> failed;
    if (baseline_first) failed = measure(baseline, b);
    if (!failed) failed = measure(RunnerExe(), f);
    if (!failed && !baseline.empty() && !baseline_first) failed = measure(baseline, b);
    if (failed) {
      state.SkipWithError(failed->c_str());
      break;
    }
    own.push_back(f);
    if (!baseline.empty()) base.push_back(b);
    state.SetIterationTime(1);
  }
  const double env_kib = static_cast<double>(env_bytes) / 1024;
  state.counters["env_kB"] = env_kib;
  // The median over the iterations of each figure.
  auto counters = [&](const std::string& prefix, const std::vector<Figures>& all) {
    auto median = [&](const std::function<double(const Figures&)>& of) {
      std::vector<double> v;
      for (const Figures& g : all) v.push_back(of(g));
      return bench::turns::Median(v);
    };
    // Before any job, and after the small one.
    state.counters[prefix + "fresh_kB"] = median([](const Figures& g) { return g.fresh; });
    state.counters[prefix + "idle_kB"] = median([](const Figures& g) { return g.idle; });
    state.counters[prefix + "after_kB"] = median([](const Figures& g) { return g.after; });
    // Goal: at most 2 MB.
    state.counters[prefix + "after_over_idle_kB"] =
        median([](const Figures& g) { return g.after - g.idle; });
    state.counters[prefix + "peak_kB"] = median([](const Figures& g) { return g.peak; });
    state.counters[prefix + "peak_over_idle_kB"] =
        median([](const Figures& g) { return g.peak - g.idle; });
    // Goal: at most 3.5.
    state.counters[prefix + "peak_over_idle_per_env"] =
        median([&](const Figures& g) { return static_cast<double>(g.peak - g.idle) / env_kib; });
  };
  counters("", own);
  if (!baseline.empty()) counters("baseline_", base);
}

constexpr size_t kMiB = 1 << 20;
// What a pipe typically hands over per read: the pieces both sides take.
constexpr size_t kOutputPiece = 64 * 1024;

// The writer's side: `total` bytes of `block` in the pieces the output
// program writes (cycling through it the same way) through a step's output
// to the object store, Close included; its wall time in s.
double WriterTurn(const std::shared_ptr<testsupport::FakeLogUploadClient>& client,
                  runner::output::UploadWorker& worker, std::string_view block, size_t total) {
  const int64_t start = MonotonicNs();
  runner::output::StepOutput output(core::RealClock(), client, &worker, "bench-writer", 0);
  size_t offset = 0;
  for (size_t done = 0; done < total;) {
    const size_t n = std::min(kOutputPiece, total - done);
    if (offset + n > block.size()) offset = 0;
    output.Stdout().Write(block.substr(offset, n));
    offset += n;
    done += n;
  }
  output.Close();
  return static_cast<double>(MonotonicNs() - start) / 1e9;
}

// What one step printing through `run` took and cost.
struct OutputJobUse {
  double seconds = 0;
  long peak_over_idle_kib = 0;   // VmHWM while the job ran over VmRSS before it
  long after_over_idle_kib = 0;  // VmRSS once its task has ended over VmRSS before it
  ProcessUse used;               // the runner's CPU time and minor faults over the job
};

// Hands `r` a one-step job whose step prints `total` bytes of the block in
// `block_file`, from just before the poll reply is queued to the job's
// completion; then waits until its task has ended. An error's text, or
// nothing.
std::optional<std::string> OutputJob(Runner& r, const fs::path& block_file, size_t total,
                                     OutputJobUse& use) {
  const std::string job_id = "output-" + std::to_string(++r.jobs);
  auto job = testsupport::ShellJob(r.service, job_id, "true");
  auto* command = job.mutable_definition()->mutable_steps(0)->mutable_command();
  command->clear_command();
  command->add_command(OUTPUT_EXE);
  command->add_command(block_file.string());
  command->add_command(std::to_string(total));
  testsupport::PollReply reply = testsupport::PollReply::Job(job);
  if (!r.service.WaitForHeldPoll()) return "the runner does not poll";
  const size_t completed = r.service.Calls(Call::kCompleteJob).size();
  const long idle = r.Kib("VmRSS");
  testsupport::RestartPeak(r.child->Pid());
  const ProcessUse before = ProcessUsed(r.child->Pid());
  const int64_t start = MonotonicNs();
  r.service.QueuePoll(std::move(reply));
  if (!r.service.WaitForCalls(Call::kCompleteJob, completed + 1, std::chrono::seconds(600))) {
    return "the job did not end";
  }
  use.seconds = static_cast<double>(MonotonicNs() - start) / 1e9;
  use.peak_over_idle_kib = r.Kib("VmHWM") - idle;
  const ProcessUse after = ProcessUsed(r.child->Pid());
  use.used = {after.cpu_ms - before.cpu_ms, after.minor_faults - before.minor_faults};
  if (r.service.Calls(Call::kCompleteJob).back().body.dump().find("RESULT_SUCCESS") ==
      std::string::npos) {
    return "the job did not succeed";
  }
  if (!JobEnded(r, job_id)) return "the job's task does not end";
  use.after_over_idle_kib = r.Kib("VmRSS") - idle;
  return std::nullopt;
}

// Each turn has the runner run a step that prints range(0) MiB and feeds
// the writer in this process the same bytes (and, with
// BENCH_BASELINE_RUNNER_EXE, has the baseline's runner run the same step),
// the order reversed every other turn; both logs go to one object-store
// double. The manual time is `run`'s. Counters: each one's median
// throughput (MiB/s), `run`'s over the writer's turn by turn (goal: at
// least 0.8), `run`'s peak resident memory while the step printed over its
// idle figure just before (the largest of the turns; goal: at most 8 MiB)
// and its resident memory once the job's task had ended over that figure,
// its CPU time and minor page faults per job (medians), the same for the
// baseline's runner, and the load average before and after.
void BM_StepOutputThroughRun(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) * kMiB;
  const double load_before = LoadAverage();
  testsupport::ObjectStore store{{.keep_bodies = false}};
  Runner r(std::chrono::milliseconds(500));
  std::unique_ptr<Runner> baseline =
      BaselineRunnerExe().empty()
          ? nullptr
          : std::make_unique<Runner>(std::chrono::milliseconds(500), BaselineRunnerExe());
  const std::string& block = bench::build_log::Block();
  const fs::path block_file = r.dir.path() / "output-block";
  std::ofstream(block_file, std::ios::binary) << block;
  auto client = std::make_shared<testsupport::FakeLogUploadClient>(store.Url());
  auto worker = runner::output::UploadWorker::Start(core::RealClock());
  if (!worker) {
    state.SkipWithError("no upload worker");
    return;
  }
  std::vector<Runner*> runners = {&r};
  if (baseline) runners.push_back(baseline.get());
  for (Runner* each : runners) each->service.SetLogUploadBaseUrl(store.Url());
  // The one-time costs first: libcurl, the first connections, the threads'
  // malloc arenas.
  OutputJobUse warm_up;
  for (size_t i = 0; i < runners.size(); ++i) {
    if (auto failed = WarmedUp(*runners[i])) {
      state.SkipWithError(("warm-up: " + *failed).c_str());
      return;
    }
    // Counted again after the first job whose step writes a log: the
    // threads that upload it may be kept for the next job's.
    runners[i]->idle_threads = -1;
    if (auto failed = OutputJob(*runners[i], block_file, 2 * kMiB, warm_up)) {
      state.SkipWithError(("warm-up: " + *failed).c_str());
      return;
    }
  }
  (void)WriterTurn(client, **worker, block, 2 * kMiB);  // its time is not a figure

  std::vector<std::vector<OutputJobUse>> jobs(runners.size());
  std::vector<double> writer_seconds;
  int turn = 0;
  for (auto _ : state) {
    std::vector<std::function<std::optional<std::string>()>> subjects;
    for (size_t i = 0; i < runners.size(); ++i) {
      subjects.emplace_back([&, i]() -> std::optional<std::string> {
        OutputJobUse use;
        if (auto failed = OutputJob(*runners[i], block_file, total, use)) {
          return (i == 0 ? "" : "baseline: ") + *failed;
        }
        jobs[i].push_back(use);
        return std::nullopt;
      });
    }
    subjects.emplace_back([&]() -> std::optional<std::string> {
      writer_seconds.push_back(WriterTurn(client, **worker, block, total));
      return std::nullopt;
    });
    if (turn++ % 2 == 1) std::reverse(subjects.begin(), subjects.end());
    for (const auto& subject : subjects) {
      if (auto failed = subject()) {
        state.SkipWithError(failed->c_str());
        return;
      }
    }
    state.SetIterationTime(jobs[0].back().seconds);
  }
  const auto mib_per_s = [&](const std::vector<double>& seconds) {
    std::vector<double> speeds;
    for (double s : seconds) speeds.push_back(static_cast<double>(total) / kMiB / s);
    return speeds;
  };
  state.counters["writer_MiB_per_s"] = bench::turns::Median(mib_per_s(writer_seconds));
  for (size_t i = 0; i < runners.size(); ++i) {
    const std::string prefix = i == 0 ? "run_" : "baseline_run_";
    std::vector<double> seconds, cpu_ms, faults;
    long peak = 0, after = 0;
    for (const OutputJobUse& use : jobs[i]) {
      seconds.push_back(use.seconds);
      cpu_ms.push_back(use.used.cpu_ms);
      faults.push_back(use.used.minor_faults);
      peak = std::max(peak, use.peak_over_idle_kib);
      after = std::max(after, use.after_over_idle_kib);
    }
    state.counters[prefix + "MiB_per_s"] = bench::turns::Median(mib_per_s(seconds));
    // The writer's time over `run`'s: `run`'s throughput over the writer's.
    bench::turns::RatioCounters(state, prefix + "speed_over_writer", writer_seconds, seconds);
    state.counters[prefix + "peak_over_idle_kB"] = static_cast<double>(peak);
    state.counters[prefix + "after_over_idle_kB"] = static_cast<double>(after);
    state.counters[prefix + "cpu_ms"] = bench::turns::Median(cpu_ms);
    state.counters[prefix + "minor_faults"] = bench::turns::Median(faults);
  }
  if (runners.size() > 1) {
    std::vector<double> seconds, base_seconds, cpu, base_cpu;
    for (size_t t = 0; t < jobs[0].size() && t < jobs[1].size(); ++t) {
      seconds.push_back(jobs[0][t].seconds);
      base_seconds.push_back(jobs[1][t].seconds);
      cpu.push_back(jobs[0][t].used.cpu_ms);
      base_cpu.push_back(jobs[1][t].used.cpu_ms);
    }
    // Throughput: the baseline's time over `run`'s.
    bench::turns::RatioCounters(state, "run_speed_over_baseline", base_seconds, seconds);
    bench::turns::RatioCounters(state, "run_cpu_over_baseline", cpu, base_cpu);
  }
  state.counters["loadavg_before"] = load_before;
  state.counters["loadavg_after"] = LoadAverage();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// In this order: the spawn baseline, the runner idle before any job, the
// hand-outs and the many-step jobs, the runner idle again after them; then
// idle polling, the big job and the printing steps on runners of their own.
BENCHMARK(BM_BareSpawn)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_IdleResidentMemory)
    ->Name("BM_IdleResidentMemory/fresh")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_JobHandOutToFirstStep)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_NativeStepsCpu)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_IdleResidentMemory)
    ->Name("BM_IdleResidentMemory/after_jobs")
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_IdlePollCpu)->UseManualTime()->Iterations(3);
BENCHMARK(BM_BigJobMemory)
    ->UseManualTime()
    ->Iterations(2)
    ->Repetitions(5)
    ->ComputeStatistics("min", Min)
    ->ComputeStatistics("max", Max);
BENCHMARK(BM_StepOutputThroughRun)
    ->Arg(100)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
