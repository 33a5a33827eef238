// Cancellation contexts.
//
// Every network, engine and process call takes a Context. A context ends when
// its cancel function runs, when its deadline passes, or when its parent ends;
// after that Err() tells which (Canceled or DeadlineExceeded, compared by
// identity) and every wait on it returns. Background() never ends.
//
// Every context runs on the clock of its root: Background() on the real
// clock, Background(clock) on the clock given (a test's fake one), and a
// child on its parent's. Deadlines, Remaining and the waits below all read
// that clock, so a fake clock drives a context's time-outs too.
//
// Contexts are cheap handles; copies share one state. Waits are interruptible:
// code that pauses (back-off, polling) waits on its context instead of
// sleeping, so shutdown is prompt.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/error.h"

namespace core {

// "context canceled"
const Error& Canceled();
// "context deadline exceeded"
const Error& DeadlineExceeded();

namespace detail {
struct ContextState;
}

// Keeps a callback registered on a context; destroying it unregisters the
// callback and waits for it if it is running on another thread. A callback
// must not destroy its own registration.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

 private:
  friend class Context;
  DoneRegistration(std::weak_ptr<detail::ContextState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void Reset();
  std::weak_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context on the real clock that never ends.
  static Context Background();
  // A context on `clock` that never ends; `clock` must outlive it and every
  // context derived from it.
  static Context Background(Clock& clock);

  Clock& clock() const;

  bool Done() const;
  // Canceled or DeadlineExceeded once the context has ended.
  std::optional<Error> Err() const;
  // Err() as a status, for early returns: `if (auto s = ctx.Check(); !s) return s;`.
  Status Check() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (nullopt: none); never negative.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Waits until the context ends or `d` passes; true when the context ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;
  // Waits until the context ends (forever for Background).
  void Wait() const;

  // Runs `fn` once when the context ends: at once, on this thread, when it
  // already has. Keep the registration for as long as `fn` may run. A
  // context whose deadline has passed unseen ends when it is asked (Done,
  // Err, Check), running `fn` on the asking thread: never ask it while
  // holding a lock that `fn` takes.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

using CancelFunc = std::function<void()>;

// A child context with its cancel, which also runs when the pair goes: a
// child made for one call ends with the scope that made it, as do the copies
// of its context handed out meanwhile. One moved from cancels nothing.
struct CancelableContext {
  CancelableContext(Context c, CancelFunc f) : ctx(std::move(c)), cancel(std::move(f)) {}
  CancelableContext(CancelableContext&& other) noexcept
      : ctx(std::move(other.ctx)), cancel(std::exchange(other.cancel, nullptr)) {}
  CancelableContext& operator=(CancelableContext&& other) noexcept {
    if (this != &other) {
      if (cancel) cancel();
      ctx = std::move(other.ctx);
      cancel = std::exchange(other.cancel, nullptr);
    }
    return *this;
  }
  CancelableContext(const CancelableContext&) = delete;
  CancelableContext& operator=(const CancelableContext&) = delete;
  ~CancelableContext() {
    if (cancel) cancel();
  }

  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
CancelableContext WithDeadline(const Context& parent, SteadyTime deadline);
CancelableContext WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace core
