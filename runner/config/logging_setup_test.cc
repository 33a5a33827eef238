#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/config/config.h"
#include "runner/logging/logger.h"
#include "testsupport/file_mode.h"
#include "testsupport/log_capture.h"
#include "testsupport/stderr_capture.h"
#include "testsupport/temp_dir.h"

namespace runner::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each test changes the process logger; the capture puts its sinks and level
// back afterwards. Tests that read or break standard output capture it first
// and end the capture before checking, so failures still print.
class SetupLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  Config InWorkDir() {
    Config c;
    c.server = "https://s";
    c.working_directory = work_.str();
    return c;
  }

  testsupport::LogCapture restore_logger_{runner::logging::Level::kInfo};
  testsupport::TempDir work_;

 private:
  mode_t old_umask_ = 0;
};

TEST_F(SetupLoggingTest, CompletesSettingsAndWritesEveryLineToStdoutAndTheFile) {
  testsupport::StderrCapture out(STDOUT_FILENO);
  Config c = InWorkDir();
  c.log_settings.level = "debug";
  c.log_settings.max_backups = 7;
  ASSERT_TRUE(c.SetupLogging());
  EXPECT_EQ(c.log_settings, (LogSettings{"varn-runner.log", 100, 7, 28, "debug"}));
  EXPECT_EQ(logging::Process().level(), logging::Level::kDebug);
  EXPECT_EQ(testsupport::FileMode(work_.str() + "/varn-runner-log"), 0750u);

  logging::Info("Runner ID: r-1", {{"job", "42"}});
  std::string stdout_text = out.Text();
  std::string path = work_.str() + "/varn-runner-log/varn-runner.log";
  std::string file = work_.Read("varn-runner-log/varn-runner.log");
  EXPECT_THAT(file, HasSubstr("level=debug msg=\"Log rotation configured: file=" + path +
                              ", maxSize=100MB, maxBackups=7, maxAge=28 days\"\n"));
  EXPECT_THAT(file, HasSubstr("level=info msg=\"Runner ID: r-1\" job=42\n"));
  EXPECT_EQ(stdout_text, file);
}

TEST_F(SetupLoggingTest, LevelDebugAloneIsSavedWithTheFourDefaults) {
  Config c = InWorkDir();
  c.log_settings.level = "debug";
  ASSERT_TRUE(c.Validate());
  ASSERT_TRUE(c.SetupLogging());
  ASSERT_TRUE(c.Save());
  EXPECT_THAT(work_.Read("config.yaml"), HasSubstr("log_settings:\n"
                                                   "    log_file: varn-runner.log\n"
                                                   "    max_size_mb: 100\n"
                                                   "    max_backups: 3\n"
                                                   "    max_age_days: 28\n"
                                                   "    level: debug\n"));
}

TEST_F(SetupLoggingTest, DefaultSettingsAreNotSaved) {
  Config c = InWorkDir();
  ASSERT_TRUE(c.Validate());
  ASSERT_TRUE(c.SetupLogging());
  EXPECT_EQ(c.log_settings, DefaultLogSettings());
  ASSERT_TRUE(c.Save());
  EXPECT_THAT(work_.Read("config.yaml"), Not(HasSubstr("log_settings")));
}

TEST_F(SetupLoggingTest, UnknownLevelWarnsOnTheEarlierOutputAndBecomesInfo) {
  testsupport::LogCapture before_setup(logging::Level::kInfo);
  Config c = InWorkDir();
  c.log_settings.level = "Verbose";
  ASSERT_TRUE(c.SetupLogging());
  EXPECT_EQ(c.log_settings.level, "info");
  EXPECT_EQ(logging::Process().level(), logging::Level::kInfo);
  EXPECT_EQ(
      before_setup.Count("level=warning msg=\"Unknown log level 'Verbose', defaulting to info\""),
      1);
  logging::Info("after");
  EXPECT_THAT(work_.Read("varn-runner-log/varn-runner.log"), Not(HasSubstr("Unknown log level")));
}

TEST(SetupTextLogger, AcceptsWarningAndAnyCase) {
  testsupport::LogCapture restore;
  EXPECT_EQ(SetupTextLogger("warning"), "warning");
  EXPECT_EQ(logging::Process().level(), logging::Level::kWarn);
  EXPECT_EQ(SetupTextLogger("TRACE"), "TRACE");
  EXPECT_EQ(logging::Process().level(), logging::Level::kTrace);
  EXPECT_EQ(restore.Count("Unknown"), 0);
}

TEST_F(SetupLoggingTest, RelativeLogFileLandsUnderTheLogDirectory) {
  Config c = InWorkDir();
  c.log_settings.log_file = "sub/agent.log";
  ASSERT_TRUE(c.SetupLogging());
  logging::Info("hello");
  EXPECT_THAT(work_.Read("varn-runner-log/sub/agent.log"), HasSubstr("msg=hello"));
}

TEST_F(SetupLoggingTest, AbsoluteLogFileIsUsedAsGiven) {
  testsupport::TempDir elsewhere;
  Config c = InWorkDir();
  c.log_settings.log_file = elsewhere.str() + "/a/b/runner.log";
  ASSERT_TRUE(c.SetupLogging());
  logging::Info("hello");
  EXPECT_THAT(elsewhere.Read("a/b/runner.log"), HasSubstr("msg=hello"));
  EXPECT_EQ(testsupport::FileMode(elsewhere.str() + "/a"), 0744u);
  // No log directory in the working directory for an absolute path.
  EXPECT_NE(::access((work_.str() + "/varn-runner-log").c_str(), F_OK), 0);
}

TEST_F(SetupLoggingTest, EmptyWorkingDirectoryMeansTheCurrentOne) {
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(work_.str().c_str()), 0);
  Config c;
  auto st = c.SetupLogging();
  ASSERT_EQ(::chdir(old), 0);
  std::free(old);
  ASSERT_TRUE(st) << st.error().Message();
  logging::Info("here");
  EXPECT_THAT(work_.Read("varn-runner-log/varn-runner.log"), HasSubstr("msg=here"));
}

TEST_F(SetupLoggingTest, LogDirectoryFailureIsReported) {
  work_.Write("varn-runner-log", "a file in the way");
  Config c = InWorkDir();
  auto st = c.SetupLogging();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to create log directory: mkdir " + work_.str() +
                                      "/varn-runner-log: not a directory");
}

TEST_F(SetupLoggingTest, FileStillWrittenWhenStdoutIsClosed) {
  Config c = InWorkDir();
  ASSERT_TRUE(c.SetupLogging());
  testsupport::StderrCapture out(STDOUT_FILENO);
  ::close(STDOUT_FILENO);
  logging::Info("stdout is gone");
  out.Text();
  EXPECT_THAT(work_.Read("varn-runner-log/varn-runner.log"), HasSubstr("msg=\"stdout is gone\""));
}

TEST_F(SetupLoggingTest, FileStillWrittenWhenStdoutIsABrokenPipe) {
  Config c = InWorkDir();
  ASSERT_TRUE(c.SetupLogging());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  testsupport::StderrCapture out(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  logging::Info("reader went away");
  logging::Info("still running");
  out.Text();
  std::string file = work_.Read("varn-runner-log/varn-runner.log");
  EXPECT_THAT(file, HasSubstr("msg=\"reader went away\""));
  EXPECT_THAT(file, HasSubstr("msg=\"still running\""));
}

}  // namespace
}  // namespace runner::config
