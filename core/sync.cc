#include "core/sync.h"

#include <atomic>
#include <system_error>

namespace core {
namespace {

std::atomic<const std::string*> failure_for_test{nullptr};
std::atomic<int> starts_left_for_test{0};

}  // namespace

Result<std::thread> StartThread(std::function<void()> fn) {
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

FailThreadStartsForTest::FailThreadStartsForTest(std::string reason, int starts_left)
    : reason_(std::move(reason)) {
  starts_left_for_test.store(starts_left);
  failure_for_test.store(&reason_);
}

FailThreadStartsForTest::~FailThreadStartsForTest() { failure_for_test.store(nullptr); }

}  // namespace core
