#include "runner/native/process_executor.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "core/osfile.h"
#include "runner/spawn/spawn.h"

namespace runner::native {
namespace {

using core::OsError;

// A step's stream into its sink, as runner/spawn hands it over.
spawn::Sink Into(output::ByteWriter* sink) {
  return [sink](std::string_view chunk) -> core::Status {
    output::WriteResult w = sink->Write(chunk);
    if (w.error) return core::Fail(*w.error);
    if (w.count != chunk.size()) return core::Fail("short write");
    return core::Ok();
  };
}

class OsProcessExecutor final : public ProcessExecutor {
 public:
  core::Result<ExecuteResult> Execute(const core::Context& ctx,
                                      const ExecuteOptions& options) override;
};

core::Result<ExecuteResult> OsProcessExecutor::Execute(const core::Context& ctx,
                                                       const ExecuteOptions& options) {
  if (options.command.empty()) return core::Fail("command array is empty");
  if (!options.stdout_writer) return core::Fail("stdout writer is required");
  if (!options.stderr_writer) return core::Fail("stderr writer is required");
  spawn::Options spawn_options;
  spawn_options.argv = options.command;
  spawn_options.vars = options.env;
  spawn_options.work_dir = options.work_dir;

  auto out = core::MakePipe();
  if (!out) return core::Fail(core::Wrap(out.error(), "failed to create stdout pipe"));
  auto err = core::MakePipe();
  if (!err) return core::Fail(core::Wrap(err.error(), "failed to create stderr pipe"));
  spawn_options.stdout_to = spawn::Output::To(out->write.get());
  spawn_options.stderr_to = spawn::Output::To(err->write.get());
  // A group of its own, so that a cancel reaches the step's children too.
  spawn_options.own_group = true;
  spawn_options.cgroup = options.cgroup;
  auto process = spawn::Start(ctx, spawn_options);
  (void)out->write.Close();  // only the child's copies may keep the pipes open
  (void)err->write.Close();
  if (!process) {
    // A working directory that is not there is told as such, whatever else
    // is wrong: looked at only once the start has failed, as the start
    // fails without it (a step's directory is there all but always).
    if (!options.work_dir.empty()) {
      struct stat st;
      if (::stat(options.work_dir.c_str(), &st) != 0) {
        return core::Fail(core::Wrap(OsError("stat", options.work_dir, errno),
                                     "working directory does not exist"));
      }
    }
    return core::Fail(process.error());
  }

  if (options.on_started) options.on_started(process->pid());
  process->stdout_pipe() = std::move(out->read);
  process->stderr_pipe() = std::move(err->read);
  spawn::Communicated run = process->Communicate(ctx, {.stdout_sink = Into(options.stdout_writer),
                                                       .stderr_sink = Into(options.stderr_writer),
                                                       .cgroup = options.cgroup});

  if (run.stdout_error) return core::Fail(OutputCopyFailed("stdout", *run.stdout_error));
  if (run.stderr_error) return core::Fail(OutputCopyFailed("stderr", *run.stderr_error));
  if (run.cut_short) {
    return core::Fail(core::Error::Wrapped(
        run.cut_short->Message(), core::Error::Join({ErrOutputIncomplete(), *run.cut_short})));
  }
  if (!run.ended) return core::Fail(core::Wrap(run.ended.error(), "command execution failed"));
  ExecuteResult result;
  result.exit_code = run.ended->exit_code;
  return result;
}

}  // namespace

const core::Error& ErrOutputIncomplete() {
  static const core::Error err = core::Error::New("output incomplete");
  return err;
}

core::Error OutputCopyFailed(std::string_view stream, const core::Error& cause) {
  return core::Error::Wrapped("error copying " + std::string(stream) + ": " + cause.Message(),
                              core::Error::Join({ErrOutputIncomplete(), cause}));
}

std::shared_ptr<ProcessExecutor> SystemProcessExecutor() {
  return std::make_shared<OsProcessExecutor>();
}

}  // namespace runner::native
