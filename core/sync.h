// Threads: starting one is a result, and background work is always joined.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/mutex.h"

namespace core {

// Starts a thread running `fn`. The system refuses one when the process or
// its cgroup is at its thread or process limit: "failed to start thread:
// <reason>".
Result<std::thread> StartThread(std::function<void()> fn);

// A thread that is joined when the task is destroyed or Join is called, so no
// background work outlives its owner.
class Task {
 public:
  Task() = default;
  // A task running `fn`, or the error of StartThread: the one way a task
  // starts.
  static Result<Task> Start(std::function<void()> fn) {
    Result<std::thread> thread = StartThread(std::move(fn));
    if (!thread) return Fail(thread.error());
    return Task(std::move(*thread));
  }
  Task(Task&&) = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      Join();
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~Task() { Join(); }

  // True until joined: a default task, or one joined, is not running.
  bool Joinable() const { return thread_.joinable(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  explicit Task(std::thread thread) : thread_(std::move(thread)) {}
  std::thread thread_;
};

// A thread kept from one piece of work to the next, running one at a time:
// each next piece costs a wake-up, not a thread's start. The thread starts
// with the first piece (and again after a start that failed); the worker's
// end, or Stop, ends it once the piece running has returned. Run and Stop
// are its owner's, from one thread; WaitIdle and Busy from any.
class Worker {
 public:
  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { Stop(); }

  // Hands `fn` to the thread once the piece before it has returned,
  // starting the thread when there is none: StartThread's error then, and
  // `fn` is dropped unrun. `fn` is destroyed on the thread, with what it
  // holds, before the worker is idle again.
  Status Run(std::function<void()> fn) EXCLUDES(mu_);
  // Waits until the piece last handed over has returned (at once when
  // none runs).
  void WaitIdle() EXCLUDES(mu_);
  bool Busy() const EXCLUDES(mu_);
  // Ends the thread once the piece running has returned; a later Run starts
  // another.
  void Stop() EXCLUDES(mu_);

 private:
  void Loop() EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar changed_;
  std::function<void()> next_ GUARDED_BY(mu_);
  bool busy_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  // The owner's alone.
  Task thread_;
};

// While one lives, every StartThread after the first `starts_left` fails
// with `reason` as its cause, as when the system is out of threads: for the
// tests of what the callers do then. Not for use while another test thread
// starts threads.
class FailThreadStartsForTest {
 public:
  explicit FailThreadStartsForTest(std::string reason = "Resource temporarily unavailable",
                                   int starts_left = 0);
  ~FailThreadStartsForTest();
  FailThreadStartsForTest(const FailThreadStartsForTest&) = delete;
  FailThreadStartsForTest& operator=(const FailThreadStartsForTest&) = delete;

 private:
  std::string reason_;
};

}  // namespace core
