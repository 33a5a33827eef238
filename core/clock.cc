#include "core/clock.h"

#include <map>
#include <set>

#include "core/context.h"
#include "core/mutex.h"
#include "core/sync.h"

namespace core {

struct Timer::State {
  mutable Mutex mu;
  // Signalled when a timer is added that is due before the serving thread
  // would wake (it has to wake sooner) and when a run ends (a Cancel may
  // wait for it).
  CondVar changed;
  std::set<std::pair<SteadyTime, uint64_t>> queue GUARDED_BY(mu);
  std::map<uint64_t, std::pair<SteadyTime, std::function<void()>>> entries GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 1;
  // When the serving thread, waiting, wakes by itself (max: only when told);
  // min while it does not wait, as it looks at the queue before it does.
  // A timer due no sooner needs no wake-up: a request's time-out, added
  // after the one before it was cancelled, is due after the time the thread
  // still waits for, and waking it for every call would cost a context
  // switch each time.
  SteadyTime serving_wakes GUARDED_BY(mu) = SteadyTime::min();
  uint64_t running GUARDED_BY(mu) = 0;
  std::thread::id running_on GUARDED_BY(mu);
};

Timer& Timer::operator=(Timer&& o) noexcept {
  if (this != &o) {
    Cancel();
    queue_ = std::move(o.queue_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Timer::Cancel() {
  const uint64_t id = std::exchange(id_, 0);
  std::shared_ptr<State> s = queue_.lock();
  queue_.reset();
  if (id == 0 || !s) return;
  std::function<void()> dropped;  // destroyed outside the lock
  MutexLock lock(s->mu);
  if (auto it = s->entries.find(id); it != s->entries.end()) {
    s->queue.erase({it->second.first, id});
    dropped = std::move(it->second.second);
    s->entries.erase(it);
    lock.Unlock();
    return;
  }
  if (s->running_on != std::this_thread::get_id()) {
    s->changed.Wait(s->mu, [&]() REQUIRES(s->mu) { return s->running != id; });
  }
}

TimerQueue::TimerQueue() : state_(std::make_shared<Timer::State>()) {}

Timer TimerQueue::Add(SteadyTime when, std::function<void()> fire) {
  MutexLock lock(state_->mu);
  const uint64_t id = state_->next_id++;
  state_->queue.insert({when, id});
  state_->entries.emplace(id, std::make_pair(when, std::move(fire)));
  if (when < state_->serving_wakes) state_->changed.NotifyAll();
  return Timer(state_, id);
}

std::optional<SteadyTime> TimerQueue::Next() const {
  MutexLock lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  return state_->queue.begin()->first;
}

void TimerQueue::RunDue(SteadyTime now) {
  Timer::State& s = *state_;
  MutexLock lock(s.mu);
  while (!s.queue.empty() && s.queue.begin()->first <= now) {
    const uint64_t id = s.queue.begin()->second;
    s.queue.erase(s.queue.begin());
    auto node = s.entries.extract(id);
    std::function<void()> fire = std::move(node.mapped().second);
    s.running = id;
    s.running_on = std::this_thread::get_id();
    lock.Unlock();
    fire();
    fire = nullptr;
    lock.Lock();
    s.running = 0;
    s.running_on = std::thread::id();
    s.changed.NotifyAll();
  }
}

void TimerQueue::ServeForever() {
  Timer::State& s = *state_;
  for (;;) {
    {
      MutexLock lock(s.mu);
      if (s.queue.empty()) {
        s.serving_wakes = SteadyTime::max();
        s.changed.Wait(s.mu);
        s.serving_wakes = SteadyTime::min();
        continue;
      }
      const SteadyTime next = s.queue.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        s.serving_wakes = next;
        s.changed.WithNative(s.mu,
                             [&](std::condition_variable& cv, std::unique_lock<std::mutex>& l) {
                               (void)cv.wait_until(l, next);
                             });
        s.serving_wakes = SteadyTime::min();
        continue;
      }
    }
    RunDue(std::chrono::steady_clock::now());
  }
}

Status Clock::SleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  if (Status same = CheckSleepContext(ctx); !same) return same;
  return DoSleepFor(ctx, d);
}

Status Clock::SleepUntil(const Context& ctx, SteadyTime until) {
  if (Status same = CheckSleepContext(ctx); !same) return same;
  return WaitForEnd(ctx, until);
}

Status Clock::DoSleepFor(const Context& ctx, std::chrono::nanoseconds d) {
  return WaitForEnd(ctx, Now() + d);
}

Status Clock::CheckSleepContext(const Context& ctx) {
  if (&ctx.clock() == this || !ctx.Deadline()) return Ok();
  return Fail("a sleep's context has its deadline on another clock than the sleep");
}

Status Clock::WaitForEnd(const Context& ctx, SteadyTime until) {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  DoneRegistration wake = ctx.OnDone([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    WaitUntil(cv, lock, until, [&] { return ended; });
  }
  wake = DoneRegistration();
  if (std::optional<Error> err = ctx.Err()) return Fail(*err);
  return Ok();
}

namespace {

class SystemClock final : public Clock {
 public:
  using Clock::WaitUntil;
  SteadyTime Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, SteadyTime until,
                 const std::function<bool()>& done) override {
    return cv.wait_until(lock, until, done);
  }

  Timer Schedule(SteadyTime when, std::function<void()> fire) override {
    Timer timer = timers_.Add(when, std::move(fire));
    (void)Start();  // without the thread, deadlines are still seen by every check
    return timer;
  }

  Status Start() {
    MutexLock lock(start_mu_);
    if (started_) return Ok();
    Result<std::thread> thread = StartThread([this] { timers_.ServeForever(); });
    if (!thread) return Fail(thread.error());
    thread->detach();  // the clock is never destroyed and its thread never ends
    started_ = true;
    return Ok();
  }

 private:
  TimerQueue timers_;
  Mutex start_mu_;
  bool started_ GUARDED_BY(start_mu_) = false;
};

SystemClock& TheSystemClock() {
  static auto* clock = new SystemClock();  // never destroyed: its thread outlives exit
  return *clock;
}

}  // namespace

Clock& RealClock() { return TheSystemClock(); }

Status StartRealClock() { return TheSystemClock().Start(); }

}  // namespace core
