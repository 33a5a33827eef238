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
  // raises stays pending and is taken back before unblocking.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  const core::Written written = core::WriteFully(fd, data);

  if (written.error == EPIPE && !was_pending) {
    struct timespec no_wait = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return written.error == 0;
}

void FdSink::Write(std::string_view line) { WriteNoSigpipe(fd_, line); }

std::shared_ptr<Sink> StdoutSink() { return std::make_shared<FdSink>(STDOUT_FILENO); }
std::shared_ptr<Sink> StderrSink() { return std::make_shared<FdSink>(STDERR_FILENO); }

}  // namespace runner::logging
