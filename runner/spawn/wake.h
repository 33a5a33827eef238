// A descriptor for poll(2) loops that must also end when a context does or
// a timer of its clock fires: readable from then on, until Clear.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/osfile.h"

namespace runner::spawn {

class Wake {
 public:
  // An eventfd: "eventfd: <reason>".
  static core::Result<Wake> Make();
  Wake(Wake&&) noexcept = default;
  Wake& operator=(Wake&&) = delete;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  // Unregisters and cancels first, so that nothing is left to write to the
  // descriptor once it closes.
  ~Wake();

  int fd() const { return fd_.get(); }
  // Readable once `ctx` ends (at once when it has); `also` runs first, on
  // the thread that ended it.
  void OnDone(const core::Context& ctx, std::function<void()> also = {});
  // Readable once `clock` has passed `d` from now; Fired() tells it apart.
  void After(core::Clock& clock, std::chrono::nanoseconds d);
  bool Fired() const { return fired_->load(); }
  // Takes the readiness back (after poll saw it).
  void Clear() const;
  // Drops the context registration (waiting for a callback in progress).
  void Forget() { done_ = core::DoneRegistration(); }

 private:
  explicit Wake(core::UniqueFd fd);

  core::UniqueFd fd_;
  // On the heap: the timer's callback reads it after a move.
  std::unique_ptr<std::atomic<bool>> fired_ = std::make_unique<std::atomic<bool>>(false);
  core::DoneRegistration done_;
  core::Timer timer_;
};

}  // namespace runner::spawn
