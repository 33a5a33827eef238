// `run` in-process, where the test decides whether standard output is a
// terminal; the configuration skips polling, so nothing is contacted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "runner/cmd/commands.h"
#include "testsupport/log_capture.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::cmd {
namespace {

TEST(RunCommand, CtrlCHintOnlyOnATerminal) {
  const testsupport::TestKey key = testsupport::TestKey::Rsa();
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    testsupport::LogCapture logs;  // puts the logger back afterwards
    testsupport::TempDir dir;
    dir.Write("varn-runner.key", key.PrivatePkcs1Pem());
    dir.Write("config.yaml",
              "server: http://127.0.0.1:9\nrunner_id: r-1\norganization_id: o-1\n"
              "skippolling: true\nexecution_modes:\n    - native\n");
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

}  // namespace
}  // namespace runner::cmd
