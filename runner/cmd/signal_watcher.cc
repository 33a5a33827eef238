#include "runner/cmd/signal_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>

#include "core/mutex.h"
#include "core/osfile.h"
#include "runner/logging/logger.h"

namespace runner::cmd {

namespace {

// SIGHUP too: a closed terminal or a dropped SSH session stops the runner
// as Ctrl+C does, not by the default disposition, which would leave the
// running job's processes and files behind. But a runner started with
// SIGHUP ignored (nohup) was asked to outlive its terminal: it stays ignored.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The self-pipe: made once per process and never closed, so a handler that
// runs while a watcher stops can never write into a descriptor that was
// closed and reused.
struct SelfPipe {
  int read_fd = -1;
  int write_fd = -1;
};
std::atomic<int> g_write_fd{-1};
core::Mutex g_active_mu;
bool g_active GUARDED_BY(g_active_mu) = false;
struct sigaction g_previous[std::size(kSignals)] GUARDED_BY(g_active_mu);

core::Result<SelfPipe> ProcessPipe() {
  static std::once_flag once;
  static SelfPipe pipe;
  static std::optional<core::Error> error;
  std::call_once(once, [] {
    auto made = core::MakePipe(O_NONBLOCK);
    if (!made) {
      error = made.error();
      return;
    }
    pipe = {made->read.release(), made->write.release()};
  });
  if (error) return core::Fail(*error);
  return pipe;
}

void OnSignal(int signal) {
  const int saved = errno;
  const int fd = g_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(signal);
    // A full pipe drops the signal: only the first one is acted on anyway.
    [[maybe_unused]] ssize_t n = write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "signal " + std::to_string(signal);
  }
}

core::Result<std::unique_ptr<SignalWatcher>> SignalWatcher::Start(const core::Context& ctx,
                                                                  std::function<void()> on_signal,
                                                                  std::function<void()> on_repeat) {
  auto pipe = ProcessPipe();
  if (!pipe) return core::Fail(core::Wrap(pipe.error(), "failed to watch signals"));
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  w->stop_fd_ = core::UniqueFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->stop_fd_.ok()) {
    return core::Fail(core::Wrap(core::OsError("eventfd", "", errno), "failed to watch signals"));
  }
  {
    core::MutexLock lock(g_active_mu);
    if (g_active) return core::Fail("failed to watch signals: another watcher is active");
    g_active = true;
    w->active_ = true;
    // Bytes left from an earlier watcher are not this one's signals.
    unsigned char junk[64];
    while (read(pipe->read_fd, junk, sizeof junk) > 0) {
    }
    g_write_fd.store(pipe->write_fd);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      sigaction(kSignals[i], nullptr, &g_previous[i]);
      if (kSignals[i] == SIGHUP && g_previous[i].sa_handler == SIG_IGN) continue;
      sigaction(kSignals[i], &sa, nullptr);
    }
  }
  auto task = core::Task::Start([raw = w.get(), ctx, first = std::move(on_signal),
                                 later = std::move(on_repeat)] { raw->Watch(ctx, first, later); });
  // The watcher's destructor turns delivery off again.
  if (!task) return core::Fail(core::Wrap(task.error(), "failed to watch signals"));
  w->task_ = std::move(*task);
  return w;
}

void SignalWatcher::Watch(const core::Context& ctx, const std::function<void()>& on_signal,
                          const std::function<void()>& on_repeat) {
  const int read_fd = ProcessPipe()->read_fd;
  core::DoneRegistration done = ctx.OnDone([fd = stop_fd_.get()] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
  });
  bool signalled = false;
  for (;;) {
    pollfd fds[2] = {{read_fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) {
      // After the first signal only Stop ends the watch: the end of `ctx`
      // (which that signal brings about) does not. Stop sets its flag
      // before it writes, so a write of Stop's drained here is seen below.
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = read(stop_fd_.get(), &count, sizeof count);
      if (!signalled || stopping_.load()) return;
      continue;
    }
    unsigned char b = 0;
    ssize_t n = read(read_fd, &b, 1);
    if (n == 1) {
      if (!signalled) {
        signalled = true;
        logging::Info("Received signal: " + SignalName(b));
        on_signal();
        if (!on_repeat) return;
      } else {
        logging::Info("Received signal: " + SignalName(b));
        on_repeat();
      }
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
  }
}

void SignalWatcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // A watcher that never became the active one (a refused second start)
  // must leave the active one's delivery alone.
  if (active_) {
    core::MutexLock lock(g_active_mu);
    for (size_t i = 0; i < std::size(kSignals); ++i)
      sigaction(kSignals[i], &g_previous[i], nullptr);
    g_write_fd.store(-1);
    g_active = false;
  }
  if (!stop_fd_.ok()) return;
  stopping_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stop_fd_.get(), &one, sizeof one);
  task_.Join();
  (void)stop_fd_.Close();  // an eventfd holds nothing to lose
}

SignalWatcher::~SignalWatcher() { Stop(); }

}  // namespace runner::cmd
