/*
 * Keeps one lockfile lock behind a mutex, so that threads taking, releasing or querying it see a
 * consistent state.
 */
#include "runner/cmd/run_lock.h"

namespace runner::cmd {

core::Status HeldLock::Acquire(std::string_view context) {
  auto taken = lockfile::Acquire(dir_);
  if (!taken) {
    if (taken.error().Is(lockfile::ErrLockHeld())) {
      return core::Fail("another runner instance is already running in directory: " + dir_);
    }
    return core::Fail(core::Wrap(taken.error(), context));
  }
  // Locked only once the file lock is won: a failed attempt leaves lock_ as it was.
  core::MutexLock lock(mu_);
  lock_ = std::move(*taken);
  return core::Ok();
}

core::Status HeldLock::Unlock() {
  core::MutexLock lock(mu_);
  return lock_.Unlock();
}

bool HeldLock::Held() const {
  core::MutexLock lock(mu_);
  return lock_.Held();
}

}  // namespace runner::cmd
