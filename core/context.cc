#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  uint64_t timer_id = 0;
  // Held while callbacks run, so that unregistering waits for a running
  // callback. Recursive: a callback may drop the last handle of a child
  // context, whose registration on this context is then released on the
  // same thread.
  std::recursive_mutex cb_mu;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  DoneRegistration parent_registration;

  ~ContextState();
  void End(const Error& e);
  // Ends the context when its deadline has passed; true when it has ended.
  bool Expired() {
    std::unique_lock lock(mu);
    if (err) return true;
    if (!deadline || std::chrono::steady_clock::now() < *deadline) return false;
    lock.unlock();
    End(DeadlineExceeded());
    return true;
  }
};

// One thread for every context deadline of the process, started on first use
// and never stopped (it holds only weak references).
class Timers {
 public:
  static Timers& Get() {
    static Timers* timers = new Timers();  // never destroyed: the thread outlives exit
    return *timers;
  }

  uint64_t Add(SteadyTime when, std::weak_ptr<ContextState> state) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    queue_.insert({when, id});
    states_.emplace(id, Entry{when, std::move(state)});
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) return;
    queue_.erase({it->second.when, id});
    states_.erase(it);
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<ContextState> state;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto [when, id] = *queue_.begin();
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      queue_.erase(queue_.begin());
      auto node = states_.extract(id);
      lock.unlock();
      if (auto state = node.mapped().state.lock()) state->End(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<SteadyTime, uint64_t>> queue_;
  std::map<uint64_t, Entry> states_;
  uint64_t next_id_ = 1;
  bool started_ = false;
};

ContextState::~ContextState() {
  if (timer_id != 0) Timers::Get().Remove(timer_id);
}

void ContextState::End(const Error& e) {
  std::lock_guard cb_lock(cb_mu);
  std::map<uint64_t, std::function<void()>> to_run;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = e;
    to_run.swap(callbacks);
    cv.notify_all();
  }
  if (timer_id != 0) Timers::Get().Remove(timer_id);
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
    std::lock_guard lock(state->mu);
    if (state->callbacks.erase(id) > 0) return;
  }
  // Not registered any more: it has run or is running; wait for the run.
  std::lock_guard wait(state->cb_mu);
}

struct ContextFactory {
  static Context Make(std::shared_ptr<ContextState> s) { return Context(std::move(s)); }
  static const std::shared_ptr<ContextState>& State(const Context& c) { return c.state_; }
};

Context Context::Background() {
  static const Context background(std::make_shared<ContextState>());
  return background;
}

bool Context::Done() const { return state_->Expired(); }

std::optional<Error> Context::Err() const {
  if (!state_->Expired()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Status Context::Check() const {
  if (auto e = Err()) return Fail(*e);
  return Ok();
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - std::chrono::steady_clock::now();
  return std::max(std::chrono::nanoseconds(0),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->err) return true;
    SteadyTime until = t;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    if (std::chrono::steady_clock::now() >= until) break;
    state_->cv.wait_until(lock, until);
  }
  lock.unlock();
  return state_->Expired();
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

void Context::Wait() const {
  while (!WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(24))) {
  }
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  state_->Expired();
  {
    std::lock_guard lock(state_->mu);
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
  auto state = std::make_shared<ContextState>();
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
      std::lock_guard lock(p->mu);
      reason = p->err;
    }
    s->End(reason ? *reason : Canceled());
  });
  if (deadline && !state->Expired()) {
    std::lock_guard lock(state->mu);
    if (!state->err) state->timer_id = detail::Timers::Get().Add(*deadline, weak);
  }
  return {ContextFactory::Make(std::move(state)), std::move(cancel)};
}

}  // namespace

CancelableContext WithCancel(const Context& parent) { return MakeChild(parent, std::nullopt); }

CancelableContext WithDeadline(const Context& parent, SteadyTime deadline) {
  return MakeChild(parent, deadline);
}

CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return MakeChild(parent, std::chrono::steady_clock::now() + timeout);
}

}  // namespace core
