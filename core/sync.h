// A background task that is always joined.
#pragma once

#include <functional>
#include <thread>

namespace core {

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

 private:
  std::thread thread_;
};

}  // namespace core
