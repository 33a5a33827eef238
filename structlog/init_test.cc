/*
 * Drives the start-up with settings, a fake clock and a recording console that belong to the
 * fixture, so time moves only when a test advances it. The retry task still runs on a thread of
 * its own, and the tests steer it by a handshake: wait until it sleeps, change a setting, advance
 * the clock, wait for it to end. The process-wide logger and cache carry over from test to test,
 * so TearDown clears them once the task has ended. One death test uses the real clock instead.
 */
#include "structlog/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/sync.h"
#include "structlog/logger.h"
#include "structlog/program.h"
#include "structlog/record.h"
#include "structlog/test_writer.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/stderr_capture.h"
#include "testsupport/temp_dir.h"

namespace structlog {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// The path is cleaned before its last element is taken: "a//b/../c/" becomes "a/c" and gives "c",
// the empty path becomes "." and the root leaves nothing.
TEST(BinaryName, LastElementOfTheCleanedPath) {
  struct Case {
    std::string argv0, name;
  };
  const Case cases[] = {{"/opt/app/bin/runner", "runner"},
                        {"./runner", "runner"},
                        {"runner", "runner"},
                        {"/", ""},
                        {"a//b/../c/", "c"},
                        {"", "."}};
  for (const auto& c : cases) EXPECT_EQ(BinaryName(c.argv0), c.name) << c.argv0;
}

// A start-up on the test's own settings, clock and console.
class StartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask belongs to the whole process. A fixed value keeps the modes of created files
    // independent of the calling shell, and TearDown puts the old one back.
    old_umask_ = ::umask(022);
    clock_.set_hold_sleeps(true);  // the task's sleeps last until the test moves the clock
  }
  void TearDown() override {
    // Every task ends before the objects it uses go. The task reads the
    // clock before each sleep, so the clock passes its deadline only while it
    // sleeps or once it has ended: a sleep it began after the advance would
    // wait for a time that never comes.
    if (retry_ != nullptr) {
      EXPECT_TRUE(testsupport::Eventually([&] { return retry_->Done() || clock_.Sleeping(); }));
      // The deadline lies at most 60 s ahead of the present fake time, so a step of 61 s passes it
      // wherever the test left the clock.
      clock_.Advance(kFileLoggerRetryPeriod + 1s);
      EXPECT_TRUE(retry_->Wait(30s));
    }
    // The installed logger keeps a reference to clock_, so it must not stay installed once the
    // fixture is gone.
    SetLogger(nullptr);
    SetLoggerCache(nullptr);
    ::umask(old_umask_);
  }

  Environment Env() { return Environment{&settings_, clock_, console_}; }
  void Start(const char* argv0 = "/opt/app/bin/runner") { retry_ = StartUp(argv0, Env()); }
  // Null when no logger is installed or it is of another type. Only the process-wide slot keeps
  // the object alive after this returns, so call it again after each replacement instead of
  // keeping the pointer.
  LoggerT* Global() { return dynamic_cast<LoggerT*>(GlobalLogger().get()); }
  std::string LogDir() const { return (dir_.path() / "logs").string(); }

  SettingsRegistry settings_;
  testsupport::FakeClock clock_;
  std::shared_ptr<testing::RecordingWriter> console_ =
      std::make_shared<testing::RecordingWriter>(/*console=*/true);
  testsupport::TempDir dir_;
  // Declared after clock_, to which the object refers, so this reference is dropped first. Null
  // after an Initialize that needed no task.
  std::shared_ptr<FileLoggerRetry> retry_;

 private:
  mode_t old_umask_ = 0;
};

TEST_F(StartUpTest, Defaults) {
  Start();
  EXPECT_EQ(ProgramName(), "runner");
  std::vector<std::string> names, values;
  // The order of the entries is checked too, and the alias shows up as an entry of its own with
  // the shared value.
  for (const auto& e : settings_.Entries()) {
    names.push_back(e.name);
    values.push_back(e.value);
  }
  EXPECT_THAT(names, ElementsAre("log.level", "logging.level", "log.filepath", "log.format",
                                 "log.cache_lines"));
  EXPECT_THAT(values, ElementsAre("info", "info", "", "human", "1000"));
  EXPECT_EQ(settings_.Entries()[0].usage, "Logs at DEBUG, INFO, ERROR, or FATAL level");
  EXPECT_EQ(settings_.Entries()[1].usage, "Logs at DEBUG, INFO, ERROR, or FATAL level");
  EXPECT_EQ(settings_.Entries()[2].usage,
            "Sets destination for a default JSON formatted copy of the log");
  EXPECT_EQ(settings_.Entries()[3].usage,
            "Sets the format for the log console output, human or json");
  EXPECT_EQ(settings_.Entries()[4].kind, SettingKind::kInt);

  LoggerT* logger = Global();
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->Name(), "runner");
  EXPECT_EQ(logger->GetLoggingLevel(), api::log::INFO);
  EXPECT_EQ(logger->GetGranularLoggingLevels(), nullptr);
  ASSERT_EQ(logger->Sinks().size(), 1u);
  EXPECT_EQ(logger->Sinks()[0]->Name(), "console");

  // DEBUG (10) is below the default INFO (20), so this one reaches neither console nor cache and
  // "hello" is the single write.
  logger->Debug("hidden");
  logger->Info("hello");
  ASSERT_EQ(console_->Writes().size(), 1u);
  // The stamp comes from the fake clock's starting time. The match stops before the line number,
  // so moving this test within the file does not break it.
  EXPECT_THAT(console_->Writes()[0],
              StartsWith("2024 Mar 07 14:03:09 UTC | INFO | (git.tollmarsh.com/tollmarsh-runner/"
                         "structlog/init_test.cc:"));
  EXPECT_THAT(console_->Writes()[0], HasSubstr(" in runner) | 'hello' {\"code.method\":"));
  ASSERT_NE(GlobalLoggerCache(), nullptr);
  EXPECT_EQ(GlobalLoggerCache()->Last()->message(), "hello");
  ASSERT_NE(retry_, nullptr);
  EXPECT_FALSE(retry_->Done());  // still looking for a log directory
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

// The level is taken once, when the console logger is made, while a changed format shows in the
// next record of the same logger.
TEST_F(StartUpTest, ConsoleFollowsLogFormatButNotLaterLevelChanges) {
  Start();
  ASSERT_TRUE(settings_.SetText("log.level", "error"));
  EXPECT_EQ(Global()->GetLoggingLevel(), api::log::INFO);
  ASSERT_TRUE(settings_.SetText("log.format", "json"));
  Global()->Info("as json");
  ASSERT_EQ(console_->Writes().size(), 1u);
  EXPECT_THAT(console_->Writes()[0], StartsWith(" {\"code.file\":"));
}

TEST_F(StartUpTest, LoggingLevelIsTheSameValueAsLogLevel) {
  Start();
  ASSERT_TRUE(settings_.SetText("logging.level", "debug"));
  EXPECT_EQ(*settings_.Text("log.level"), "debug");
  // A console logger made now takes it.
  SetConsoleLog("runner", Env());
  EXPECT_EQ(Global()->GetLoggingLevel(), api::log::DEBUG);
}

// Calls Initialize directly with the directory registered beforehand, because StartUp registers
// the settings itself. With a null retry_, TearDown leaves the clock alone.
TEST_F(StartUpTest, DirectoryAlreadySetGivesTheFileLoggerAtOnce) {
  ASSERT_TRUE(settings_.RegisterText("log.filepath", LogDir(), ""));
  retry_ = Initialize("svc", Env());
  EXPECT_EQ(retry_, nullptr);  // no task needed
  ASSERT_EQ(Global()->Sinks().size(), 2u);
  EXPECT_EQ(Global()->Sinks()[1]->Name(), "svc");
  EXPECT_TRUE(fs::exists(dir_.path() / "logs" / "svc.log"));
}

TEST_F(StartUpTest, DirectorySetAfterThirtySecondsIsTakenUp) {
  Start();
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  clock_.Advance(30s - kFileLoggerRetryInterval);
  // The first step, to 29.95 s, wakes the task while the directory is still empty. Waiting for its
  // second sleep makes sure that look is over before the setting changes, and that the next 50 ms
  // find it asleep.
  ASSERT_TRUE(clock_.WaitForSleeps(2));
  EXPECT_FALSE(fs::exists(LogDir()));
  ASSERT_TRUE(settings_.SetText("log.filepath", LogDir()));
  clock_.Advance(kFileLoggerRetryInterval);
  ASSERT_TRUE(retry_->Wait(30s));

  Global()->Info("to both");
  const std::string file = (dir_.path() / "logs" / "runner.log").string();
  std::ifstream in(file);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_THAT(line, StartsWith(" {\"code.file\":"));
  // The time is in milliseconds since the epoch: the clock began at 14:03:09 UTC (1709820189 s)
  // and moved by 29.95 s and 0.05 s, which gives 1709820219000.
  EXPECT_THAT(line,
              HasSubstr(R"("message":"to both","source":"runner","timestamp":"1709820219000"})"));
  EXPECT_EQ(console_->Writes().size(), 1u);
}

TEST_F(StartUpTest, DirectorySetAfterSixtySecondsIsIgnored) {
  Start();
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  clock_.Advance(61s);
  // The setting may change only after the task has ended; a task still running could pick the
  // directory up.
  ASSERT_TRUE(retry_->Wait(30s));
  ASSERT_TRUE(settings_.SetText("log.filepath", LogDir()));
  clock_.Advance(1s);
  EXPECT_FALSE(fs::exists(LogDir()));
  EXPECT_EQ(Global()->Sinks().size(), 1u);
}

TEST_F(StartUpTest, UnusableDirectoryIsReportedOnceAndNotRetried) {
  dir_.Write("plain", "a regular file\n");
  // A path below a regular file cannot be created by any user, so the failure does not depend on
  // the permissions the test runs with.
  const std::string bad = dir_.str() + "/plain/logs";
  testsupport::StderrCapture err;
  Start();
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  ASSERT_TRUE(settings_.SetText("log.filepath", bad));
  clock_.Advance(kFileLoggerRetryInterval);
  ASSERT_TRUE(retry_->Wait(30s));  // gave up at the first failure
  // Ten more seconds are 200 retry intervals, time enough for a surviving task to report again;
  // the exact text below allows one report.
  clock_.Advance(10s);
  EXPECT_EQ(err.Text(), "Failed to make all dir in path : " + bad + " error: mkdir " + dir_.str() +
                            "/plain: not a directory \nCould not configure file logger: " + bad);
  EXPECT_EQ(Global()->Sinks().size(), 1u);
}

TEST_F(StartUpTest, ATaskThatCannotStartIsReportedAndDone) {
  testsupport::StderrCapture err;
  {
    // The inner block limits the refusal to Start. The caller still gets an object, already done,
    // so that nobody waits for a thread that never ran.
    core::FailThreadStartsForTest refuse("no threads");
    Start();
  }
  EXPECT_TRUE(retry_->Done());
  EXPECT_EQ(err.Text(),
            "Could not start the file logger task: failed to start thread: no threads\n");
  EXPECT_EQ(Global()->Sinks().size(), 1u);  // the console logger is there all the same
}

// The task looks up the process-wide logger when it has a sink to add, not when it starts. The
// sink keeps the program's name although the logger is called "own".
TEST_F(StartUpTest, FileSinkGoesToTheLoggerInstalledMeanwhile) {
  Start();
  ASSERT_TRUE(clock_.WaitForSleeps(1));
  auto own = std::make_shared<LoggerT>("own", api::log::INFO, std::vector<std::shared_ptr<Sink>>{},
                                       clock_);
  SetLogger(own);
  ASSERT_TRUE(settings_.SetText("log.filepath", LogDir()));
  clock_.Advance(kFileLoggerRetryInterval);
  ASSERT_TRUE(retry_->Wait(30s));
  ASSERT_EQ(own->Sinks().size(), 1u);
  EXPECT_EQ(own->Sinks()[0]->Name(), "runner");
}

// A null argument differs from an empty one: BinaryName turns "" into ".", whereas null gives an
// empty name.
TEST_F(StartUpTest, NoFirstArgumentGivesAnEmptyName) {
  Start(nullptr);
  EXPECT_EQ(ProgramName(), "");
  EXPECT_EQ(Global()->Name(), "");
}

// The task never holds up the end of the process: a program that starts the
// library on the real clock and returns at once exits at once, its
// destructors run while the task sleeps.
TEST(StartUpExit, TheTaskDoesNotDelayExit) {
  // This style runs the test binary anew for the child, which therefore does not fork from a
  // process with threads left by other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 0 needs a task that exists and is still running when exit is called; code 3 tells
  // that this condition was not met.
  EXPECT_EXIT(
      {
        auto retry = StartUp("/usr/bin/tool", {.clock = core::RealClock()});
        std::exit(retry != nullptr && !retry->Done() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace structlog
