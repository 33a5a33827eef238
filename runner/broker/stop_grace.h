// A context that outlives the runner's stop by a grace period: it ends a
// fixed time after its parent has ended (or when cancelled), so that what a
// job has already finished can still be reported while the runner stops.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace runner::broker {

class StopGrace {
 public:
  // Ends `grace` after `parent` ends. `parent` must stay alive while this
  // object does (its registration is dropped when this object goes).
  StopGrace(const core::Context& parent, std::chrono::nanoseconds grace);
  ~StopGrace();
  StopGrace(const StopGrace&) = delete;
  StopGrace& operator=(const StopGrace&) = delete;

  const core::Context& ctx() const { return own_.ctx; }

 private:
  void StartDeadline();

  const std::chrono::nanoseconds grace_;
  core::CancelableContext own_;
  std::mutex mu_;
  std::optional<core::CancelableContext> deadline_;  // once the parent has ended
  core::DoneRegistration on_deadline_;
  core::DoneRegistration on_parent_;
};

}  // namespace runner::broker
