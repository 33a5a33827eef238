#include "runner/native/process_executor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <span>

#include "core/osfile.h"
#include "runner/spawn/spawn.h"

namespace runner::native {
namespace {

using core::OsError;

// One output stream of the step on its way to its sink.
struct Stream {
  core::UniqueFd pipe;  // empty once the stream has ended
  output::ByteWriter* sink;
  std::optional<core::Error> error{};  // why the copy stopped early

  // The stream ends here: closed, a process that writes on gets EPIPE
  // instead of blocking on a full pipe.
  void End() { (void)pipe.Close(); }  // a read end has nothing to lose
  // It ends early, for `why`.
  void Fail(const core::Error& why) {
    error = why;
    End();
  }
};

// Hands one chunk, read from a stream that poll found ready, to its sink.
void CopyChunk(Stream& stream, std::span<char> buf) {
  const ssize_t n = ::read(stream.pipe.get(), buf.data(), buf.size());
  if (n == 0) return stream.End();
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    return stream.Fail(OsError("read", "", errno));
  }
  output::WriteResult w = stream.sink->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  if (w.error) return stream.Fail(*w.error);
  if (w.count != static_cast<size_t>(n)) return stream.Fail(core::Error::New("short write"));
}

// Copies both streams into their sinks on this thread, each chunk as its
// pipe delivers it, until both have ended. One whose read or sink fails
// stops there; the other goes on.
void CopyOutputs(std::span<Stream, 2> streams) {
  for (Stream& s : streams) {
    const int flags = ::fcntl(s.pipe.get(), F_GETFL);
    if (flags < 0 || ::fcntl(s.pipe.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      s.Fail(OsError("fcntl", "", errno));
    }
  }
  // A chunk at most a full pipe's size, one for both streams.
  std::array<char, size_t{64} * 1024> buf;
  for (;;) {
    std::array<pollfd, 2> ready{};
    std::array<Stream*, 2> of{};
    nfds_t open = 0;
    for (Stream& s : streams) {
      if (!s.pipe.ok()) continue;
      ready[open] = {s.pipe.get(), POLLIN, 0};
      of[open++] = &s;
    }
    if (open == 0) return;
    if (::poll(ready.data(), open, -1) < 0) {
      if (errno == EINTR) continue;
      const core::Error failed = OsError("poll", "", errno);
      for (nfds_t i = 0; i < open; ++i) of[i]->Fail(failed);
      return;
    }
    for (nfds_t i = 0; i < open; ++i) {
      if (ready[i].revents != 0) CopyChunk(*of[i], buf);
    }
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

  std::array<Stream, 2> streams = {Stream{std::move(out->read), options.stdout_writer},
                                   Stream{std::move(err->read), options.stderr_writer}};
  CopyOutputs(streams);
  const std::optional<core::Error>& out_error = streams[0].error;
  const std::optional<core::Error>& err_error = streams[1].error;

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
