// The idle callback of `run` with a real updater against the release-server
// double: a pending release is applied, and a lock that cannot be taken
// again after a failed restart stops the runner with that error.
#include "runner/cmd/idle_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sync.h"
#include "runner/lockfile/lockfile.h"
#include "testsupport/fake_clock.h"
#include "testsupport/release_server.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::cmd {
namespace {

using testing::HasSubstr;

constexpr char kBinary[] = "tollmarsh-runner";

class IdleUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_.Write("bin/" + std::string(kBinary), "old").string();
    std::filesystem::permissions(exe_, std::filesystem::perms(0755));
    ASSERT_TRUE(lock_.Acquire("lock"));
    // release_lock is the same HeldLock the callback gets: the updater lets go of it and the
    // callback takes it again.
    update::Settings s{.current_version = "v1.0.0",
                       .current_branch = "stable",
                       .forced_branch = "",
                       .binary_name = kBinary,
                       .base_url = releases_.Url() + std::string(update::kReleasesPath),
                       .public_key_pem = Key().PublicPem(),
                       .transport = nullptr,
                       .release_lock = &lock_,
                       .just_applied = std::nullopt};
    updater_ = std::make_unique<update::Updater>(clock_, std::move(s));
    updater_->SetResolveExeForTest([this]() -> core::Result<std::string> { return exe_; });
  }

  // Made once for the whole process; the public key in the settings and the release's signature
  // have to come from the same pair.
  static const testsupport::TestKey& Key() {
    static const testsupport::TestKey key = testsupport::TestKey::Rsa();
    return key;
  }

  // Lets the periodic checker find v1.1.0, so that it is pending.
  void MakePending() {
    const std::string base = std::string(update::kReleasesPath) + "/stable/";
    releases_.Put(base + "version.txt", "v1.1.0\n");
    // An executable that reports the announced version.
    releases_.PutSigned(base + "linux/amd64/" + kBinary, "#!/bin/sh\necho 'Version    : v1.1.0'\n",
                        Key());
    // Sleeps now block until FinishSleeps, so the checker's thread moves on only when told. Its
    // first sleep is awaited and ended; reaching the second shows that the check between them is
    // over, so cancelling cannot cut it short.
    clock_.set_hold_sleeps(true);
    auto life = core::WithCancel(core::Context::Background());
    core::Task checks = core::Task::Start([&] { updater_->RunPeriodicChecks(life.ctx); }).value();
    auto waits = [&](size_t n) { return clock_.WaitForSleeps(n); };
    ASSERT_TRUE(waits(1));
    clock_.FinishSleeps();
    ASSERT_TRUE(waits(2));
    // Cancelled before the join, since the loop would otherwise stay in its held sleep; joined
    // before `life` goes, which the task uses by reference.
    life.cancel();
    checks.Join();
    ASSERT_TRUE(updater_->HasPending());
  }

  std::string LockDir() const { return dir_.str(); }

  testsupport::TempDir dir_;
  testsupport::ReleaseServer releases_;
  testsupport::FakeClock clock_;
  HeldLock lock_{dir_.str()};
  // Declared after lock_ so that it is destroyed first: its settings keep a pointer to that lock.
  std::unique_ptr<update::Updater> updater_;
  std::string exe_;
  int stops_ = 0;
};

TEST_F(IdleUpdateTest, NothingPendingDoesNothing) {
  IdleUpdate idle(*updater_, lock_, [this] { ++stops_; });
  EXPECT_TRUE(idle(core::Context::Background()));
  // No request reached the server: the callback acts on what the checker found earlier and does
  // not look for releases itself.
  EXPECT_EQ(releases_.Total(), 0);
  EXPECT_TRUE(lock_.Held());
  EXPECT_EQ(stops_, 0);
}

TEST_F(IdleUpdateTest, FailedRestartTakesTheLockAgainAndGoesOn) {
  MakePending();
  updater_->SetRestartForTest([](const std::string&, const update::AppliedUpdate&) {
    return core::Status(core::Fail("exec: no"));
  });
  IdleUpdate idle(*updater_, lock_, [this] { ++stops_; });
  core::Status s = idle(core::Context::Background());
  ASSERT_FALSE(s);
  // The restart's own error comes back unwrapped, since taking the lock again succeeded; the
  // runner goes on, with no stop and no stop error.
  EXPECT_EQ(s.error().Message(), "exec: no");
  EXPECT_TRUE(lock_.Held());
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / ".runner.lock"));
  EXPECT_EQ(stops_, 0);
  EXPECT_FALSE(idle.StopError());
}

TEST_F(IdleUpdateTest, LockTakenByAnotherRunnerStopsWithTheError) {
  MakePending();
  // While this runner restarts, another one takes the directory.
  std::optional<lockfile::Lock> other;
  // Runs after the updater has let go of the lock, so Acquire can succeed here. `other` lives
  // outside the lambda to keep the directory taken once it returns; a failed Acquire shows at the
  // has_value check.
  updater_->SetRestartForTest([&](const std::string&, const update::AppliedUpdate&) {
    auto taken = lockfile::Acquire(LockDir());
    if (taken) other = std::move(*taken);
    return core::Status(core::Fail("exec: no"));
  });
  IdleUpdate idle(*updater_, lock_, [this] { ++stops_; });
  core::Status s = idle(core::Context::Background());
  ASSERT_TRUE(other.has_value());
  ASSERT_FALSE(s);
  // The exact text shows that the lock failure replaces "exec: no" instead of being joined to it.
  const std::string want =
      "failed to re-acquire runtime lock after failed update (runner will stop): another runner "
      "instance is already running in directory: " +
      dir_.str();
  EXPECT_EQ(s.error().Message(), want);
  EXPECT_EQ(stops_, 1);
  ASSERT_TRUE(idle.StopError());
  EXPECT_EQ(idle.StopError()->Message(), want);
  EXPECT_FALSE(lock_.Held());
}

}  // namespace
}  // namespace runner::cmd
