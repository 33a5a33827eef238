// Start-up runs before every command, `version` and `--help` included. These
// benchmarks run whole processes (the floor, the trivial program, the
// start-up alone, `tollmarsh-runner version` and `--help`) side by side, and
// inside one process the check of the compiled tables, their in-memory form,
// their derivation from the descriptors that the build does instead,
// building every descriptor (what start-up leaves to first use), and the
// logging library's start-up on their own. Each whole process is run by a
// small static parent (measure_main.c), which reports the child's own CPU
// time and peak resident set.
//
// The baselines: the floor is a trivial C program linked static (what
// starting any process costs); the trivial program is the same one linked
// against the executable's shared libraries and nothing of ours (what
// loading them costs; the list is read from the built executable).
// BM_VersionInTurns gives `version`'s CPU time over
// each, run by run in turns so that a machine shared with other work slows
// all alike. BENCH_BASELINE_RUNNER_EXE names another build's executable
// (the one before a change) to run in the same turns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/turns/turns.h"
#include "core/clock.h"
#include "schema/registration.h"
#include "schema/routes/path_template.h"
#include "schema/startup/compiled.h"
#include "schema/startup/startup.h"
#include "structlog/init.h"
#include "structlog/logger.h"

extern char** environ;

namespace {

using bench::turns::Median;
using bench::turns::RatioCounters;

// Runs `argv` with `extra_env` added and returns what it printed on
// standard output; aborts the benchmark when it does not end with status
// 0, which would make the figures lie.
std::string Output(const std::vector<std::string>& argv,
                   const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not run cleanly\n", args[0]);
    std::abort();
  }
  return text;
}

// What a finished program used: its CPU time (user and system) and its peak
// resident set, measured by the small static parent.
struct Usage {
  double cpu_ms = 0;
  double max_rss_kb = 0;
};

Usage Measure(const std::vector<std::string>& argv) {
  std::vector<std::string> measured = {MEASURE_EXE};
  measured.insert(measured.end(), argv.begin(), argv.end());
  std::istringstream line(Output(measured));
  long long cpu_us = 0;
  long rss = 0;
  line >> cpu_us >> rss;
  return {static_cast<double>(cpu_us) / 1e3, static_cast<double>(rss)};
}

// The shared objects a dynamically linked program loads, as the loader
// lists them.
std::set<std::string> LoadedObjects(const std::string& exe) {
  std::istringstream lines(Output({exe}, {"LD_TRACE_LOADED_OBJECTS=1"}));
  std::set<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    if (words >> name && !name.starts_with("linux-vdso")) names.insert(name);
  }
  return names;
}

// The time is the wall-clock time of a whole run; the program's own CPU time
// (which the benchmark's CPU column, the parent's, does not see) and its
// peak resident set are the counters.
void BM_Process(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<double> cpu, rss;
  for (auto _ : state) {
    const Usage used = Measure(argv);
    cpu.push_back(used.cpu_ms);
    rss.push_back(used.max_rss_kb);
  }
  state.counters["child_cpu_ms"] = Median(cpu);
  state.counters["child_maxrss_kB"] = Median(rss);
}
BENCHMARK_CAPTURE(BM_Process, floor, std::vector<std::string>{FLOOR_EXE})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, trivial, std::vector<std::string>{TRIVIAL_EXE})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, startup_only, std::vector<std::string>{STARTUP_EXE})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, version, std::vector<std::string>{RUNNER_EXE, "version"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Process, help, std::vector<std::string>{RUNNER_EXE, "--help"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Each run measures the floor, the trivial program, `version` (and the
// baseline's `version`) in turn. Counters: each program's median CPU time
// and peak resident set, and `version`'s CPU time over each of the others,
// run by run. The trivial program must load exactly the executable's shared
// objects, or its figure means something else.
void BM_VersionInTurns(benchmark::State& state) {
  if (LoadedObjects(TRIVIAL_EXE) != LoadedObjects(RUNNER_EXE)) {
    state.SkipWithError("the trivial program does not load the executable's shared objects");
    return;
  }
  const char* other = std::getenv("BENCH_BASELINE_RUNNER_EXE");
  const std::string baseline = other != nullptr ? other : "";
  std::map<std::string, std::vector<std::string>> programs = {
      {"floor", {FLOOR_EXE}}, {"trivial", {TRIVIAL_EXE}}, {"version", {RUNNER_EXE, "version"}}};
  if (!baseline.empty()) programs["baseline"] = {baseline, "version"};
  std::map<std::string, std::vector<double>> cpu, rss;
  for (auto _ : state) {
    for (const auto& [name, argv] : programs) {
      const Usage used = Measure(argv);
      cpu[name].push_back(used.cpu_ms);
      rss[name].push_back(used.max_rss_kb);
    }
  }
  for (const auto& [name, argv] : programs) {
    state.counters[name + "_cpu_ms"] = Median(cpu[name]);
    state.counters[name + "_maxrss_kB"] = Median(rss[name]);
  }
  RatioCounters(state, "version_over_trivial", cpu["version"], cpu["trivial"]);
  RatioCounters(state, "version_over_floor", cpu["version"], cpu["floor"]);
  if (!baseline.empty()) {
    // The goal: at most 0.8.
    RatioCounters(state, "version_over_baseline", cpu["version"], cpu["baseline"]);
    RatioCounters(state, "baseline_over_floor", cpu["baseline"], cpu["floor"]);
    RatioCounters(state, "maxrss_version_over_baseline", rss["version"], rss["baseline"]);
  }
  state.counters["runs"] = static_cast<double>(state.iterations());
}
BENCHMARK(BM_VersionInTurns)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

// What start-up does with the program's compiled tables: each route
// program of every API package through the compiler, no descriptor.
void BM_CheckCompiledTables(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : schema::startup::Compiled().packages) {
      if (auto checked = schema::startup::CheckPackage(p); !checked) {
        state.SkipWithError(checked.error().Message().c_str());
      }
    }
  }
}
BENCHMARK(BM_CheckCompiledTables)->Unit(benchmark::kMicrosecond);

// The in-memory tables of every API package from the compiled ones, as the
// store makes them for their first reader.
void BM_LoadCompiledTables(benchmark::State& state) {
  size_t routes = 0;
  for (auto _ : state) {
    routes = 0;
    for (const auto& p : schema::startup::Compiled().packages) {
      auto tables = schema::startup::LoadPackage(p);
      if (!tables) state.SkipWithError(tables.error().Message().c_str());
      for (const auto& f : tables->files) routes += f.routes.size();
      benchmark::DoNotOptimize(tables);
    }
  }
  state.counters["routes"] = static_cast<double>(routes);
}
BENCHMARK(BM_LoadCompiledTables)->Unit(benchmark::kMicrosecond);

// Building every schema file's descriptors, which start-up leaves to the
// protobuf runtime's first use: each iteration in a pool of its own over the
// generated database, as the generated pool would build them.
void BM_BuildAllDescriptors(benchmark::State& state) {
  std::vector<std::string> names;
  google::protobuf::DescriptorPool::internal_generated_database()->FindAllFileNames(&names);
  for (auto _ : state) {
    google::protobuf::DescriptorPool pool(
        google::protobuf::DescriptorPool::internal_generated_database());
    for (const auto& name : names) benchmark::DoNotOptimize(pool.FindFileByName(name));
  }
  state.counters["files"] = static_cast<double>(names.size());
}
BENCHMARK(BM_BuildAllDescriptors)->Unit(benchmark::kMillisecond);

// The tables of every API package derived from descriptors that are already
// in the pool: what the build does once, through schema_startup_compile.
void BM_BuildAllTables(benchmark::State& state) {
  schema::startup::Startup();
  struct Package {
    const schema::startup::PackageManifest* manifest;
    std::vector<const google::protobuf::FileDescriptor*> files;
  };
  std::vector<Package> packages;
  for (const auto& p : schema::startup::Tables().Packages()) {
    Package pkg{schema::startup::FindManifest(p.package), {}};
    for (const auto& f : p.files) pkg.files.push_back(schema::RegisteredFile(f.path));
    packages.push_back(std::move(pkg));
  }
  size_t routes = 0;
  for (auto _ : state) {
    routes = 0;
    for (const auto& p : packages) {
      auto tables = schema::startup::BuildPackageTables(*p.manifest, p.files);
      if (!tables) state.SkipWithError(tables.error().Message().c_str());
      for (const auto& f : tables->files) routes += f.routes.size();
      benchmark::DoNotOptimize(tables);
    }
  }
  state.counters["routes"] = static_cast<double>(routes);
}
BENCHMARK(BM_BuildAllTables)->Unit(benchmark::kMicrosecond);

// The logging library's part of start-up: settings, cache, console logger
// and the file-logger task, which ends at once here (its clock is past the
// deadline after the first look) and is waited for.
class ExpiringClock final : public core::Clock {
 public:
  core::SteadyTime Now() override {
    return core::SteadyTime{} + std::chrono::minutes(looks_++ == 0 ? 0 : 2);
  }
  core::WallTime WallNow() override { return core::RealClock().WallNow(); }
  // What is waited for here is the task's thread, in real time: this
  // clock's own time jumps past any bound.
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 core::SteadyTime /*until*/, const std::function<bool()>& done) override {
    return core::RealClock().WaitUntil(cv, lock, core::RealClock().Now() + std::chrono::seconds(10),
                                       done);
  }
  core::Timer Schedule(core::SteadyTime when, std::function<void()> fire) override {
    return core::RealClock().Schedule(when, std::move(fire));
  }

 protected:
  core::Status DoSleepFor(const core::Context& /*ctx*/, std::chrono::nanoseconds /*d*/) override {
    return core::Ok();
  }

 private:
  std::atomic<int> looks_{0};
};

void BM_LoggingStartUp(benchmark::State& state) {
  for (auto _ : state) {
    structlog::SettingsRegistry settings;
    ExpiringClock clock;
    auto retry =
        structlog::StartUp("/usr/bin/tollmarsh-runner",
                           structlog::Environment{&settings, clock, structlog::StandardOutput()});
    if (retry != nullptr) retry->Wait(std::chrono::seconds(10));
    structlog::SetLogger(nullptr);
  }
}
BENCHMARK(BM_LoggingStartUp)->Unit(benchmark::kMicrosecond);

void BM_CompileOneTemplate(benchmark::State& state) {
  for (auto _ : state) {
    auto in = schema::routes::ParseTemplate(
        "/v1/organizations/{organization_id}/varn/jobs/{job_id}/steps/{step_idx}/logs:start");
    auto p = schema::routes::Compile(std::move(*in));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_CompileOneTemplate);

}  // namespace

BENCHMARK_MAIN();
