// Start-up runs before every command, `version` and `--help` included. These
// benchmarks time whole processes (the trivial program, the start-up alone,
// `tollmarsh-runner version`) side by side, and inside one process the
// check of the compiled tables, their in-memory form, their derivation from
// the descriptors that the build does instead, and the logging library's
// start-up on their own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor_database.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "schema/registration.h"
#include "schema/routes/path_template.h"
#include "schema/startup/compiled.h"
#include "schema/startup/startup.h"
#include "structlog/init.h"
#include "structlog/logger.h"

extern char** environ;

namespace {

// What a finished child used: its CPU time (user and system) and its peak
// resident set.
struct ChildUsage {
  double cpu_seconds = 0;
  long max_rss_kb = 0;
};

// Runs `argv` to completion with its output discarded; aborts the benchmark
// on a failed spawn or a non-zero exit, which would make the figures lie.
ChildUsage RunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (rc != 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not run cleanly\n", args[0]);
    std::abort();
  }
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

// The time is the wall-clock time of a whole run; the child's own CPU time
// (which the benchmark's CPU column, the parent's, does not see) and its
// peak resident set are the counters.
void BM_Process(benchmark::State& state, std::vector<std::string> argv) {
  double cpu = 0;
  long max_rss_kb = 0;
  for (auto _ : state) {
    const ChildUsage used = RunQuietly(argv);
    cpu += used.cpu_seconds;
    max_rss_kb = std::max(max_rss_kb, used.max_rss_kb);
  }
  state.counters["child_cpu_ms"] =
      benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
  state.counters["child_maxrss_kB"] = static_cast<double>(max_rss_kb);
}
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

// The program's CPU time over the trivial program's, run by run in turns,
// so that a machine shared with other work slows both alike; the goal is
// stated on this difference.
void BM_ProcessOverTrivial(benchmark::State& state, std::vector<std::string> argv) {
  const std::vector<std::string> trivial = {TRIVIAL_EXE};
  double cpu = 0, trivial_cpu = 0;
  for (auto _ : state) {
    trivial_cpu += RunQuietly(trivial).cpu_seconds;
    cpu += RunQuietly(argv).cpu_seconds;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["child_cpu_ms"] = benchmark::Counter(cpu * 1e3 / n);
  state.counters["trivial_cpu_ms"] = benchmark::Counter(trivial_cpu * 1e3 / n);
  state.counters["over_trivial_ms"] = benchmark::Counter((cpu - trivial_cpu) * 1e3 / n);
}
BENCHMARK_CAPTURE(BM_ProcessOverTrivial, startup_only, std::vector<std::string>{STARTUP_EXE})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ProcessOverTrivial, version, std::vector<std::string>{RUNNER_EXE, "version"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
class ExpiringClock final : public structlog::Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point Steady() override {
    return std::chrono::steady_clock::time_point{} + std::chrono::minutes(looks_++ == 0 ? 0 : 2);
  }
  void Sleep(std::chrono::nanoseconds) override {}

 private:
  std::atomic<int> looks_{0};
};

void BM_LoggingStartUp(benchmark::State& state) {
  for (auto _ : state) {
    structlog::SettingsRegistry settings;
    ExpiringClock clock;
    auto retry =
        structlog::StartUp("/usr/bin/tollmarsh-runner",
                           structlog::Environment{&settings, &clock, structlog::StandardOutput()});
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
