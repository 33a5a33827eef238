/*
 * Checks the record formats against exact texts and round trips. Events come from the Event
 * helper, whose default timestamp, level and source give the recurring "2024 Mar 07 14:03:09 UTC",
 * "INFO" and "runner"; tests override the parts they are about. The human line also depends on the
 * process-wide program name, so tests that produce it run in a fixture that sets the name first.
 */
#include "structlog/record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "structlog/program.h"
#include "structlog/test_events.h"

namespace structlog {
namespace {

using api::log::LogEvent;
using testing::Event;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp runs before each test of the fixture, so a name changed by one test does not reach the
// next.
class Records : public ::testing::Test {
 protected:
  void SetUp() override { SetProgramName("runner"); }
};

TEST_F(Records, ExampleLinesByteForByte) {
  // "code.method" is ordinary data: the human line moves just the file and line into its
  // parentheses and leaves the method in the braces.
  const LogEvent e =
      Event("started", {{"code.file", "/app"}, {"code.line", "12"}, {"code.method", "worker.run"}});
  EXPECT_EQ(HumanRecord(e),
            "2024 Mar 07 14:03:09 UTC | INFO | (/app:12 in runner) | 'started' "
            "{\"code.method\":\"worker.run\"}\n");
  // JSON keeps the position keys as data, and sorting mixes the fixed keys in among them. The
  // leading space belongs to the record.
  EXPECT_EQ(FormatRecord(e, api::log::JSON),
            R"( {"code.file":"/app","code.line":"12","code.method":"worker.run","level":"INFO",)"
            R"("message":"started","source":"runner","timestamp":"1709820189123"})"
            "\n");
  EXPECT_EQ(FormatRecord(e, api::log::HUMAN), HumanRecord(e));
}

TEST_F(Records, HumanSourceCarriesTheProgramNameUnlessEqual) {
  struct Case {
    std::string program, source, shown;
  };
  // Only full equality drops the prefix: a source that already begins with the program's name gets
  // it again, and an empty program name still leaves its dot.
  const Case cases[] = {
      {"runner", "runner", "runner"},
      {"runner", "worker", "runner.worker"},
      {"runner", "runner.worker", "runner.runner.worker"},
      {"", "worker", ".worker"},
  };
  for (const auto& c : cases) {
    SetProgramName(c.program);
    EXPECT_THAT(HumanRecord(Event("m", {}, c.source)), HasSubstr("(: in " + c.shown + ") | 'm'"))
        << c.program << " / " << c.source;
  }
}

TEST_F(Records, HumanLineWithoutDataEndsAtTheClosingQuote) {
  // All five keys are hidden from the braces, and with nothing left the braces themselves
  // disappear rather than showing "{}".
  const LogEvent e = Event("done", {{"code.file", "f.cc"},
                                    {"code.line", "3"},
                                    {"tm_jwt", "a"},
                                    {"tm_jwt_claims", "b"},
                                    {"tm_jwt_token", "c"}});
  EXPECT_EQ(HumanRecord(e), "2024 Mar 07 14:03:09 UTC | INFO | (f.cc:3 in runner) | 'done'\n");
}

TEST_F(Records, ErrorTextInBothFormats) {
  const LogEvent e = Event("failed", {}, "runner", api::log::ERROR, "x");
  EXPECT_EQ(HumanRecord(e),
            "2024 Mar 07 14:03:09 UTC | ERROR | (: in runner) | 'failed' :error: x\n");
  EXPECT_EQ(JsonRecord(e),
            R"( {"error.message":"x","level":"ERROR","message":"failed","source":"runner",)"
            R"("timestamp":"1709820189123"})");
  // No error: no ":error:" part and no key of its own; a data key of that
  // name is then just data.
  const LogEvent none = Event("ok", {{"error.message", "from data"}});
  EXPECT_THAT(HumanRecord(none), Not(HasSubstr(":error:")));
  EXPECT_THAT(JsonRecord(none), HasSubstr(R"("error.message":"from data")"));
  // With a real error the data's text under the same key gives way to it.
  const LogEvent both =
      Event("bad", {{"error.message", "from data"}}, "runner", api::log::ERROR, "real");
  EXPECT_THAT(JsonRecord(both), HasSubstr(R"("error.message":"real")"));
}

TEST_F(Records, FixedJsonKeysOverrideData) {
  // Four data keys collide with fixed ones and lose; "k" shows that unrelated data survives.
  const LogEvent e = Event(
      "m",
      {{"level", "fake"}, {"timestamp", "0"}, {"source", "s"}, {"message", "other"}, {"k", "v"}});
  EXPECT_EQ(JsonRecord(e), R"( {"k":"v","level":"INFO","message":"m","source":"runner",)"
                           R"("timestamp":"1709820189123"})");
}

// Needs no fixture, because the conversion does not read the program name.
TEST(UnixMillis, CutTowardZero) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    int64_t millis;
  };
  // Negative times have negative seconds and nanos that count forward, so -1 s with 500000000 ns
  // is half a second before the epoch. Rounding down instead would give -1 for the -0.5 ms row and
  // -2 for the -1.2345 ms row.
  const Case cases[] = {
      {0, 0, 0},           {1, 999999999, 1999}, {-1, 500000000, -500},  // -0.5 s
      {-1, 999500000, 0},                                                // -0.5 ms
      {-1, 998765500, -1},                                               // -1.2345 ms
      {-2, 0, -2000},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp t;
    t.set_seconds(c.seconds);
    t.set_nanos(c.nanos);
    EXPECT_EQ(UnixMillis(t), c.millis) << c.seconds << "s " << c.nanos << "ns";
  }
}

TEST_F(Records, NegativeTimestamp) {
  LogEvent e = Event("m");
  e.mutable_timestamp()->set_seconds(-1);
  e.mutable_timestamp()->set_nanos(500000000);
  EXPECT_THAT(JsonRecord(e), HasSubstr(R"("timestamp":"-500")"));
  // The human time uses the seconds alone: -1 is 23:59:59 on the last day of 1969, whatever the
  // nanos say.
  EXPECT_THAT(HumanRecord(e), ::testing::StartsWith("1969 Dec 31 23:59:59 UTC | "));
}

TEST_F(Records, MessageRawInHumanEscapedInJson) {
  // The human line copies quotes, line feeds and tabs as they are, so one record can span several
  // lines. JSON escapes them but leaves the two UTF-8 bytes of the accented letter alone.
  const LogEvent e = Event("say \"hi\"\nnext\tcol \xc3\xa9");
  EXPECT_THAT(HumanRecord(e), HasSubstr("| 'say \"hi\"\nnext\tcol \xc3\xa9'\n"));
  EXPECT_THAT(JsonRecord(e), HasSubstr(R"("message":"say \"hi\"\nnext\tcol )"
                                       "\xc3\xa9\""));
}

TEST_F(Records, LevelNames) {
  struct Case {
    int level;
    std::string name;
  };
  // 25 and -3 are not declared levels and therefore appear as numbers in both text formats.
  const Case cases[] = {{0, "NONE"},   {10, "DEBUG"},  {20, "INFO"}, {30, "WARN"},
                        {40, "ERROR"}, {100, "FATAL"}, {25, "25"},   {-3, "-3"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(c.level), c.name);
    LogEvent e = Event("m");
    e.set_level(static_cast<api::log::Level>(c.level));
    EXPECT_THAT(HumanRecord(e), HasSubstr(" | " + c.name + " | "));
    EXPECT_THAT(JsonRecord(e), HasSubstr("\"level\":\"" + c.name + "\""));
  }
}

TEST_F(Records, ExcludedKeysInNoFormat) {
  const LogEvent e = Event(
      "m", {{"tm_jwt", "t1"}, {"tm_jwt_claims", "t2"}, {"tm_jwt_token", "t3"}, {"keep", "k"}});
  for (auto format : {api::log::HUMAN, api::log::JSON, api::log::PROTO}) {
    const std::string record = FormatRecord(e, format);
    // "tm_jwt" is a prefix of the other two keys, so one search covers all three names; the rest
    // are their values.
    for (const char* secret : {"tm_jwt", "t1", "t2", "t3"}) {
      EXPECT_THAT(record, Not(HasSubstr(secret))) << api::log::Format_Name(format);
    }
    // Guards against passing merely because the record came out empty.
    EXPECT_THAT(record, HasSubstr("keep")) << api::log::Format_Name(format);
  }
  // The caller's event keeps its data.
  EXPECT_EQ(e.data().size(), 4u);
}

TEST_F(Records, ProtoRecordParsesBackToTheEvent) {
  const LogEvent e = Event("m", {{"a", "1"}, {"b", "2"}}, "src", api::log::WARN, "err");
  const std::string record = FormatRecord(e, api::log::PROTO);
  LogEvent back;
  // Fatal on failure, since comparing a half-parsed event would only add noise.
  ASSERT_TRUE(back.ParseFromString(record));
  EXPECT_TRUE(testing::SameEvent(back, e));
  // No delimiter: two records are the bytes of two encodings back to back.
  EXPECT_EQ(record.size(), e.ByteSizeLong());
}

TEST_F(Records, UnknownFormatIsEmpty) {
  // 7 is none of the three formats, so the switch reaches its default.
  EXPECT_EQ(FormatRecord(Event("m"), static_cast<api::log::Format>(7)), "");
}

}  // namespace
}  // namespace structlog
