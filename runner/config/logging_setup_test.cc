#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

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

// `delete` sets up logging before validating: a negative size must not reach
// the log file, which would refuse every line.
TEST_F(SetupLoggingTest, NegativeSettingIsRefusedAndTheLoggerLeftAsItWas) {
  Config c = InWorkDir();
  c.log_settings.max_size_mb = -5;
  auto st = c.SetupLogging();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "log_settings: max_size_mb must be >= 0, got -5");
  EXPECT_EQ(c.log_settings.max_size_mb, -5);
  EXPECT_NE(::access((work_.str() + "/varn-runner-log").c_str(), F_OK), 0);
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
  work_.Write("file", "a file in the way");
  Config c = InWorkDir();
  c.working_directory = work_.str() + "/file/sub";
  auto st = c.SetupLogging();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "failed to create log directory: mkdir " + work_.str() + "/file: not a directory");
}

// In a working directory that others can write to, the log never goes to a
// directory that another user chose.
TEST_F(SetupLoggingTest, ALogDirectoryThatIsNotTheRunnersOwnIsMovedAside) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::string log_file;
    std::string planted;  // below the working directory
    std::string why;
    std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
  };
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"a file", "varn-runner.log", "varn-runner-log", "not a directory",
       [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }},
      {"a link to another directory", "varn-runner.log", "varn-runner-log", "it is a symbolic link",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, at);
       }},
      {"a directory others may write to", "varn-runner.log", "varn-runner-log",
       "writable by its group or by others",
       [](const fs::path& at, const fs::path&) {
         fs::create_directory(at);
         fs::permissions(at, fs::perms(0777));
       }},
      {"a link in place of the setting's sub-directory", "sub/agent.log", "varn-runner-log/sub",
       "it is a symbolic link",
       [](const fs::path& at, const fs::path& elsewhere) {
         fs::create_directories(at.parent_path());
         fs::create_directory_symlink(elsewhere, at);
       }},
  };
  if (root) {
    cases.push_back({"another user's directory", "varn-runner.log", "varn-runner-log",
                     "owned by uid 4242, not by uid 0", [](const fs::path& at, const fs::path&) {
                       fs::create_directory(at);
                       ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
                     }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir work;
    testsupport::TempDir elsewhere;
    const fs::path at = work.path() / c.planted;
    c.plant(at, elsewhere.path());
    Config cfg = InWorkDir();
    cfg.working_directory = work.str();
    cfg.log_settings.log_file = c.log_file;
    testsupport::StderrCapture err;
    auto st = cfg.SetupLogging();
    ASSERT_TRUE(st) << st.error().Message();
    logging::Info("hello");
    const std::string said = err.Text();
    EXPECT_THAT(work.Read("varn-runner-log/" + c.log_file), HasSubstr("msg=hello"));
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    const struct stat st_dir = [&] {
      struct stat s {};
      ::lstat(at.c_str(), &s);
      return s;
    }();
    EXPECT_TRUE(S_ISDIR(st_dir.st_mode));
    EXPECT_EQ(st_dir.st_uid, ::geteuid());
    EXPECT_EQ(st_dir.st_mode & 0777, 0750u);
    // What was there is kept, under the name standard error gives.
    const std::string prefix = "Log directory " + at.string() + " was not the runner's own (" +
                               c.why + "); moved it aside to " + at.string() + ".moved-";
    const size_t found = said.find(prefix);
    ASSERT_NE(found, std::string::npos) << said;
    const size_t suffix = found + prefix.size();
    const fs::path aside =
        at.string() + ".moved-" + said.substr(suffix, said.find('\n', suffix) - suffix);
    EXPECT_TRUE(fs::exists(fs::symlink_status(aside))) << aside;
  }
}

TEST_F(SetupLoggingTest, FileStillWrittenWhenStdoutIsClosed) {
  Config c = InWorkDir();
  ASSERT_TRUE(c.SetupLogging());
  // The log file is open before stdout goes, so that it cannot take stdout's
  // number (the program itself opens all three standard streams first).
  logging::Info("stdout is still there");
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
