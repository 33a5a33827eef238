/*
 * Drives SinkImpl with in-memory writers and the captured standard streams, and checks which bytes
 * reach which writer and who gets closed. The console tests share a fixture with a settings
 * registry of its own; the others use plain or file sinks whose format stays fixed. The last two
 * tests hold a write open inside the sink's lock and call Replace meanwhile, so their steps must
 * keep their order: start the writing thread, wait until it is inside Write, replace, release,
 * join, and then look at the files.
 */
#include "structlog/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "structlog/program.h"
#include "structlog/record.h"
#include "structlog/settings.h"
#include "structlog/test_events.h"
#include "structlog/test_writer.h"
#include "testsupport/eventually.h"
#include "testsupport/stderr_capture.h"

namespace structlog {
namespace {

using ::testing::ElementsAre;
using testing::Event;
using ::testing::HasSubstr;
using testing::RecordingWriter;
using ::testing::StartsWith;

// Log takes a shared pointer to a const event, so the event is moved into one here.
EventPtr Shared(api::log::LogEvent e) {
  return std::make_shared<const api::log::LogEvent>(std::move(e));
}

class ConsoleFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramName("runner");
    ASSERT_TRUE(settings_.RegisterText("log.format", "human", ""));
  }
  void SetFormat(const std::string& value) { ASSERT_TRUE(settings_.SetText("log.format", value)); }

  // Sinks keep a reference to this registry. As a fixture member it outlives the sinks made in the
  // test bodies.
  SettingsRegistry settings_;
};

TEST_F(ConsoleFormat, FollowsTheSettingAtEveryEvent) {
  auto writer = std::make_shared<RecordingWriter>(/*console=*/true);
  // Made as PROTO: a console sink never writes that.
  auto sink = WriterSink("console", writer, api::log::PROTO, settings_);
  struct Step {
    std::string setting;
    bool json;
  };
  // One sink goes through all steps, so a format remembered from an earlier event would show:
  // "json" comes twice, each time followed by a value that must switch back to HUMAN. "JSON" and
  // "Json" pin the exact, case-sensitive comparison.
  const Step steps[] = {{"human", false}, {"json", true},   {"JSON", false}, {"Json", false},
                        {"json", true},   {"proto", false}, {"", false}};
  for (const auto& step : steps) {
    SetFormat(step.setting);
    sink->Log(Shared(Event("m")));
    // Log writes before it returns, so the last entry belongs to this step's event.
    const std::string last = writer->Writes().back();
    if (step.json) {
      EXPECT_THAT(last, StartsWith(" {\"level\":\"INFO\"")) << step.setting;
    } else {
      EXPECT_THAT(last, StartsWith("2024 Mar 07 14:03:09 UTC | INFO")) << step.setting;
    }
  }
}

TEST_F(ConsoleFormat, StandardOutputIsAConsoleAndKeepsWritingAfterClose) {
  SetFormat("json");
  auto sink = WriterSink("console", StandardOutput(), api::log::HUMAN, settings_);
  EXPECT_EQ(sink->Name(), "console");
  // Given a descriptor, the capture takes standard output here instead of standard error.
  testsupport::StderrCapture out(STDOUT_FILENO);
  sink->Log(Shared(Event("one")));
  // Without a closer there is nothing to close: Close succeeds and the second event below is still
  // written.
  EXPECT_TRUE(sink->Close());
  sink->Log(Shared(Event("two")));
  const std::string text = out.Text();
  EXPECT_EQ(text, JsonRecord(Event("one")) + "\n" + JsonRecord(Event("two")) + "\n");
}

TEST(ConsoleFormatSetting, MissingMeansHuman) {
  // log.format is not even registered here, unlike in the fixture.
  SettingsRegistry empty;
  EXPECT_EQ(GetConsoleFormat(empty), api::log::HUMAN);
}

TEST(Sink, OtherWritersKeepTheSinksFormat) {
  SetProgramName("runner");
  for (auto format : {api::log::HUMAN, api::log::JSON, api::log::PROTO}) {
    // Not a console, so the format handed to WriterSink decides, PROTO included, whatever
    // log.format holds.
    auto writer = std::make_shared<RecordingWriter>();
    auto sink = WriterSink("w", writer, format);
    const auto event = Shared(Event("m", {{"k", "v"}}));
    sink->Log(event);
    EXPECT_THAT(writer->Writes(), ElementsAre(FormatRecord(*event, format)));
  }
}

TEST(Sink, UnknownFormatMakesOneEmptyWritePerEvent) {
  auto writer = std::make_shared<RecordingWriter>();
  auto sink = WriterSink("w", writer, static_cast<api::log::Format>(9));
  sink->Log(Shared(Event("m")));
  // The record is empty, yet the write is still made: one entry holding "", not an empty list.
  EXPECT_THAT(writer->Writes(), ElementsAre(""));
}

TEST(Sink, FailedWriteIsReportedAndTheEventLost) {
  auto writer = std::make_shared<RecordingWriter>();
  writer->FailWrites("write /x: no space left on device");
  auto sink = WriterSink("w", writer, api::log::JSON);
  testsupport::StderrCapture err;
  sink->Log(Shared(Event("m")));
  // The whole text is compared: no line feed follows it.
  EXPECT_EQ(err.Text(), "Error writing to sink: write /x: no space left on device");
  EXPECT_EQ(writer->Writes().size(), 1u);  // tried once, not again
}

TEST(Sink, WriteCloserSinkClosesOnceAndThenDrops) {
  auto file = std::make_shared<RecordingWriter>();
  // A failing close still ends the sink. The error is returned once, the file is dropped all the
  // same, and the second Close finds nothing and succeeds.
  file->FailClose("close f: input/output error");
  auto sink = WriteCloserSink("f", file, api::log::JSON);
  EXPECT_TRUE(sink->Open());
  sink->Log(Shared(Event("before")));
  auto closed = sink->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "close f: input/output error");
  EXPECT_FALSE(sink->Open());
  sink->Log(Shared(Event("after")));
  EXPECT_TRUE(sink->Close());  // nothing left to close
  EXPECT_EQ(file->Closes(), 1);
  EXPECT_EQ(file->Writes().size(), 1u);
}

TEST(Sink, ReplaceSwapsTheFileUnlessClosed) {
  auto first = std::make_shared<RecordingWriter>();
  auto second = std::make_shared<RecordingWriter>();
  auto sink = WriteCloserSink("f", first, api::log::JSON);
  EXPECT_TRUE(sink->Replace(second));
  // No write is under way, so the swap happens inside Replace and the old file is closed before
  // any record is logged.
  EXPECT_EQ(first->Closes(), 1);
  sink->Log(Shared(Event("m")));
  EXPECT_EQ(first->Writes().size(), 0u);
  EXPECT_EQ(second->Writes().size(), 1u);

  ASSERT_TRUE(sink->Close());
  auto third = std::make_shared<RecordingWriter>();
  EXPECT_FALSE(sink->Replace(third));
  // The sink refuses the file but has taken charge of it, so it closes it; the caller need not.
  EXPECT_EQ(third->Closes(), 1);
  EXPECT_FALSE(sink->Open());
  sink->Log(Shared(Event("m")));
  EXPECT_EQ(third->Writes().size(), 0u);
}

// A file whose writes wait, while a test holds them, inside the sink's lock.
class HeldWriter : public RecordingWriter {
 public:
  // Waits under this class's own mutex, which is separate from the base's, and lets go of it
  // before recording. The count goes up before the wait so that WaitForWriter can see a writer
  // that has arrived. After Release, held_ stays false and later writes pass straight through.
  core::Status Write(std::string_view data) override {
    {
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      --waiting_;
    }
    return RecordingWriter::Write(data);
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // True once a writer is inside Write and therefore holds the sink's lock; false when none came
  // within 30 seconds.
  bool WaitForWriter() {
    std::unique_lock lock(mu_);
    return testsupport::WaitFor(cv_, lock, std::chrono::seconds(30), [&] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = true;
  int waiting_ = 0;
};

// A reopen must not queue behind the writers: while a record is being
// written, the new file is put in place for the next record and the reopen
// returns.
TEST(Sink, ReplaceDoesNotWaitForAWriteUnderWay) {
  auto first = std::make_shared<HeldWriter>();
  auto second = std::make_shared<RecordingWriter>();
  auto sink = WriteCloserSink("f", first, api::log::JSON);
  std::thread writer([&] { sink->Log(Shared(Event("during"))); });
  ASSERT_TRUE(first->WaitForWriter());

  // Runs on its own thread so that a Replace that blocks fails the check below instead of hanging
  // the test.
  auto replaced = std::async(std::launch::async, [&] { return sink->Replace(second); });
  const bool returned = replaced.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // EXPECT, not ASSERT: the test must go on to Release, or the blocked writer could never be
  // joined.
  EXPECT_TRUE(returned) << "the reopen waited for the writer";
  // The write still holds the sink's lock here, so Open has to answer without it.
  EXPECT_TRUE(sink->Open());
  first->Release();
  writer.join();
  EXPECT_TRUE(replaced.get());

  sink->Log(Shared(Event("after")));
  EXPECT_EQ(first->Writes().size(), 1u);  // the record under way finished there
  EXPECT_EQ(first->Closes(), 1);
  ASSERT_EQ(second->Writes().size(), 1u);
  EXPECT_THAT(second->Writes()[0], HasSubstr("\"message\":\"after\""));
  EXPECT_EQ(second->Closes(), 0);
}

// Two reopens before any record: the first new file is never used and is
// closed; closing the sink closes a file still waiting for its record.
TEST(Sink, ReopenedFilesThatNoRecordTookAreClosed) {
  auto first = std::make_shared<HeldWriter>();
  auto second = std::make_shared<RecordingWriter>();
  auto third = std::make_shared<RecordingWriter>();
  auto sink = WriteCloserSink("f", first, api::log::JSON);
  std::thread writer([&] { sink->Log(Shared(Event("during"))); });
  ASSERT_TRUE(first->WaitForWriter());
  EXPECT_TRUE(sink->Replace(second));
  EXPECT_TRUE(sink->Replace(third));
  // Checked before Release: the third file displaces the second while the first is still being
  // written to, and the displaced one is closed at once.
  EXPECT_EQ(second->Closes(), 1);
  first->Release();
  writer.join();
  // One Close accounts for both the file that took the record and the one that never got any.
  ASSERT_TRUE(sink->Close());
  EXPECT_EQ(first->Closes(), 1);
  EXPECT_EQ(third->Closes(), 1);
  EXPECT_TRUE(second->Writes().empty());
  EXPECT_TRUE(third->Writes().empty());
}

}  // namespace
}  // namespace structlog
