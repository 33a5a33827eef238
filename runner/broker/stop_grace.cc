#include "runner/broker/stop_grace.h"

namespace runner::broker {

StopGrace::StopGrace(core::Clock& clock, const core::Context& stop, std::chrono::nanoseconds grace)
    : clock_(clock), grace_(grace), own_(core::WithCancel(core::Context::Background(clock_))) {
  on_stop_ = stop.OnDone([this] { StartDeadline(); });
}

StopGrace::~StopGrace() {
  // First the stop's callback (waiting for it if it runs now), then the
  // deadline: neither may run once the members are gone.
  on_stop_ = core::DoneRegistration();
  core::MutexLock lock(mu_);
  deadline_.Cancel();
  own_.cancel();
}

void StopGrace::StartDeadline() {
  core::MutexLock lock(mu_);
  deadline_ = clock_.Schedule(clock_.Now() + grace_, own_.cancel);
}

}  // namespace runner::broker
