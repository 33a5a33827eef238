#include "runner/broker/poll_tokens.h"

#include <pthread.h>
#include <sched.h>

#include <utility>

#include "core/mutex.h"
#include "core/osfile.h"
#include "runner/logging/logger.h"

namespace runner::broker {
namespace {

// How long the signing task sleeps when nothing is due (it looks again).
constexpr std::chrono::hours kIdleWake{1};

}  // namespace

PollTokens::PollTokens(core::Clock& clock, Signer sign, std::chrono::nanoseconds lifetime,
                       std::chrono::nanoseconds margin, std::function<void()> on_ahead)
    : clock_(clock),
      sign_(std::move(sign)),
      lifetime_(lifetime),
      margin_(margin),
      on_ahead_(std::move(on_ahead)) {}

PollTokens::~PollTokens() {
  {
    core::MutexLock lock(mu_);
    stopping_ = true;
    ++changes_;
  }
  changed_.NotifyAll();
  signer_.Join();
}

bool PollTokens::Usable(const Token& token) {
  const core::WallTime now = clock_.WallNow();
  return now >= token.times.issued_at && now + margin_ <= token.times.expires_at;
}

core::Result<PollTokens::Token> PollTokens::Sign() {
  const core::WallTime now = clock_.WallNow();
  core::Result<std::string> text = sign_(now);
  if (!text) return core::Fail(text.error());
  return Token{std::move(*text), auth::RunnerTokenTimes(now, lifetime_)};
}

void PollTokens::EnsureSigner() {
  if (signer_.Joinable()) return;
  auto started = core::Task::Start([this] { SignAhead(); });
  if (!started) {
    // Each poll signs its own token, as it did before; the next poll tries
    // again.
    logging::Debug("Poll token signed on the polling thread",
                   {{"error", started.error().Message()}});
    return;
  }
  signer_ = std::move(*started);
}

core::Result<std::string> PollTokens::Take() {
  EnsureSigner();
  core::MutexLock lock(mu_);
  std::optional<Token> token = std::exchange(ahead_, std::nullopt);
  core::Result<std::string> taken;
  if (token && Usable(*token)) {
    taken = std::move(token->text);
  } else {
    // Not waited for when it is on its way: the task may not get the
    // processor for a while.
    lock.Unlock();
    core::Result<Token> signed_here = Sign();
    lock.Lock();
    if (signed_here) {
      taken = std::move(signed_here->text);
    } else {
      taken = core::Fail(signed_here.error());
    }
  }
  // The one on its way, if any, is the next poll's.
  if (!signing_) {
    wanted_ = true;
    ++changes_;
    lock.Unlock();
    changed_.NotifyAll();
  }
  return taken;
}

void PollTokens::SignAhead() {
  // Only the processor time nothing else wants: whatever becomes ready
  // beside it (a job's thread first of all) runs before it.
  sched_param idle{};
  if (int err = pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle); err != 0) {
    logging::Debug("Poll tokens signed ahead at the normal priority",
                   {{"error", core::ErrnoText(err)}});
  }
  core::MutexLock lock(mu_);
  while (!stopping_) {
    const core::SteadyTime now = clock_.Now();
    std::optional<core::SteadyTime> due;
    if (wanted_) {
      due = now;
    } else if (ahead_) {
      // Again as it comes within the margin.
      due = now + std::chrono::duration_cast<std::chrono::nanoseconds>(ahead_->times.expires_at -
                                                                       margin_ - clock_.WallNow());
    }
    if (due && now >= *due) {
      signing_ = true;
      wanted_ = false;
      lock.Unlock();
      core::Result<Token> token = Sign();
      lock.Lock();
      signing_ = false;
      // A failed signing leaves none ahead: the next poll signs its own
      // and reports the error.
      ahead_.reset();
      if (!token) continue;
      ahead_ = std::move(*token);
      if (on_ahead_) {
        lock.Unlock();
        on_ahead_();
        lock.Lock();
      }
      continue;
    }
    const uint64_t seen = changes_;
    clock_.WaitUntil(changed_, mu_, due.value_or(now + kIdleWake),
                     [&]() REQUIRES(mu_) { return stopping_ || changes_ != seen; });
  }
}

}  // namespace runner::broker
