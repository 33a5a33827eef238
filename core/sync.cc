/*
 * Starts threads with failure as a result, and runs a worker's pieces one at a time on one kept
 * thread. Run waits for idle, starts the thread if there is none, then sets next_ and busy_ under
 * mu_; Loop takes the piece, runs it unlocked and clears busy_. Both sides wait on changed_, each
 * with its own predicate.
 */
#include "core/sync.h"

#include <atomic>
#include <system_error>

namespace core {
namespace {

std::atomic<const std::string*> failure_for_test{nullptr};
std::atomic<int> starts_left_for_test{0};

}  // namespace

Result<std::thread> StartThread(std::function<void()> fn) {
  // With starts_left 1, the first start reads 1 and goes on, the second reads 0 and fails; nothing
  // is counted while no reason is set.
  if (const std::string* reason = failure_for_test.load();
      reason != nullptr && starts_left_for_test.fetch_sub(1) <= 0) {
    return Fail(Error::New("failed to start thread: " + *reason));
  }
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Error::New("failed to start thread: " + e.code().message()));
  }
}

Status Worker::Run(std::function<void()> fn) {
  WaitIdle();
  if (!thread_.Joinable()) {
    auto started = Task::Start([this] { Loop(); });
    if (!started) return Fail(started.error());
    thread_ = std::move(*started);
  }
  MutexLock lock(mu_);
  next_ = std::move(fn);
  busy_ = true;
  changed_.NotifyAll();
  return Ok();
}

void Worker::WaitIdle() {
  MutexLock lock(mu_);
  changed_.Wait(mu_, [&]() REQUIRES(mu_) { return !busy_; });
}

bool Worker::Busy() const {
  MutexLock lock(mu_);
  return busy_;
}

void Worker::Stop() {
  if (!thread_.Joinable()) return;
  {
    MutexLock lock(mu_);
    stop_ = true;
    changed_.NotifyAll();
  }
  thread_.Join();
  MutexLock lock(mu_);
  stop_ = false;
}

void Worker::Loop() {
  MutexLock lock(mu_);
  for (;;) {
    changed_.Wait(mu_, [&]() REQUIRES(mu_) { return next_ != nullptr || stop_; });
    // A piece handed over before the stop runs first.
    if (next_ == nullptr) return;
    std::function<void()> fn = std::move(next_);
    // A moved-from std::function is left unspecified, and the wait above tests next_ for null.
    next_ = nullptr;
    lock.Unlock();
    fn();
    fn = nullptr;
    lock.Lock();
    busy_ = false;
    changed_.NotifyAll();
  }
}

FailThreadStartsForTest::FailThreadStartsForTest(std::string reason, int starts_left)
    : reason_(std::move(reason)) {
  starts_left_for_test.store(starts_left);
  failure_for_test.store(&reason_);
}

FailThreadStartsForTest::~FailThreadStartsForTest() { failure_for_test.store(nullptr); }

}  // namespace core
