#include "runner/cmd/signal_watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"

namespace runner::cmd {
namespace {

TEST(SignalWatcher, FirstSignalIsLoggedAndHandedOnLaterOnesAreSwallowed) {
  struct Case {
    int signal;
    std::string name;
  } cases[] = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}, {SIGHUP, "hangup"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At its default, as in a runner started from a terminal: a test binary
    // started under nohup inherits SIGHUP ignored, which the watcher leaves.
    struct sigaction by_default {
    }, before{};
    by_default.sa_handler = SIG_DFL;
    ASSERT_EQ(sigaction(c.signal, &by_default, &before), 0);
    testsupport::LogCapture logs;
    auto life = core::WithCancel(core::Context::Background());
    auto watcher = SignalWatcher::Start(life.ctx, life.cancel);
    ASSERT_TRUE(watcher) << watcher.error().Message();
    ASSERT_EQ(kill(getpid(), c.signal), 0);
    // The process lives on; the watcher cancels the context.
    ASSERT_TRUE(life.ctx.WaitFor(std::chrono::seconds(30)));
    for (int later : {SIGINT, SIGTERM, SIGHUP}) ASSERT_EQ(kill(getpid(), later), 0);
    (*watcher)->Stop();
    sigaction(c.signal, &before, nullptr);
    EXPECT_EQ(logs.Count("msg=\"Received signal: " + c.name + "\""), 1) << logs.Text();
    EXPECT_EQ(logs.Count("Received signal"), 1) << logs.Text();
  }
}

// A stopping runner gives up waiting at a second signal: with a second
// callback the watcher hands on every later signal until it is stopped,
// though the first one ended its context.
TEST(SignalWatcher, LaterSignalsGoToTheSecondCallbackUntilStopped) {
  testsupport::LogCapture logs;
  auto life = core::WithCancel(core::Context::Background());
  std::atomic<int> repeats{0};
  auto watcher = SignalWatcher::Start(life.ctx, life.cancel, [&] { ++repeats; });
  ASSERT_TRUE(watcher) << watcher.error().Message();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(life.ctx.WaitFor(std::chrono::seconds(30)));
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return repeats.load() == 1; }));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return repeats.load() == 2; }));
  (*watcher)->Stop();
  EXPECT_EQ(logs.Count("msg=\"Received signal: terminated\""), 2) << logs.Text();
  EXPECT_EQ(logs.Count("msg=\"Received signal: interrupt\""), 1) << logs.Text();
}

TEST(SignalWatcher, EndsSilentlyWithItsContextAndCanBeStartedAgain) {
  testsupport::LogCapture logs;
  int calls = 0;
  {
    auto life = core::WithCancel(core::Context::Background());
    auto watcher = SignalWatcher::Start(life.ctx, [&] { ++calls; });
    ASSERT_TRUE(watcher);
    // Only one watcher per process.
    EXPECT_FALSE(SignalWatcher::Start(life.ctx, [] {}));
    life.cancel();
  }
  auto life = core::WithCancel(core::Context::Background());
  auto again = SignalWatcher::Start(life.ctx, life.cancel);
  ASSERT_TRUE(again);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(life.ctx.WaitFor(std::chrono::seconds(30)));
  (*again)->Stop();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(logs.Count("msg=\"Received signal: interrupt\""), 1) << logs.Text();
}

TEST(SignalWatcher, RefusedSecondStartLeavesTheFirstWatching) {
  testsupport::LogCapture logs;
  // Ignored rather than fatal while no watcher has it, so that a watcher that
  // lost the signal fails this test instead of ending the test binary.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &before), 0);
  auto life = core::WithCancel(core::Context::Background());
  auto first = SignalWatcher::Start(life.ctx, life.cancel);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = SignalWatcher::Start(life.ctx, [] {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "failed to watch signals: another watcher is active");
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(life.ctx.WaitFor(std::chrono::seconds(30)));
  (*first)->Stop();
  sigaction(SIGTERM, &before, nullptr);
  EXPECT_EQ(logs.Count("msg=\"Received signal: terminated\""), 1) << logs.Text();
}

// A process started with SIGHUP ignored (nohup) keeps it ignored: the
// SIGHUP of a closing terminal does not stop it, SIGTERM still does.
TEST(SignalWatcher, HangupIgnoredAtStartStaysIgnored) {
  testsupport::LogCapture logs;
  struct sigaction ignore {
  }, before{}, after{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  auto life = core::WithCancel(core::Context::Background());
  auto watcher = SignalWatcher::Start(life.ctx, life.cancel);
  ASSERT_TRUE(watcher) << watcher.error().Message();
  // Delivered in this order before each kill returns: had the hangup been
  // taken, it would be the signal logged.
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(life.ctx.WaitFor(std::chrono::seconds(30)));
  (*watcher)->Stop();
  ASSERT_EQ(sigaction(SIGHUP, &before, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  EXPECT_EQ(logs.Count("msg=\"Received signal: terminated\""), 1) << logs.Text();
  EXPECT_EQ(logs.Count("Received signal"), 1) << logs.Text();
}

TEST(SignalWatcher, Names) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
}  // namespace runner::cmd
