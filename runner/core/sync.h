// Small concurrency helpers: a wait group and a background task that is
// always joined.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace runner::core {

// Counts running tasks; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }
  // True when the count reached zero within `d`.
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A thread that is joined when the task is destroyed or Join is called, so no
// background work outlives its owner.
class Task {
 public:
  Task() = default;
  explicit Task(std::function<void()> fn) : thread_(std::move(fn)) {}
  Task(Task&&) = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      Join();
      thread_ = std::move(o.thread_);
    }
    return *this;
  }
  ~Task() { Join(); }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Running() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

}  // namespace runner::core
