// The polling loop's idle callback of `run`: applies a self-update that the
// periodic checker found, at a moment when no job is running.
//
// A failed apply after the updater had already released the lock takes the
// lock again. When that fails the runner must stop (another process may now
// own the directory): the callback stops the runner and keeps the error, so
// that `run` ends with it (status 1, and a service manager restarts the
// runner) rather than with "Runner stopped gracefully".
#pragma once

#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "runner/cmd/run_lock.h"
#include "runner/update/updater.h"

namespace runner::cmd {

class IdleUpdate {
 public:
  IdleUpdate(update::Updater& updater, HeldLock& lock, core::CancelFunc stop_runner)
      : updater_(updater), lock_(lock), stop_runner_(std::move(stop_runner)) {}

  core::Status operator()(const core::Context& ctx);

  // The error that stopped the runner, if the callback stopped it.
  std::optional<core::Error> StopError() const;

 private:
  update::Updater& updater_;
  HeldLock& lock_;
  core::CancelFunc stop_runner_;
  mutable core::Mutex mu_;
  std::optional<core::Error> stop_error_ GUARDED_BY(mu_);
};

}  // namespace runner::cmd
