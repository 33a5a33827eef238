#include "runner/broker/stop_grace.h"

namespace runner::broker {

StopGrace::StopGrace(const core::Context& parent, std::chrono::nanoseconds grace)
    : grace_(grace), own_(core::WithCancel(core::Context::Background())) {
  on_parent_ = parent.OnDone([this] { StartDeadline(); });
}

StopGrace::~StopGrace() {
  // First the parent's callback (waiting for it if it runs now), then the
  // deadline's: neither may run once the members are gone.
  on_parent_ = core::DoneRegistration();
  std::lock_guard lock(mu_);
  on_deadline_ = core::DoneRegistration();
  if (deadline_) deadline_->cancel();
  own_.cancel();
}

void StopGrace::StartDeadline() {
  std::lock_guard lock(mu_);
  deadline_ = core::WithTimeout(core::Context::Background(), grace_);
  on_deadline_ = deadline_->ctx.OnDone(own_.cancel);
}

}  // namespace runner::broker
