/*
 * Runs file sinks against real directories and real SIGHUPs, then reads the files back to see
 * which records landed where. Most tests open a sink through the fixture, log through it, and
 * compare the file with JsonLine or check the captured standard error. Hup() blocks until the
 * dispatcher has run its watches, so a record logged after it goes to the reopened file. The
 * signal handler and its counter belong to the whole process, which is why the test of the default
 * disposition needs a child process.
 */
#include "structlog/file_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "structlog/hup.h"
#include "structlog/record.h"
#include "structlog/test_events.h"
#include "structlog/test_writer.h"
#include "testsupport/file_mode.h"
#include "testsupport/small_filesystem.h"
#include "testsupport/stderr_capture.h"
#include "testsupport/temp_dir.h"

namespace structlog {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

EventPtr Shared(std::string message) {
  return std::make_shared<const api::log::LogEvent>(Event(std::move(message)));
}

// The expected line comes from a second Event with the same text, so the comparisons need Event to
// give equal records for equal messages.
std::string JsonLine(const std::string& message) { return JsonRecord(Event(message)) + "\n"; }

// Raises SIGHUP and waits until every file sink has dealt with it.
void Hup() {
  // The target is taken before the signal: with 3 counted so far, it waits for 4. Taken after the
  // raise, it would ask for a fifth and time out. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  const uint64_t n = HupsRaised() + 1;
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_TRUE(WaitHupsHandled(n, 30s));
}

class FileSink : public ::testing::Test {
 protected:
  // The system removes the umask bits from a requested mode: 022 leaves 0755 and 0644 as they are,
  // while 077 would make them 0700 and 0600. The umask is process-wide, so TearDown restores it.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  std::shared_ptr<SinkImpl> Open(const std::string& name, const fs::path& dir,
                                 api::log::Format format = api::log::JSON) {
    auto sink = OpenFileSink(name, dir.string(), format);
    EXPECT_TRUE(sink) << sink.error().Message();
    return sink ? *sink : nullptr;
  }

  testsupport::TempDir dir_;

 private:
  mode_t old_umask_ = 0;
};

TEST(LogFilename, AppendsLogUnlessPresent) {
  EXPECT_EQ(LogFilename("app"), "app.log");
  EXPECT_EQ(LogFilename("app.log"), "app.log");
  // Only the very end of the name counts: this one ends in ".1", so it gains a second ".log".
  EXPECT_EQ(LogFilename("app.log.1"), "app.log.1.log");
  EXPECT_EQ(LogFilename(""), ".log");
}

TEST_F(FileSink, NameWithOrWithoutLogIsOneFileAppendedTo) {
  const fs::path logs = dir_.path() / "a" / "b";
  dir_.Write("a/b/app.log", "old\n");
  // The path is cleaned before use, so "//a/./b/" leads to the same directory as `logs`. The two
  // sinks hold separate descriptors on one file; appending mode puts "two" after "one" instead of
  // over it.
  auto plain = Open("app", dir_.str() + "//a/./b/");
  auto suffixed = Open("app.log", logs);
  EXPECT_EQ(plain->Name(), "app");
  EXPECT_EQ(suffixed->Name(), "app.log");
  plain->Log(Shared("one"));
  suffixed->Log(Shared("two"));
  EXPECT_EQ(dir_.Read("a/b/app.log"), "old\n" + JsonLine("one") + JsonLine("two"));
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 1);
}

TEST_F(FileSink, MakesDirectoriesAndFileWithTheirModes) {
  auto sink = Open("svc", dir_.path() / "new" / "logs", api::log::HUMAN);
  sink->Log(Shared("m"));
  EXPECT_EQ(testsupport::FileMode(dir_.path() / "new"), 0755u);
  EXPECT_EQ(testsupport::FileMode(dir_.path() / "new" / "logs"), 0755u);
  EXPECT_EQ(testsupport::FileMode(dir_.path() / "new" / "logs" / "svc.log"), 0644u);
  EXPECT_THAT(dir_.Read("new/logs/svc.log"), ::testing::EndsWith("| 'm'\n"));
}

TEST_F(FileSink, OpenFailuresAreReportedOnStderrAndReturned) {
  dir_.Write("plain", "a regular file\n");
  const std::string d = dir_.str();
  struct Case {
    std::string name, dir, stderr_text, error;
  };
  // In both cases a regular file stands where a directory is needed. The first fails while making
  // directories. In the second the directory exists, but the slash in the name turns "plain" into
  // a path component, so the open fails.
  const Case cases[] = {
      {"app", d + "/plain/sub",
       "Failed to make all dir in path : " + d + "/plain/sub error: mkdir " + d +
           "/plain: not a directory \n",
       "mkdir " + d + "/plain: not a directory"},
      {"plain/app", d,
       "Could not open " + d + "/plain/app.log for logging: open " + d +
           "/plain/app.log: not a directory\n",
       "open " + d + "/plain/app.log: not a directory"},
  };
  for (const auto& c : cases) {
    testsupport::StderrCapture err;
    auto sink = OpenFileSink(c.name, c.dir, api::log::JSON);
    const std::string text = err.Text();
    ASSERT_FALSE(sink) << c.name;
    EXPECT_EQ(sink.error().Message(), c.error);
    EXPECT_EQ(text, c.stderr_text);
  }
}

TEST_F(FileSink, ClosedSinkDropsEvents) {
  auto sink = Open("app", dir_.path());
  sink->Log(Shared("one"));
  ASSERT_TRUE(sink->Close());
  sink->Log(Shared("two"));
  EXPECT_EQ(dir_.Read("app.log"), JsonLine("one"));
}

TEST_F(FileSink, HupAfterRenameStartsAFreshFile) {
  auto sink = Open("app", dir_.path());
  sink->Log(Shared("one"));
  // The sink's descriptor follows the renamed file. Without the SIGHUP, "two" would join "one" in
  // app.log.1.
  fs::rename(dir_.path() / "app.log", dir_.path() / "app.log.1");
  testsupport::StderrCapture err;
  Hup();
  sink->Log(Shared("two"));
  EXPECT_THAT(err.Text(), HasSubstr("Received HUP on " + dir_.str() + "/app\n"));
  EXPECT_EQ(dir_.Read("app.log.1"), JsonLine("one"));
  EXPECT_EQ(dir_.Read("app.log"), JsonLine("two"));
  EXPECT_EQ(testsupport::FileMode(dir_.path() / "app.log"), 0644u);
}

TEST_F(FileSink, FailedReopenKeepsTheOldFile) {
  auto sink = Open("app", dir_.path() / "logs");
  sink->Log(Shared("one"));
  // The directory moves away and a regular file takes its name.
  fs::rename(dir_.path() / "logs", dir_.path() / "moved");
  dir_.Write("logs", "not a directory\n");
  testsupport::StderrCapture err;
  // The reopen fails before the sink's file is replaced, so the old descriptor stays in use. It
  // followed the directory's rename, and "two" lands in moved/app.log.
  Hup();
  sink->Log(Shared("two"));
  const std::string d = dir_.str();
  EXPECT_THAT(err.Text(), HasSubstr("Received HUP on " + d +
                                    "/logs/app\n"
                                    "Failed to make all dir in path : " +
                                    d + "/logs error: mkdir " + d +
                                    "/logs: not a directory \n"
                                    "Could not open " +
                                    d + "/logs/app after HUP\n"));
  EXPECT_EQ(dir_.Read("moved/app.log"), JsonLine("one") + JsonLine("two"));
}

TEST_F(FileSink, ClosedSinkIsNeverReopened) {
  auto sink = Open("app", dir_.path());
  ASSERT_TRUE(sink->Close());
  fs::remove(dir_.path() / "app.log");
  testsupport::StderrCapture err;
  Hup();
  sink->Log(Shared("m"));
  // ReopenAfterHup announces the signal before it checks Open(), so a closed sink still gives this
  // one line. An exact match is possible because the watch of a destroyed sink returns false
  // without writing.
  EXPECT_EQ(err.Text(), "Received HUP on " + dir_.str() + "/app\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "app.log"));
  EXPECT_FALSE(sink->Open());
}

TEST_F(FileSink, SinkClosedWhileItsFileReopensStaysClosed) {
  auto sink = Open("app", dir_.path());
  auto fresh = std::make_shared<testing::RecordingWriter>();
  testsupport::StderrCapture err;
  // Closing the sink inside the opener puts the close exactly between the Open() check and
  // Replace, on one thread and without timing. A real signal would hit that gap only by chance.
  ReopenAfterHup(*sink, dir_.str(), "app", [&]() -> core::Result<std::shared_ptr<WriteCloser>> {
    EXPECT_TRUE(sink->Close());  // the owner closes it in the meantime
    return fresh;
  });
  sink->Log(Shared("m"));
  EXPECT_EQ(err.Text(), "Received HUP on " + dir_.str() + "/app\n");
  EXPECT_EQ(fresh->Closes(), 1);
  EXPECT_TRUE(fresh->Writes().empty());
  EXPECT_FALSE(sink->Open());
}

TEST_F(FileSink, ConcurrentWritersWhileHupsArriveGiveWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEvents = 400;
  constexpr int kHups = 25;
  auto sink = Open("app", dir_.path());
  testsupport::StderrCapture err;
  std::latch go(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.wait();
      for (int i = 0; i < kEvents; ++i) {
        // Padding of 0 to 299 characters varies the record lengths, and the thread and event
        // numbers make each message unique, so a lost or repeated record shows in the counts
        // below.
        sink->Log(Shared("t" + std::to_string(t) + " e" + std::to_string(i) + " " +
                         std::string(static_cast<size_t>(i % 300), 'x')));
      }
    });
  }
  threads.emplace_back([&] {
    go.wait();
    // kill addresses the process, so the handler may interrupt any thread that does not block the
    // signal, writers included; raise in Hup() signals its own thread.
    for (int i = 0; i < kHups; ++i) ::kill(::getpid(), SIGHUP);
  });
  go.count_down();
  for (auto& t : threads) t.join();
  // Pending signals of one kind merge, so count on none of them: one more,
  // waited for, comes after all of them.
  Hup();
  (void)err.Text();

  std::istringstream in(dir_.Read("app.log"));
  std::set<std::string> messages;
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // With exceptions off, a line that does not parse gives a discarded value, which is not an
    // object, so the check below fails and prints the line.
    auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(json.is_object()) << line;
    messages.insert(json["message"].get<std::string>());
  }
  // Nothing renames the file here, so each reopen finds the same app.log, and it must hold all 8 *
  // 400 = 3200 records. The set catches a loss that a duplicate would hide in the line count.
  EXPECT_EQ(lines, kThreads * kEvents);
  EXPECT_EQ(messages.size(), static_cast<size_t>(kThreads * kEvents));
}

// A log rotator at work under busy writers: it moves the file away and
// signals, again and again. Every record lands whole in one of the files.
TEST_F(FileSink, NoRecordLostOrTornAcrossRotationsUnderBusyWriters) {
  constexpr int kWriters = 4;
  constexpr int kRotations = 200;
  auto sink = Open("app", dir_.path());
  testsupport::StderrCapture err;
  std::atomic<bool> rotating{true};
  std::vector<int> written(kWriters, 0);
  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      // At least a few records after the last rotation, too.
      for (int i = 0; rotating.load() || i < 1000; ++i) {
        sink->Log(Shared("w" + std::to_string(t) + " " + std::to_string(i) + " " +
                         std::string(static_cast<size_t>(i % 200), 'x')));
        // Each writer stores only to its own slot, and the slots are read after the joins, so they
        // need no lock. The count is i + 1 because i starts at 0.
        written[static_cast<size_t>(t)] = i + 1;
      }
    });
  }
  for (int r = 0; r < kRotations; ++r) {
    // Each rename needs an app.log to move. Hup() returns only after the reopen has created a new
    // one, so the next round must not start before it.
    fs::rename(dir_.path() / "app.log", dir_.path() / ("app.log." + std::to_string(r)));
    Hup();
  }
  rotating.store(false);
  for (auto& w : writers) w.join();
  (void)err.Text();

  std::set<std::string> messages;
  int lines = 0;
  // A writer may still append to a file after its rename, until the reopen, so the records are
  // counted over all the files together.
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    std::istringstream in(dir_.Read(entry.path().filename().string()));
    std::string line;
    while (std::getline(in, line)) {
      ++lines;
      auto json = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(json.is_object()) << entry.path() << ": " << line;
      messages.insert(json["message"].get<std::string>());
    }
  }
  int total = 0;
  for (int n : written) total += n;
  EXPECT_EQ(lines, total);
  EXPECT_EQ(messages.size(), static_cast<size_t>(total));
}

// A full disk loses the record that did not fit, not the next one: a JSON
// reader of the file after space comes back sees whole records only.
TEST_F(FileSink, FullDiskLosesOnlyTheRecordThatDidNotFit) {
  auto small = testsupport::SmallFilesystem::Mount(64 * 1024);
  if (!small) GTEST_SKIP() << small.error().Message();
  auto sink = Open("app", (*small)->path());
  sink->Log(Shared("first"));
  (*small)->Fill();
  testsupport::StderrCapture err;
  // Longer than what is left in the file's last block: part of it goes in.
  sink->Log(Shared("lost " + std::string(8000, 'x')));
  EXPECT_EQ(err.Text(), "Error writing to sink: write " + (*small)->path() +
                            "/app.log: no space left on device");
  (*small)->Free();
  // Had part of the lost record stayed in the file, this one would continue on the same line and
  // the comparison below would fail.
  sink->Log(Shared("next"));
  ASSERT_TRUE(sink->Close());
  std::ifstream in((*small)->path() + "/app.log");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, JsonLine("first") + JsonLine("next"));
}

// In a process of its own, which has made no file sink yet.
TEST(HupDisposition, DefaultUntilTheFirstFileSink) {
  // The "threadsafe" style runs the test binary anew for the child. A plain fork would inherit the
  // handler that earlier tests installed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  // The exit code names the failed step: 2 when SIGHUP did not start at its default, 3 when the
  // sink did not open, 4 when no handler was installed. Under the default disposition the raise
  // would end the child by signal, which ExitedWithCode(0) does not accept. The wait before the
  // exit gives the dispatcher time to write the expected text.
  EXPECT_EXIT(
      {
        struct sigaction before {};
        ::sigaction(SIGHUP, nullptr, &before);
        if (before.sa_handler != SIG_DFL) std::_Exit(2);
        auto sink = OpenFileSink("app", dir.str(), api::log::JSON);
        if (!sink) std::_Exit(3);
        struct sigaction after {};
        ::sigaction(SIGHUP, nullptr, &after);
        if (after.sa_handler == SIG_DFL || after.sa_handler == SIG_IGN) std::_Exit(4);
        // Now the signal only reopens the file.
        ::raise(SIGHUP);
        WaitHupsHandled(1, 30s);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "Received HUP on ");
}

}  // namespace
}  // namespace structlog
