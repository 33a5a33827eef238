// The runner tokens of the polls: each poll gets one of its own, signed for
// it, but ahead of it, while the poll before is held. The poll that follows
// a job's hand-out then goes out at once, instead of first signing (an
// RSA-4096 signature, milliseconds of processor time) on the polling thread
// while the job's new thread waits behind it for the processor.
//
// The signing ahead runs on a task of its own under the idle scheduling
// policy: it uses only processor time that nothing else wants, and a job's
// thread that becomes ready on its processor takes the processor from it at
// once. A token signed ahead is sent only while the wall clock that stamped
// it says it is valid for at least the margin still (a clock set back makes
// it not yet valid, one set forward can make it expire); one that comes
// within the margin while it waits is signed again. When none is ready (the
// task has not had the processor yet), the poll signs its own at once, as
// it did before, and the one on its way serves the poll after. Each poll
// costs one signature, as when it signed its own: the polling loop takes
// one token per poll, and a token is signed ahead only after one was taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/sync.h"
#include "runner/auth/runner_token.h"

namespace runner::broker {

class PollTokens {
 public:
  // Signs a runner token issued at `now`.
  using Signer = std::function<core::Result<std::string>(core::WallTime now)>;

  // Tokens that `sign` makes valid for `lifetime`, sent while valid for
  // `margin` more. `clock` times them and must outlive the object, as must
  // what `sign` uses; `sign` is called on the caller's thread and on the
  // object's task. `on_ahead`, when given, runs on the task each time a
  // token is ready ahead (for tests, which wait for it).
  PollTokens(core::Clock& clock, Signer sign, std::chrono::nanoseconds lifetime,
             std::chrono::nanoseconds margin, std::function<void()> on_ahead = {});
  // Ends the signing task (after the signature it is making, if any).
  ~PollTokens();
  PollTokens(const PollTokens&) = delete;
  PollTokens& operator=(const PollTokens&) = delete;

  // The token for the poll about to go out, or the signing's error; then
  // the next one is signed ahead. One caller at a time (the polling loop).
  core::Result<std::string> Take();

 private:
  struct Token {
    std::string text;
    auth::TokenTimes times;
  };

  // Valid now for the margin still.
  bool Usable(const Token& token);
  core::Result<Token> Sign();
  // Starts the signing task unless it runs; without it, Take signs.
  void EnsureSigner();
  void SignAhead() EXCLUDES(mu_);

  core::Clock& clock_;
  const Signer sign_;
  const std::chrono::nanoseconds lifetime_;
  const std::chrono::nanoseconds margin_;
  const std::function<void()> on_ahead_;

  core::Mutex mu_;
  core::CondVar changed_;
  std::optional<Token> ahead_ GUARDED_BY(mu_);
  bool wanted_ GUARDED_BY(mu_) = false;   // a token is to be signed ahead
  bool signing_ GUARDED_BY(mu_) = false;  // the task is signing one
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t changes_ GUARDED_BY(mu_) = 0;
  core::Task signer_;
};

}  // namespace runner::broker
