#include "structlog/sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "structlog/program.h"
#include "structlog/record.h"
#include "structlog/settings.h"
#include "structlog/test_events.h"
#include "structlog/test_writer.h"
#include "testsupport/stderr_capture.h"

namespace structlog {
namespace {

using ::testing::ElementsAre;
using testing::Event;
using ::testing::HasSubstr;
using testing::RecordingWriter;
using ::testing::StartsWith;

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
  const Step steps[] = {{"human", false}, {"json", true},   {"JSON", false}, {"Json", false},
                        {"json", true},   {"proto", false}, {"", false}};
  for (const auto& step : steps) {
    SetFormat(step.setting);
    sink->Log(Shared(Event("m")));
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
  testsupport::StderrCapture out(STDOUT_FILENO);
  sink->Log(Shared(Event("one")));
  EXPECT_TRUE(sink->Close());
  sink->Log(Shared(Event("two")));
  const std::string text = out.Text();
  EXPECT_EQ(text, JsonRecord(Event("one")) + "\n" + JsonRecord(Event("two")) + "\n");
}

TEST(ConsoleFormatSetting, MissingMeansHuman) {
  SettingsRegistry empty;
  EXPECT_EQ(GetConsoleFormat(empty), api::log::HUMAN);
}

TEST(Sink, OtherWritersKeepTheSinksFormat) {
  SetProgramName("runner");
  for (auto format : {api::log::HUMAN, api::log::JSON, api::log::PROTO}) {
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
  EXPECT_THAT(writer->Writes(), ElementsAre(""));
}

TEST(Sink, FailedWriteIsReportedAndTheEventLost) {
  auto writer = std::make_shared<RecordingWriter>();
  writer->FailWrites("write /x: no space left on device");
  auto sink = WriterSink("w", writer, api::log::JSON);
  testsupport::StderrCapture err;
  sink->Log(Shared(Event("m")));
  EXPECT_EQ(err.Text(), "Error writing to sink: write /x: no space left on device");
  EXPECT_EQ(writer->Writes().size(), 1u);  // tried once, not again
}

TEST(Sink, WriteCloserSinkClosesOnceAndThenDrops) {
  auto file = std::make_shared<RecordingWriter>();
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
  EXPECT_EQ(first->Closes(), 1);
  sink->Log(Shared(Event("m")));
  EXPECT_EQ(first->Writes().size(), 0u);
  EXPECT_EQ(second->Writes().size(), 1u);

  ASSERT_TRUE(sink->Close());
  auto third = std::make_shared<RecordingWriter>();
  EXPECT_FALSE(sink->Replace(third));
  EXPECT_EQ(third->Closes(), 1);
  EXPECT_FALSE(sink->Open());
  sink->Log(Shared(Event("m")));
  EXPECT_EQ(third->Writes().size(), 0u);
}

}  // namespace
}  // namespace structlog
