// A scope guard: the clean-up a function owes on every way out, written once
// where what it cleans up is made.
#pragma once

#include <utility>

namespace core {

// Runs `fn` when it goes out of scope, on a return as on an exception.
// Neither copied nor moved: the clean-up belongs to the scope it is made in.
template <class Fn>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(Fn fn) : fn_(std::move(fn)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup(Cleanup&&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() { fn_(); }

 private:
  Fn fn_;
};

}  // namespace core
