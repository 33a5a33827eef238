/*
 * Applies a pending update and, if a failed attempt gave up the runtime lock, takes it back or
 * stops the runner.
 */
#include "runner/cmd/idle_update.h"

namespace runner::cmd {

core::Status IdleUpdate::operator()(const core::Context& ctx) {
  if (!updater_.HasPending()) return core::Ok();
  core::Status applied = updater_.TryApplyPending(ctx);
  if (!applied && updater_.LockReleased()) {
    if (core::Status relocked = lock_.Acquire("failed to acquire runtime lock"); !relocked) {
      core::Error stop =
          core::Wrap(relocked.error(),
                     "failed to re-acquire runtime lock after failed update (runner will stop)");
      {
        // Stored before stop_runner_ is called, so StopError can already give the reason; mu_ is
        // released first.
        core::MutexLock lock(mu_);
        stop_error_ = stop;
      }
      stop_runner_();
      return core::Fail(stop);
    }
  }
  return applied;
}

std::optional<core::Error> IdleUpdate::StopError() const {
  core::MutexLock lock(mu_);
  return stop_error_;
}

}  // namespace runner::cmd
