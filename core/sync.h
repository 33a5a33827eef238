// Threads: starting one is a result, and background work is always joined.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "core/error.h"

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
