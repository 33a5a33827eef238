#include "runner/lockfile/lockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "core/owned_file.h"
#include "core/path.h"
#include "runner/workdir/workdir.h"

namespace runner::lockfile {

namespace {

// A holder removes the file before it lets go of the lock, so a lock won on
// a file that the path no longer names is stale; try again on the new file.
// A bound keeps a pathological churn of holders from spinning forever.
constexpr int kMaxAttempts = 100;

bool SameFile(int fd, const std::string& path) {
  struct stat by_fd {};
  struct stat by_path {};
  if (fstat(fd, &by_fd) != 0 || stat(path.c_str(), &by_path) != 0) return false;
  return by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

const core::Error& ErrLockHeld() {
  static const core::Error e = core::Error::New("lock is already held by another process");
  return e;
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    // Unlock reports no failure of its own, and the descriptor it closes
    // takes the lock with it in any case.
    (void)Unlock();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

// A destructor has nobody to tell of a failure; closing the descriptor
// releases the lock whatever Unlock reports.
Lock::~Lock() { (void)Unlock(); }

core::Status Lock::Unlock() {
  if (!fd_.ok()) return core::Ok();
  // Removed while still locked: nobody can lock this file and find it named
  // by the path afterwards. Only our own file is removed, not one that
  // replaced it.
  if (SameFile(fd_.get(), path_)) unlink(path_.c_str());
  flock(fd_.get(), LOCK_UN);
  (void)fd_.Close();  // the lock is gone with the descriptor either way
  return core::Ok();
}

core::Result<Lock> Acquire(const std::string& dir) {
  const std::string path = core::JoinPath({dir, workdir::kLockFileName});
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // The pid is written into the file: a link or another user's file in its
    // place would have us write where someone else chose.
    auto opened = core::OpenOwnedFile(path, O_RDWR | O_CREAT, 0600);
    if (!opened) return core::Fail(core::Wrap(opened.error(), "failed to open lock file"));
    const int fd = opened->get();
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return core::Fail(ErrLockHeld());
    if (!SameFile(fd, path)) continue;
    // The pid is for a person reading the file; the lock is the flock, held
    // already. A disk too full for a few bytes must not keep `run` from
    // working, so a failed write leaves the file as it is and is not
    // reported.
    std::string pid = std::to_string(getpid()) + "\n";
    (void)!ftruncate(fd, 0);
    (void)!pwrite(fd, pid.data(), pid.size(), 0);
    return Lock(std::move(*opened), path);
  }
  return core::Fail(ErrLockHeld());
}

}  // namespace runner::lockfile
