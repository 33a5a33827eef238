#include "runner/native/process_executor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/osfile.h"
#include "runner/spawn/spawn.h"

namespace runner::native {
namespace {

using core::OsError;

// Copies one pipe into its sink until the pipe ends or the first error.
std::optional<core::Error> CopyOutput(int fd, output::ByteWriter& sink) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("read", "", errno);
    }
    output::WriteResult w = sink.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (w.error) return w.error;
    if (w.count != static_cast<size_t>(n)) return core::Error::New("short write");
  }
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
  if (!options.work_dir.empty()) {
    struct stat st;
    if (::stat(options.work_dir.c_str(), &st) != 0) {
      return core::Fail(
          core::Wrap(OsError("stat", options.work_dir, errno), "working directory does not exist"));
    }
  }

  spawn::Options spawn_options;
  spawn_options.argv = options.command;
  spawn_options.env.reserve(options.env.size());
  for (const auto& [k, v] : options.env) spawn_options.env.push_back(k + "=" + v);
  spawn_options.work_dir = options.work_dir;

  auto out = core::MakePipe();
  if (!out) return core::Fail(core::Wrap(out.error(), "failed to create stdout pipe"));
  auto err = core::MakePipe();
  if (!err) return core::Fail(core::Wrap(err.error(), "failed to create stderr pipe"));
  spawn_options.stdout_to = spawn::Output::To(out->write.get());
  spawn_options.stderr_to = spawn::Output::To(err->write.get());
  // A group of its own, so that a cancel reaches the step's children too.
  spawn_options.own_group = true;
  auto process = spawn::Start(ctx, spawn_options);
  (void)out->write.Close();  // only the child's copies may keep the pipes open
  (void)err->write.Close();
  if (!process) return core::Fail(process.error());

  if (options.on_started) options.on_started(process->pid());
  // Runs at once when the context has ended since the start. The process
  // is reaped only after the registration is gone, so the kill cannot
  // reach a process that was given its number since.
  core::DoneRegistration on_cancel = ctx.OnDone([&process] { process->Kill(); });

  std::optional<core::Error> out_error, err_error;
  // A stream that stopped early is closed, so the process gets EPIPE instead
  // of blocking on a full pipe.
  auto copy_stderr = [&] {
    err_error = CopyOutput(err->read.get(), *options.stderr_writer);
    (void)err->read.Close();  // a read end has nothing to lose
  };
  std::thread err_copy;
  try {
    err_copy = std::thread(copy_stderr);
  } catch (const std::system_error& e) {
    err_error = core::Error::New(std::string("failed to start copy thread: ") + e.what());
    (void)err->read.Close();
  }
  out_error = CopyOutput(out->read.get(), *options.stdout_writer);
  (void)out->read.Close();
  if (err_copy.joinable()) err_copy.join();

  // With a stream lost the exit status means nothing to the caller; end the
  // process group rather than leave it running unwatched.
  if (out_error || err_error) process->Kill();
  core::Status waited = process->WaitEnded();
  on_cancel = core::DoneRegistration();
  auto ended = process->Reap();

  if (out_error) return core::Fail(OutputCopyFailed("stdout", *out_error));
  if (err_error) return core::Fail(OutputCopyFailed("stderr", *err_error));
  if (!waited) return core::Fail(core::Wrap(waited.error(), "command execution failed"));
  if (!ended) return core::Fail(core::Wrap(ended.error(), "command execution failed"));
  ExecuteResult result;
  result.exit_code = ended->exit_code;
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
