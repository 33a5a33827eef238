#include "core/context.h"

#include <map>

#include "core/mutex.h"

namespace core {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  explicit ContextState(Clock& c) : clock(c) {}

  Clock& clock;
  Mutex mu;
  CondVar cv;
  std::optional<Error> err GUARDED_BY(mu);
  // Set before the state is shared, read only after.
  std::optional<SteadyTime> deadline;
  // Ends the context at its deadline; cancelled when the state goes (its
  // callback holds only a weak reference, so an ended context need not wait
  // for it).
  Timer timer;
  // Held while callbacks run, so that unregistering waits for a running
  // callback. Recursive: a callback may drop the last handle of a child
  // context, whose registration on this context is then released on the
  // same thread.
  RecursiveMutex cb_mu ACQUIRED_BEFORE(mu);
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  DoneRegistration parent_registration;

  void End(const Error& e);
  // Ends the context when its deadline has passed; true when it has ended.
  bool Expired() {
    MutexLock lock(mu);
    if (err) return true;
    if (!deadline || clock.Now() < *deadline) return false;
    lock.Unlock();
    End(DeadlineExceeded());
    return true;
  }
};

void ContextState::End(const Error& e) {
  RecursiveMutexLock cb_lock(cb_mu);
  std::map<uint64_t, std::function<void()>> to_run;
  {
    MutexLock lock(mu);
    if (err) return;
    err = e;
    to_run.swap(callbacks);
    cv.NotifyAll();
  }
  for (auto& [id, fn] : to_run) fn();
}

}  // namespace detail

using detail::ContextState;

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Reset(); }

void DoneRegistration::Reset() {
  if (id_ == 0) return;
  auto state = state_.lock();
  uint64_t id = std::exchange(id_, 0);
  state_.reset();
  if (!state) return;
  {
    MutexLock lock(state->mu);
    if (state->callbacks.erase(id) > 0) return;
  }
  // Not registered any more: it has run or is running; wait for the run.
  RecursiveMutexLock wait(state->cb_mu);
}

struct ContextFactory {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
};

Context Context::Background() {
  static const Context background(std::make_shared<ContextState>(RealClock()));
  return background;
}

Context Context::Background(Clock& clock) { return Context(std::make_shared<ContextState>(clock)); }

Clock& Context::clock() const { return state_->clock; }

bool Context::Done() const { return state_->Expired(); }

std::optional<Error> Context::Err() const {
  if (!state_->Expired()) return std::nullopt;
  MutexLock lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<SteadyTime> Context::Deadline() const {
  MutexLock lock(state_->mu);
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - state_->clock.Now();
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

bool Context::WaitUntil(SteadyTime t) const {
  {
    MutexLock lock(state_->mu);
    SteadyTime until = t;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    state_->clock.WaitUntil(state_->cv, state_->mu, until,
                            [this]() REQUIRES(state_->mu) { return state_->err.has_value(); });
  }
  return state_->Expired();
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(state_->clock.Now() + d);
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  state_->Expired();
  {
    MutexLock lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return DoneRegistration(state_, id);
    }
  }
  fn();
  return DoneRegistration();
}

namespace {

CancelableContext MakeChild(const Context& parent, std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<ContextState>(parent.clock());
  if (auto pd = parent.Deadline(); pd && (!deadline || *pd < *deadline)) deadline = pd;
  state->deadline = deadline;
  std::weak_ptr<ContextState> weak = state;
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->End(Canceled());
  };
  // The parent's end reaches the child with the parent's reason.
  std::weak_ptr<ContextState> weak_parent = ContextFactory::State(parent);
  state->parent_registration = parent.OnDone([weak, weak_parent] {
    auto s = weak.lock();
    auto p = weak_parent.lock();
    if (!s || !p) return;
    std::optional<Error> reason;
    {
      MutexLock lock(p->mu);
      reason = p->err;
    }
    s->End(reason ? *reason : Canceled());
  });
  if (deadline && !state->Expired()) {
    MutexLock lock(state->mu);
    if (!state->err) {
      state->timer = state->clock.Schedule(*deadline, [weak] {
        if (auto s = weak.lock()) s->End(DeadlineExceeded());
      });
    }
  }
  return {ContextFactory::Make(std::move(state)), std::move(cancel)};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline) {
  return MakeChild(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return MakeChild(parent, parent.clock().Now() + timeout);
}

}  // namespace core
