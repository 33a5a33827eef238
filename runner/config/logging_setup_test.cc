#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runner/config/config.h"
#include "runner/logging/logger.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace runner::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Each test changes the process logger; the capture puts its sinks and level
// back afterwards. Standard output is swapped for a file so the test can read
// what reached it.
class SetupLoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    int fd = ::open((out_.str() + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  void TearDown() override {
    RestoreStdout();
    ::umask(old_umask_);
  }
  void RestoreStdout() {
    if (saved_stdout_ < 0) return;
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    saved_stdout_ = -1;
  }
  std::string Stdout() const { return out_.Read("stdout"); }

  Config InWorkDir() {
    Config c;
    c.server = "https://s";
    c.working_directory = work_.str();
    return c;
  }

  testsupport::LogCapture restore_logger_{runner::logging::Level::kInfo};
  testsupport::TempDir work_;
  testsupport::TempDir out_;

 private:
  mode_t old_umask_ = 0;
  int saved_stdout_ = -1;
};

TEST_F(SetupLoggingTest, CompletesSettingsAndWritesEveryLineToStdoutAndTheFile) {
  Config c = InWorkDir();
  c.log_settings.level = "debug";
  c.log_settings.max_backups = 7;
  ASSERT_TRUE(c.SetupLogging());
  EXPECT_EQ(c.log_settings, (LogSettings{"varn-runner.log", 100, 7, 28, "debug"}));
  EXPECT_EQ(logging::Process().GetLevel(), logging::Level::kDebug);
  EXPECT_EQ(ModeOf(work_.str() + "/varn-runner-log"), 0750u);

  logging::Info("Runner ID: r-1", {{"job", "42"}});
  std::string path = work_.str() + "/varn-runner-log/varn-runner.log";
  std::string file = work_.Read("varn-runner-log/varn-runner.log");
  EXPECT_THAT(file, HasSubstr("level=debug msg=\"Log rotation configured: file=" + path +
                              ", maxSize=100MB, maxBackups=7, maxAge=28 days\"\n"));
  EXPECT_THAT(file, HasSubstr("level=info msg=\"Runner ID: r-1\" job=42\n"));
  EXPECT_EQ(Stdout(), file);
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
  EXPECT_EQ(logging::Process().GetLevel(), logging::Level::kInfo);
  EXPECT_EQ(
      before_setup.Count("level=warning msg=\"Unknown log level 'Verbose', defaulting to info\""),
      1);
  logging::Info("after");
  EXPECT_THAT(work_.Read("varn-runner-log/varn-runner.log"), Not(HasSubstr("Unknown log level")));
}

TEST(SetupTextLogger, AcceptsWarningAndAnyCase) {
  testsupport::LogCapture restore;
  EXPECT_EQ(SetupTextLogger("warning"), "warning");
  EXPECT_EQ(logging::Process().GetLevel(), logging::Level::kWarn);
  EXPECT_EQ(SetupTextLogger("TRACE"), "TRACE");
  EXPECT_EQ(logging::Process().GetLevel(), logging::Level::kTrace);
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
  EXPECT_EQ(ModeOf(elsewhere.str() + "/a"), 0744u);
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
  ::close(STDOUT_FILENO);
  logging::Info("stdout is gone");
  EXPECT_THAT(work_.Read("varn-runner-log/varn-runner.log"), HasSubstr("msg=\"stdout is gone\""));
}

TEST_F(SetupLoggingTest, FileStillWrittenWhenStdoutIsABrokenPipe) {
  Config c = InWorkDir();
  ASSERT_TRUE(c.SetupLogging());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  logging::Info("reader went away");
  logging::Info("still running");
  std::string file = work_.Read("varn-runner-log/varn-runner.log");
  EXPECT_THAT(file, HasSubstr("msg=\"reader went away\""));
  EXPECT_THAT(file, HasSubstr("msg=\"still running\""));
}

}  // namespace
}  // namespace runner::config
