// A mutex the thread-safety analysis knows as a lock (std::mutex of GCC's
// standard library carries no such attribute), and the scoped lock that
// holds it. A member it guards says so with GUARDED_BY (see
// thread_annotations.h).
#pragma once

#include <mutex>

#include "core/thread_annotations.h"

namespace core {

// `Native` is std::mutex (Mutex) or std::recursive_mutex (RecursiveMutex).
template <class Native>
class CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Takes the mutex unless another thread holds it; true when taken.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  Native mu_;
};

using Mutex = BasicMutex<std::mutex>;

// Holds `mu` from construction until destruction, or until Unlock (Lock
// takes it again). native() is the same lock as the standard library's, for
// a condition variable's wait and Clock::WaitUntil; such a wait releases and
// retakes the lock out of the analysis's sight, and its predicate, which
// runs with the lock held, says so with REQUIRES.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A mutex its holder may take again (each Lock matched by an Unlock): for a
// holder that calls code which takes it too. The analysis does not know that
// it may: one function must not take it twice itself.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds `mu` from construction until destruction.
class SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~RecursiveMutexLock() RELEASE() { mu_.Unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};

}  // namespace core
