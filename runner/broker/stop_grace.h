// The runner's stop and the grace after it. What a job owes once its work
// has ended (the report of a step or job that had finished, the rest of a
// step's log going up, a container's removal, the job's clean-up) runs under
// ctx(), which ends a fixed time after the stop (the end of the context it
// is made from), or at once on End (a second signal). So a stopping runner
// still delivers what had finished, and is gone in a bounded time whatever
// the service, the object store or the engine do. Until the stop, ctx()
// does not end: those calls keep their own time-outs.
#pragma once

#include <chrono>

#include "core/clock.h"
#include "core/context.h"
#include "core/mutex.h"

namespace runner::broker {

class StopGrace {
 public:
  // Ends `grace` after `stop` ends, measured on `clock`, which ctx() runs
  // on. `clock` and `stop` must stay alive while this object does (the
  // stop's registration is dropped when this object goes).
  StopGrace(core::Clock& clock, const core::Context& stop, std::chrono::nanoseconds grace);
  ~StopGrace();
  StopGrace(const StopGrace&) = delete;
  StopGrace& operator=(const StopGrace&) = delete;

  const core::Context& ctx() const { return own_.ctx; }
  // Ends the grace now: nothing more is waited for.
  void End() { own_.cancel(); }

 private:
  void StartDeadline() EXCLUDES(mu_);

  core::Clock& clock_;
  const std::chrono::nanoseconds grace_;
  core::CancelableContext own_;
  core::Mutex mu_;
  core::Timer deadline_ GUARDED_BY(mu_);  // set once the stop has come
  core::DoneRegistration on_stop_;
};

}  // namespace runner::broker
