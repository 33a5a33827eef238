// `run` in-process, where the test decides whether standard output is a
// terminal; the configuration skips polling, so nothing is contacted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "core/clock.h"
#include "core/sync.h"
#include "runner/cmd/commands.h"
#include "testsupport/log_capture.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::cmd {
namespace {

// A registered runner whose `run` returns once it has started, without
// polling.
void WriteRunnerThatSkipsPolling(const testsupport::TempDir& dir, const testsupport::TestKey& key) {
  dir.Write("varn-runner.key", key.PrivatePkcs1Pem());
  dir.Write("config.yaml",
            "server: http://127.0.0.1:9\nrunner_id: r-1\norganization_id: o-1\n"
            "skippolling: true\nexecution_modes:\n    - native\n");
}

TEST(RunCommand, CtrlCHintOnlyOnATerminal) {
  const testsupport::TestKey key = testsupport::TestKey::Rsa();
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    testsupport::LogCapture logs;  // puts the logger back afterwards
    testsupport::TempDir dir;
    WriteRunnerThatSkipsPolling(dir, key);
    std::ostringstream out, err;
    Environment env{-1, &out, &err, [terminal] { return terminal; }};
    EXPECT_EQ(BuildTree("tollmarsh-runner").Run({"run", "--working-dir", dir.str()}, env), 0)
        << err.str();
    EXPECT_EQ(out.str(), terminal ? "\nPress Ctrl+C to stop the runner.\n" : "");
    EXPECT_EQ(err.str(), "");
    // The command routed the logger to its log file.
    EXPECT_THAT(dir.Read("varn-runner-log/varn-runner.log"),
                testing::HasSubstr("Polling loop is skipped (for testing purposes)"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".runner.lock"));
  }
}

// At the system's thread limit `run` stops at start-up with the reason,
// before it polls, and leaves the directory unlocked.
TEST(RunCommand, FailsAtStartUpWhenItsBackgroundWorkCannotStart) {
  ASSERT_TRUE(core::StartRealClock());  // before the threads run out
  const testsupport::TestKey key = testsupport::TestKey::Rsa();
  struct Case {
    std::string name;
    int starts_left;  // thread starts that still succeed
    std::string error;
  } cases[] = {
      {"signal watcher", 0,
       "failed to watch signals: failed to start thread: Resource temporarily unavailable"},
      {"update checks", 1,
       "failed to schedule update checks: failed to start thread: Resource temporarily "
       "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    testsupport::TempDir dir;
    WriteRunnerThatSkipsPolling(dir, key);
    std::ostringstream out, err;
    Environment env{-1, &out, &err, [] { return false; }};
    int code = 0;
    {
      core::FailThreadStartsForTest no_threads("Resource temporarily unavailable", c.starts_left);
      code = BuildTree("tollmarsh-runner").Run({"run", "--working-dir", dir.str()}, env);
    }
    EXPECT_NE(code, 0);
    EXPECT_EQ(err.str(), "Error: " + c.error + "\n");
    EXPECT_THAT(dir.Read("varn-runner-log/varn-runner.log"),
                testing::Not(testing::HasSubstr("Polling loop is skipped")));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".runner.lock"));
  }
}

}  // namespace
}  // namespace runner::cmd
