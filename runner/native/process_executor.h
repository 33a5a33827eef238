// Runs one host process for a native step and streams its output.
//
// The process runner knows nothing of jobs, logs or results: it starts an
// argument vector (never a shell line) with exactly the environment it is
// given, hands standard output and standard error to two sinks as the pipes
// deliver them (runner/spawn's one loop, on the calling thread, reads both),
// and reports how the process ended. The process is started through
// runner/spawn as the leader of a process group of its own, inside the job's
// cgroup when it has one; when the context ends, the whole group (the whole
// cgroup) gets SIGKILL, and the output that is then still in the pipes is
// copied for a short, bounded time (spawn::kDrainAfterKill), so that a
// descendant that keeps the pipes open cannot hold the call up.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runner/output/writer.h"
#include "runner/spawn/spawn.h"

namespace runner::native {

struct ExecuteOptions {
  // The program and its arguments, passed on unchanged.
  std::vector<std::string> command;
  // The complete environment of the process, each name once; nothing of
  // the runner's is added. Views, which the caller holds for the call.
  std::span<const spawn::EnvVar> env{};
  // Working directory; empty keeps the runner's own.
  std::string work_dir;
  // Receive each stream in the chunks the pipe delivers, in order, both on
  // the calling thread: one loop reads the two pipes as their output
  // arrives, so the two are never written at the same time. A failed write
  // stops that stream's copy; the other goes on. Not owned; they outlive
  // the call.
  output::ByteWriter* stdout_writer = nullptr;
  output::ByteWriter* stderr_writer = nullptr;
  // Called once the process runs, before its output is copied, on the
  // calling thread, with its process id, which is also the id of the
  // process group it leads.
  std::function<void(pid_t)> on_started{};
  // The cgroup the process starts in (a descriptor of its directory, kept
  // open by the caller), which then holds everything it starts; -1: none.
  // When the context ends, every process in it is killed: a cgroup whose
  // processes all end with the context, as a job's with the job's.
  int cgroup = -1;
};

struct ExecuteResult {
  // The exit status 0 to 255, or -1 when a signal ended the process.
  int exit_code = 0;
  // Reserved for implementations that know more than the exit status; the
  // operating-system implementation leaves it empty.
  std::optional<core::Error> error;
};

// Inside every error of Execute that means a stream's output was not copied
// to its end (its pipe could not be read, its sink refused it, the context
// ended before the output did): whatever the step printed after that is
// missing.
const core::Error& ErrOutputIncomplete();
// The error for the stream `stream` ("stdout", "stderr") whose copy ended
// with `cause`: "error copying <stream>: <cause>", which ErrOutputIncomplete
// is inside of.
core::Error OutputCopyFailed(std::string_view stream, const core::Error& cause);

class ProcessExecutor {
 public:
  virtual ~ProcessExecutor() = default;
  // An error means no exit status is known: the process did not start, its
  // output was not copied in full, or waiting for it failed. A process that
  // ran and ended, successfully or not, gives a result. When `ctx` ends first
  // the process and everything in its process group (or cgroup) get
  // SIGKILL, and the call returns, within the drain's time on the context's
  // clock, "killed before its output ended: <context error>" (inside which
  // are ErrOutputIncomplete and the context's error); a process that had
  // closed its output already gives the exit code -1.
  virtual core::Result<ExecuteResult> Execute(const core::Context& ctx,
                                              const ExecuteOptions& options) = 0;
};

// The operating-system implementation. It holds no state, so one instance
// serves every job.
std::shared_ptr<ProcessExecutor> SystemProcessExecutor();

}  // namespace runner::native
