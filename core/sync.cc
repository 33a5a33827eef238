#include "core/sync.h"

#include <atomic>
#include <system_error>

namespace core {
namespace {

std::atomic<const std::string*> failure_for_test{nullptr};

}  // namespace

Result<std::thread> StartThread(std::function<void()> fn) {
  if (const std::string* reason = failure_for_test.load()) {
    return Fail(Error::New("failed to start thread: " + *reason));
  }
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(Error::New("failed to start thread: " + e.code().message()));
  }
}

FailThreadStartsForTest::FailThreadStartsForTest(std::string reason) : reason_(std::move(reason)) {
  failure_for_test.store(&reason_);
}

FailThreadStartsForTest::~FailThreadStartsForTest() { failure_for_test.store(nullptr); }

}  // namespace core
