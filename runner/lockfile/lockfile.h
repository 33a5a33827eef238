// The single-instance lock of a working directory: keeps a second `run`
// from working in the same directory.
//
// The lock is an exclusive flock(2) on `.runner.lock` (not the file's
// presence): it ends when the file is closed, also when the process dies or
// replaces its image (the descriptor is close-on-exec). flock, not POSIX
// record locks, so that a second open in the same process is refused too.
// While held, the file holds the holder's process id and a newline.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/osfile.h"

namespace runner::lockfile {

// "lock is already held by another process"; compare with Is.
const core::Error& ErrLockHeld();

class Lock {
 public:
  Lock() = default;
  Lock(Lock&& other) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Releases a lock still held.
  ~Lock();

  bool Held() const { return fd_.ok(); }

  // Removes the file and releases the lock; a second call does nothing.
  // Never fails: clean-up failures are ignored.
  core::Status Unlock();

 private:
  friend core::Result<Lock> Acquire(const std::string& dir);
  Lock(core::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  core::UniqueFd fd_;
  std::string path_;
};

// Takes the lock of `dir` without waiting: ErrLockHeld when another holder
// has it, "failed to open lock file: <cause>" when the file cannot be opened.
core::Result<Lock> Acquire(const std::string& dir);

}  // namespace runner::lockfile
