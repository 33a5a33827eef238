// A writer that keeps every write, for the sink tests of this library.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "structlog/sink.h"

namespace structlog::testing {

// Closing does not stop it: a write after Close is recorded like any other, so a sink that wrote
// to a closed file would be caught.
class RecordingWriter : public WriteCloser {
 public:
  explicit RecordingWriter(bool console = false) : console_(console) {}

  core::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    // Kept before the failure is decided, so a refused write still counts as an attempt.
    writes_.emplace_back(data);
    if (!fail_with_.empty()) return core::Fail(fail_with_);
    return core::Ok();
  }
  bool IsConsole() const override { return console_; }
  core::Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    if (!fail_close_with_.empty()) return core::Fail(fail_close_with_);
    return core::Ok();
  }

  // Returns a copy made under the lock, since another thread may be appending.
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  void FailWrites(std::string text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }
  void FailClose(std::string text) {
    std::lock_guard lock(mu_);
    fail_close_with_ = std::move(text);
  }

 private:
  const bool console_;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  int closes_ = 0;
  // Empty means the write succeeds, so FailWrites("") ends the failures; fail_close_with_ works
  // the same way for Close.
  std::string fail_with_;
  std::string fail_close_with_;
};

}  // namespace structlog::testing
