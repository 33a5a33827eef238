#include "structlog/hup.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <ranges>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/osfile.h"
#include "core/sync.h"

namespace structlog {

using core::Fail;
using core::Ok;
using core::OsError;
using core::Status;

namespace {

// Written by the handler, so plain lock-free atomics.
std::atomic<int> hup_pipe_write{-1};
std::atomic<uint64_t> hups_raised{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

void OnSignal(int) {
  const int saved = errno;
  hups_raised.fetch_add(1, std::memory_order_seq_cst);
  const int fd = hup_pipe_write.load();
  if (fd >= 0) {
    const char byte = 'h';
    // A full pipe already holds a wake-up: dropping this byte loses nothing.
    (void)!::write(fd, &byte, 1);
  }
  errno = saved;
}

class Dispatcher {
 public:
  explicit Dispatcher(core::Clock& clock) : clock_(clock) {}

  Status Add(std::function<bool()> on_hup) {
    core::MutexLock lock(mu_);
    if (!started_) {
      if (auto s = Start(); !s) return s;
      started_ = true;
    }
    watches_.push_back(std::move(on_hup));
    return Ok();
  }

  bool WaitHandled(uint64_t n, std::chrono::milliseconds timeout) {
    core::MutexLock lock(mu_);
    return clock_.WaitUntil(handled_cv_, mu_, clock_.Now() + timeout,
                            [&]() REQUIRES(mu_) { return handled_ >= n; });
  }

 private:
  Status Start() {
    auto pipe = core::MakePipe();
    if (!pipe) return Fail(pipe.error());
    const int write_fd = pipe->write.get();
    ::fcntl(write_fd, F_SETFL, ::fcntl(write_fd, F_GETFL) | O_NONBLOCK);
    // The read end goes with the thread, which lives as long as the process.
    auto read = std::make_shared<core::UniqueFd>(std::move(pipe->read));
    auto thread = core::StartThread([this, read] { Run(read->get()); });
    if (!thread) return Fail(core::Wrap(thread.error(), "failed to start the SIGHUP dispatcher"));
    thread->detach();  // the dispatcher is never destroyed and its thread never ends
    // Never closed: the handler may write to it at any time until exit.
    hup_pipe_write.store(pipe->write.release());
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGHUP, &action, nullptr) != 0) return Fail(OsError("sigaction", "", errno));
    return Ok();
  }

  void Run(int fd) EXCLUDES(mu_) {
    char buf[64];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the pipe is never closed; nothing left to wait for
      // The handler counts before it writes, so this covers every signal
      // whose byte has been read.
      const uint64_t raised = hups_raised.load();
      std::vector<std::function<bool()>> watches;
      {
        core::MutexLock lock(mu_);
        watches = watches_;
      }
      std::vector<size_t> gone;
      for (size_t i = 0; i < watches.size(); ++i) {
        if (!watches[i]()) gone.push_back(i);
      }
      core::MutexLock lock(mu_);
      // Watches added meanwhile sit after the ones this round saw.
      for (size_t i : std::views::reverse(gone)) {
        watches_.erase(watches_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      handled_ = raised;
      handled_cv_.NotifyAll();
    }
  }

  core::Clock& clock_;
  core::Mutex mu_;
  core::CondVar handled_cv_;
  bool started_ GUARDED_BY(mu_) = false;
  std::vector<std::function<bool()>> watches_ GUARDED_BY(mu_);
  uint64_t handled_ GUARDED_BY(mu_) = 0;
};

Dispatcher& TheDispatcher() {
  // Never destroyed: its thread outlives main.
  static auto* dispatcher = new Dispatcher(core::RealClock());
  return *dispatcher;
}

}  // namespace

Status WatchHup(std::function<bool()> on_hup) { return TheDispatcher().Add(std::move(on_hup)); }

uint64_t HupsRaised() { return hups_raised.load(); }

bool WaitHupsHandled(uint64_t n, std::chrono::milliseconds timeout) {
  return TheDispatcher().WaitHandled(n, timeout);
}

}  // namespace structlog
