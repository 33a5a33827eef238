// A mutex the thread-safety analysis knows as a lock (std::mutex of GCC's
// standard library carries no such attribute), the scoped lock that holds
// it, and the condition variable waited on with it held. A member it guards
// says so with GUARDED_BY (see thread_annotations.h).
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/cleanup.h"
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
  friend class CondVar;
  Native mu_;
};

using Mutex = BasicMutex<std::mutex>;

// Holds `mu` from construction until destruction, or until Unlock (Lock
// takes it again).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Lock() ACQUIRE() { lock_.lock(); }
  void Unlock() RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A condition variable whose waits take the core::Mutex they release and
// retake, so the analysis checks that the waiter holds it. A predicate runs
// with the mutex held, out of the analysis's sight: it says so with
// REQUIRES. A timed wait goes through a core::Clock (Clock::WaitUntil).
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

  // `wait(cv, lock)` with the standard library's forms of this variable and
  // of `mu`'s hold: for the clocks, whose waits are on those forms.
  template <class WaitFn>
  auto WithNative(Mutex& mu, WaitFn wait) REQUIRES(mu) {
    // The caller's lock goes on holding `mu`: this form only borrows it.
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const Cleanup borrowed([&] { (void)lock.release(); });
    return wait(cv_, lock);
  }

  // Until notified (or woken spuriously).
  void Wait(Mutex& mu) REQUIRES(mu) {
    WithNative(
        mu, [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock) { cv.wait(lock); });
  }
  // Until `done()` holds.
  template <class Done>
  void Wait(Mutex& mu, Done done) REQUIRES(mu) {
    WithNative(mu, [&](std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
      cv.wait(lock, done);
    });
  }

 private:
  std::condition_variable cv_;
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
