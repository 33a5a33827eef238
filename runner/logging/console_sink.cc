#include "runner/logging/console_sink.h"

#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's part, the signal masks
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/osfile.h"

namespace runner::logging {

bool WriteNoSigpipe(int fd, std::string_view data) {
  // Block SIGPIPE on this thread for the write; a SIGPIPE that the write
  // raises stays pending and is taken back before unblocking. Only while the
  // thread blocked it already can one have been pending before (one sent to
  // a thread that does not block it is delivered at once), and only then is
  // that one left alone.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  const bool was_blocked = sigismember(&old_set, SIGPIPE) == 1;
  bool was_pending = false;
  if (was_blocked) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending = sigismember(&pending, SIGPIPE) == 1;
  }

  const core::Written written = core::WriteFully(fd, data);

  if (written.error == EPIPE && !was_pending) {
    struct timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  if (!was_blocked) pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return written.error == 0;
}

// Every line is written as one that may raise SIGPIPE: what the
// descriptor is can change under the sink (standard output made a pipe
// by a dup2), and a file's write costs the mask's two calls at most.
void FdSink::Write(std::string_view line) { WriteNoSigpipe(fd_, line); }

std::shared_ptr<Sink> StdoutSink() { return std::make_shared<FdSink>(STDOUT_FILENO); }
std::shared_ptr<Sink> StderrSink() { return std::make_shared<FdSink>(STDERR_FILENO); }

}  // namespace runner::logging
