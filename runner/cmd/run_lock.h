// The single-instance lock as `run` holds it: through one holder, so that a
// lock taken again after a failed self-update replaces the old one and is
// the one released when the command returns. The updater releases the lock
// through the same holder right before it restarts the process.
#pragma once

#include <string>

#include "core/error.h"
#include "core/mutex.h"
#include "runner/lockfile/lockfile.h"
#include "runner/update/updater.h"

namespace runner::cmd {

class HeldLock final : public update::LockReleaser {
 public:
  explicit HeldLock(std::string dir) : dir_(std::move(dir)) {}

  // Takes the working directory's lock. Another holder gives "another
  // runner instance is already running in directory: <dir>"; any other
  // failure is wrapped with `context`.
  core::Status Acquire(std::string_view context);

  // Releases the lock (file deleted); nothing when none is held.
  core::Status Unlock() override;
  bool Held() const;
  const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
  mutable core::Mutex mu_;
  lockfile::Lock lock_ GUARDED_BY(mu_);
};

}  // namespace runner::cmd
