#include "runner/broker/poll_tokens.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runner/broker/client.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"

namespace runner::broker {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A signer whose tokens are the wall time they were issued at, in
// nanoseconds since the epoch. It counts the signings it finished and
// keeps each one's scheduling policy.
class CountingSigner {
 public:
  PollTokens::Signer Sign() {
    return [this](core::WallTime now) -> core::Result<std::string> {
      std::unique_lock lock(mu_);
      policies_.push_back(sched_getscheduler(0));
      const std::thread::id self = std::this_thread::get_id();
      if (self != test_thread_ && task_thread_ == std::thread::id()) task_thread_ = self;
      if (self == task_thread_ && hold_task_) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_task_; });
        held_ = false;
      }
      ++signed_;
      if (failing_) return core::Fail("failed to sign JWT: no key");
      return std::to_string(
          std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count());
    };
  }
  int Signed() const {
    std::lock_guard lock(mu_);
    return signed_;
  }
  std::vector<int> Policies() const {
    std::lock_guard lock(mu_);
    return policies_;
  }
  void SetFailing(bool failing) {
    std::lock_guard lock(mu_);
    failing_ = failing;
  }
  // While set, a signing on the object's task (the first thread but the
  // test's to sign) waits in the signer, as on a processor it does not get.
  void HoldTheTask(bool hold) {
    std::lock_guard lock(mu_);
    hold_task_ = hold;
    changed_.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return testsupport::WaitFor(changed_, lock, testsupport::kEventuallyTimeout,
                                [&] { return held_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::thread::id task_thread_;
  int signed_ = 0;
  std::vector<int> policies_;
  bool failing_ = false;
  bool hold_task_ = false;
  bool held_ = false;
};

core::WallTime IssuedAt(const std::string& token) {
  return core::WallTime(
      std::chrono::duration_cast<core::WallTime::duration>(nanoseconds(std::stoll(token))));
}

// The wall time starts 999 ms into a second: the token's times are cut to
// whole seconds, so its lifetime from its signing is the shortest it gets.
core::WallTime LateInASecond() {
  return std::chrono::sys_days{std::chrono::March / 7 / 2024} + std::chrono::hours(14) +
         milliseconds(999);
}

class PollTokensTest : public testing::Test {
 protected:
  // Until `n` tokens have been ready ahead (the task runs on its own
  // thread, in real time).
  bool WaitAhead(int n) {
    std::unique_lock lock(mu_);
    return testsupport::WaitFor(ahead_changed_, lock, testsupport::kEventuallyTimeout,
                                [&] { return ahead_ >= n; });
  }

  testsupport::FakeClock clock_{LateInASecond()};
  CountingSigner signer_;
  std::mutex mu_;
  std::condition_variable ahead_changed_;
  int ahead_ = 0;
  PollTokens tokens_{clock_, signer_.Sign(), kRunnerTokenLifetime, kPollTokenMargin, [this] {
                       std::lock_guard lock(mu_);
                       ++ahead_;
                       ahead_changed_.notify_all();
                     }};
};

// However long a poll is held up to its time-out, the token signed ahead
// as it went out is valid for the margin still when the next one goes out,
// and idle polls cost one signature each, as when each poll signed its own.
TEST_F(PollTokensTest, TokensSignedAheadAreValidWhenSentAndCostOneSignatureAPoll) {
  ASSERT_TRUE(tokens_.Take());  // the first poll: nothing was signed ahead
  // The first from 999 ms into a second, where the lifetime is the
  // shortest: answered at the poll's time-out, its token still has the
  // margin and a thousandth.
  const nanoseconds holds[] = {kPollTimeout, seconds(0),  milliseconds(1),
                               seconds(30),  seconds(50), seconds(12)};
  int polls = 1;
  for (nanoseconds hold : holds) {
    SCOPED_TRACE(hold.count());
    ASSERT_TRUE(WaitAhead(polls)) << "the next token is signed ahead";
    const core::WallTime signed_ahead_at = clock_.WallNow();
    clock_.Advance(hold);
    auto token = tokens_.Take();
    ++polls;
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(IssuedAt(*token), signed_ahead_at) << "the one signed ahead";
    const auth::TokenTimes times = auth::RunnerTokenTimes(IssuedAt(*token), kRunnerTokenLifetime);
    const core::WallTime sent = clock_.WallNow();
    EXPECT_LE(times.issued_at, sent);
    EXPECT_GE(times.expires_at - sent, kPollTokenMargin);
  }
  ASSERT_TRUE(WaitAhead(polls));
  EXPECT_EQ(signer_.Signed(), polls + 1) << "one signature per poll, and the one ahead";
}

// A token that waits into the margin (a long back-off, a cancelled job's
// clean-up) is signed again by the task, before a poll needs it.
TEST_F(PollTokensTest, ATokenWaitingIntoItsMarginIsSignedAgain) {
  ASSERT_TRUE(tokens_.Take());
  ASSERT_TRUE(WaitAhead(1));
  // To where it comes within the margin: its lifetime from 999 ms into a
  // second is 59.001 s.
  clock_.Advance(milliseconds(55'001));
  ASSERT_TRUE(WaitAhead(2)) << "signed again without a poll asking";
  const core::WallTime signed_again_at = clock_.WallNow();
  clock_.Advance(seconds(50));
  auto token = tokens_.Take();
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(IssuedAt(*token), signed_again_at);
  ASSERT_TRUE(WaitAhead(3));
  EXPECT_EQ(signer_.Signed(), 4) << "the first, ahead, again, and the next ahead";
}

// The signing ahead takes only processor time that nothing else wants (a
// job's thread that becomes ready takes the processor from it); the poll's
// own signing keeps the polling thread's priority.
TEST_F(PollTokensTest, TokensAreSignedAheadUnderTheIdlePolicy) {
  ASSERT_TRUE(tokens_.Take());
  ASSERT_TRUE(WaitAhead(1));
  EXPECT_EQ(signer_.Policies(), (std::vector<int>{SCHED_OTHER, SCHED_IDLE}));
}

// A task that has not had the processor yet is not waited for: the poll
// signs its own at once, and the token on its way serves the poll after,
// so that still costs one signature a poll.
TEST_F(PollTokensTest, APollDoesNotWaitForTheTokenOnItsWay) {
  signer_.HoldTheTask(true);
  ASSERT_TRUE(tokens_.Take());
  ASSERT_TRUE(signer_.WaitHeld());  // signing ahead, and held there
  const core::WallTime held_at = clock_.WallNow();
  auto second = std::async(std::launch::async, [&] { return tokens_.Take(); });
  ASSERT_EQ(second.wait_for(testsupport::kEventuallyTimeout), std::future_status::ready)
      << "the poll waited for the token on its way";
  ASSERT_TRUE(second.get());
  EXPECT_EQ(signer_.Signed(), 2) << "the first and the second poll's own";
  signer_.HoldTheTask(false);
  ASSERT_TRUE(WaitAhead(1));
  clock_.Advance(seconds(20));
  auto third = tokens_.Take();
  ASSERT_TRUE(third);
  EXPECT_EQ(IssuedAt(*third), held_at) << "the one that was on its way";
  ASSERT_TRUE(WaitAhead(2));
  EXPECT_EQ(signer_.Signed(), 4) << "one signature per poll, and the one ahead";
}

// A failed signing fails the poll it was for, with the signer's error; one
// that failed ahead is tried again for the poll itself.
TEST_F(PollTokensTest, ASigningThatFailsFailsThePollAndIsTriedAgain) {
  signer_.SetFailing(true);
  auto failed = tokens_.Take();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "failed to sign JWT: no key");
  ASSERT_TRUE(testsupport::Eventually([&] { return signer_.Signed() == 2; }))
      << "ahead, and failed too";
  signer_.SetFailing(false);
  auto token = tokens_.Take();
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(IssuedAt(*token), clock_.WallNow());
}

}  // namespace
}  // namespace runner::broker
