// Per-step overhead of the native executor: a step running /bin/true through
// RunStep (environment, log writers, step log writer, process runner) against
// a bare posix_spawn and wait of the same program, in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

#include "runner/native/executor.h"
#include "runner/output/s3_stream_writer.h"
#include "runner/util/interpreter.h"
#include "testsupport/fake_log_upload_client.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace {

using runner::core::Context;

void BM_BareSpawn(benchmark::State& state) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      break;
    }
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond);

// Writes nowhere; the process runner alone.
class Discard : public runner::output::ByteWriter {
 public:
  runner::output::WriteResult Write(std::string_view p) override { return {p.size(), {}}; }
};

void BM_ProcessExecutor(benchmark::State& state) {
  auto processes = runner::native::NewProcessExecutor();
  Discard out, err;
  runner::native::ExecuteOptions options;
  options.Command = {"/bin/true"};
  options.Stdout = &out;
  options.Stderr = &err;
  for (auto _ : state) {
    auto result = processes->Execute(Context::Background(), options);
    if (!result || result->ExitCode != 0) {
      state.SkipWithError("step failed");
      break;
    }
  }
}
BENCHMARK(BM_ProcessExecutor)->Unit(benchmark::kMicrosecond);

void BM_ExecutorStep(benchmark::State& state) {
  testsupport::TempDir base;
  auto uploads = std::make_shared<testsupport::FakeLogUploadClient>("http://127.0.0.1:9");
  runner::native::Executor executor(runner::native::NewProcessExecutor(), uploads, base.str());
  api::varn::VarnRunnerAssignedJob assignment;
  assignment.mutable_job()->set_id("bench-job");
  if (!executor.PrepareJob(Context::Background(), assignment,
                           std::make_shared<runner::util::StandardInterpreter>())) {
    state.SkipWithError("prepare failed");
    return;
  }
  api::varn::VarnJobStep step;
  step.mutable_command()->add_command("/bin/true");
  (*step.mutable_env()->mutable_env())["CI"] = "true";
  int32_t index = 0;
  for (auto _ : state) {
    auto result = executor.RunStep(Context::Background(), step, index++);
    if (result.result != api::varn::RESULT_SUCCESS) {
      state.SkipWithError("step failed");
      break;
    }
  }
  (void)executor.CleanupJob(Context::Background());
}
BENCHMARK(BM_ExecutorStep)->Unit(benchmark::kMicrosecond);

// The step log writer alone: made, two streams registered, closed with
// nothing written, as for a step that prints nothing.
void BM_LogWriterOnly(benchmark::State& state) {
  auto uploads = std::make_shared<testsupport::FakeLogUploadClient>("http://127.0.0.1:9");
  int32_t index = 0;
  for (auto _ : state) {
    auto w = runner::output::NewS3LogWriter(uploads, "job", index++);
    auto s1 = runner::output::NewS3StreamWriter(w, "stdout");
    auto s2 = runner::output::NewS3StreamWriter(w, "stderr");
    s1->Flush();
    s2->Flush();
    (void)w->Close();
  }
}
BENCHMARK(BM_LogWriterOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
