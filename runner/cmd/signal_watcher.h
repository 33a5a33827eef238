// SIGINT, SIGTERM and SIGHUP as a request to stop: while a watcher is active
// the three signals no longer end the process; the first one that arrives is
// logged ("Received signal: terminated") and handed to a callback, later ones
// to a second callback (a stopping runner then gives up waiting), or are
// swallowed without one. A SIGHUP that is ignored when the watcher starts
// (the process was started so, as nohup does) stays ignored.
//
// The handlers only write the signal's number into a pipe that a watcher
// task reads (a self-pipe), because other threads exist: sigwait would need
// the signals blocked in every one of them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/osfile.h"
#include "core/sync.h"

namespace runner::cmd {

// The signal's name as the runner's messages write it: "interrupt",
// "terminated", "hangup", else "signal <n>".
std::string SignalName(int signal);

class SignalWatcher {
 public:
  // Turns delivery on and starts the watcher task. It ends silently when
  // `ctx` ends before any signal; on the first signal it logs it and calls
  // `on_signal`, and from then on until Stop it logs each later one and
  // calls `on_repeat` (when given; without, they are swallowed). One
  // watcher at a time per process.
  static core::Result<std::unique_ptr<SignalWatcher>> Start(const core::Context& ctx,
                                                            std::function<void()> on_signal,
                                                            std::function<void()> on_repeat = {});
  // Stop().
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Turns delivery off (the signals end the process again) and ends the
  // task; a second call does nothing.
  void Stop();

 private:
  SignalWatcher() = default;
  void Watch(const core::Context& ctx, const std::function<void()>& on_signal,
             const std::function<void()>& on_repeat);

  bool stopped_ = false;
  std::atomic<bool> stopping_{false};  // Stop has begun: the task ends
  bool active_ = false;                // this watcher turned delivery on
  core::UniqueFd stop_fd_;             // an eventfd that ends the watcher task
  core::Task task_;
};

}  // namespace runner::cmd
