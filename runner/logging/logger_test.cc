/*
 * Compares formatted log lines with exact text, then runs a Logger against recording sinks. The
 * formatting cases hand FormatLine and FormatTime one fixed instant and set the TZ variable first,
 * because the same instant is written differently in each zone. The Logger cases take their time
 * from a fake clock and leave the zone alone, so they match the time only by shape or against
 * FormatLine itself.
 */
#include "runner/logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "runner/logging/recording_sink.h"
#include "testsupport/fake_clock.h"

namespace runner::logging {
namespace {

using namespace std::chrono_literals;

// 2025-01-31T14:05:09.123Z
const auto kWhen =
    std::chrono::sys_days{std::chrono::January / 31 / 2025} + 14h + 5min + 9s + 123ms;

// Sets the local time zone for the test and restores it.
class TimeZone {
 public:
  // TZ belongs to the whole process, so no other thread may be using local time meanwhile. Without
  // tzset the C library could go on with the zone it read earlier.
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv runs, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    // A variable that was absent is removed again; setting it to an empty string would not mean
    // the same to the C library.
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

struct LineCase {
  // Becomes the suffix of the test's name, so it must be unique and hold no spaces or punctuation.
  std::string name;
  Level level;
  std::string message;
  Fields fields;
  std::string line;
};

class GoldenLines : public ::testing::TestWithParam<LineCase> {};

// The zone is set before the line is formatted. The 123 ms of kWhen must not show, since lines
// carry whole seconds.
TEST_P(GoldenLines, Format) {
  TimeZone utc("UTC");
  const LineCase& tc = GetParam();
  EXPECT_EQ(FormatLine(tc.level, tc.message, tc.fields, kWhen), tc.line);
}

// Fields are listed out of key order on purpose: nl, tab, back, uni, eq must come out as back, eq,
// nl, tab, uni. The "ü" and "ß" force quotes but are not themselves escaped.
const LineCase kLines[] = {
    {"Plain",
     Level::kInfo,
     "Starting",
     {},
     "time=\"2025-01-31T14:05:09Z\" level=info msg=Starting\n"},
    {"MessageWithSpacesAndColon",
     Level::kInfo,
     "Runner ID: r-1",
     {},
     "time=\"2025-01-31T14:05:09Z\" level=info msg=\"Runner ID: r-1\"\n"},
    {"WarningSpelling",
     Level::kWarn,
     "careful",
     {},
     "time=\"2025-01-31T14:05:09Z\" level=warning msg=careful\n"},
    {"EveryLevelName", Level::kPanic, "p", {}, "time=\"2025-01-31T14:05:09Z\" level=panic msg=p\n"},
    {"FieldsSortedByKey",
     Level::kError,
     "poll failed",
     {{"url", "https://s/api/v1/poll"}, {"error", "boom: timeout"}, {"job", "42"}},
     "time=\"2025-01-31T14:05:09Z\" level=error msg=\"poll failed\" error=\"boom: timeout\" "
     "job=42 url=\"https://s/api/v1/poll\"\n"},
    {"BareCharacters",
     Level::kDebug,
     "a-b.c/d@e^f_g+h0",
     {{"k", "A-Z.09/x@y^z_w+v"}},
     "time=\"2025-01-31T14:05:09Z\" level=debug msg=a-b.c/d@e^f_g+h0 k=A-Z.09/x@y^z_w+v\n"},
    {"QuotesAndEscapes",
     Level::kInfo,
     "say \"hi\"",
     {{"nl", "a\nb"}, {"tab", "a\tb"}, {"back", "a\\b"}, {"uni", "grüße"}, {"eq", "a=b"}},
     "time=\"2025-01-31T14:05:09Z\" level=info msg=\"say \\\"hi\\\"\" back=\"a\\\\b\" "
     "eq=\"a=b\" nl=\"a\\nb\" tab=\"a\\tb\" uni=\"grüße\"\n"},
    {"EmptyValueWrittenAsNothing",
     Level::kInfo,
     "m",
     {{"empty", ""}, {"z", "1"}},
     "time=\"2025-01-31T14:05:09Z\" level=info msg=m empty= z=1\n"},
    {"EmptyMessageLeftOut",
     Level::kTrace,
     "",
     {{"k", "v"}},
     "time=\"2025-01-31T14:05:09Z\" level=trace k=v\n"},
};

INSTANTIATE_TEST_SUITE_P(Logger, GoldenLines, ::testing::ValuesIn(kLines),
                         [](const auto& info) { return info.param.name; });

TEST(FormatTime, LocalTimeWithZoneOffset) {
  {
    TimeZone tz("UTC");
    EXPECT_EQ(FormatTime(kWhen), "2025-01-31T14:05:09Z");
  }
  {
    // POSIX zone strings count hours west of Greenwich, so CET-1 is one hour ahead of UTC. January
    // falls outside the daylight rule, hence +01:00 and 15:05.
    TimeZone tz("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(FormatTime(kWhen), "2025-01-31T15:05:09+01:00");
  }
  {
    // Five and a half hours behind UTC: 14:05 becomes 08:35. This covers the negative sign and an
    // offset with minutes.
    TimeZone tz("XYZ+5:30");
    EXPECT_EQ(FormatTime(kWhen), "2025-01-31T08:35:09-05:30");
  }
}

// "warnings" and " info" show that the whole name has to match: no prefix is accepted and no blank
// is trimmed.
TEST(ParseLevel, NamesWithoutRegardToCase) {
  const std::pair<std::string, std::optional<Level>> cases[] = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal},   {"Error", Level::kError},
      {"warn", Level::kWarn},   {"WARNING", Level::kWarn},  {"info", Level::kInfo},
      {"Debug", Level::kDebug}, {"trace", Level::kTrace},   {"verbose", std::nullopt},
      {"", std::nullopt},       {"warnings", std::nullopt}, {" info", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLevel(name), want) << name;
}

using Recorder = RecordingSink;

TEST(Logger, LevelFiltersAndEverySinkGetsTheLine) {
  testsupport::FakeClock clock;
  Logger logger(clock);
  auto a = std::make_shared<Recorder>();
  auto b = std::make_shared<Recorder>();
  logger.SetSinks({a, b});
  logger.SetLevel(Level::kWarn);
  // Severity falls as the number rises: with the level at kWarn (3), kError (2) passes and kInfo
  // (4) does not.
  EXPECT_TRUE(logger.Enabled(Level::kError));
  EXPECT_FALSE(logger.Enabled(Level::kInfo));
  logger.Log(Level::kInfo, "dropped");
  logger.Log(Level::kWarn, "kept", {{"k", "v"}});
  ASSERT_EQ(a->lines.size(), 1u);
  EXPECT_EQ(a->lines, b->lines);
  // The zone is not set here, so the pattern takes either "Z" or a numeric offset.
  EXPECT_THAT(a->lines[0],
              ::testing::MatchesRegex("time=\"[0-9T:-]+(Z|[+-][0-9][0-9]:[0-9][0-9])\" "
                                      "level=warning msg=kept k=v\n"));
  // Stamped by the logger's clock.
  EXPECT_EQ(a->lines[0], FormatLine(Level::kWarn, "kept", {{"k", "v"}}, clock.WallNow()));
}

TEST(Logger, ConcurrentLinesStayWhole) {
  testsupport::FakeClock clock;
  Logger logger(clock);
  auto rec = std::make_shared<Recorder>();
  logger.SetSinks({rec});
  logger.SetLevel(Level::kTrace);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        logger.Log(Level::kInfo, "line", {{"t", std::to_string(t)}, {"i", std::to_string(i)}});
        // Sets the level it already has, so no line is lost while the store runs alongside other
        // threads' logging.
        if (i % 50 == 0) logger.SetLevel(Level::kTrace);
      }
    });
  }
  // After the joins nobody writes any more, so the lines can be read without the recorder's mutex.
  for (auto& th : threads) th.join();
  ASSERT_EQ(rec->lines.size(), 1600u);
  // Keys are sorted, so i comes before t although it is passed second. Two lines run together
  // would fail the full match.
  std::regex shape("time=\"[^\"]+\" level=info msg=line i=[0-9]+ t=[0-7]\n");
  for (const std::string& l : rec->lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace runner::logging
