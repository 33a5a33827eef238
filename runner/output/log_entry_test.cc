#include "runner/output/log_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace runner::output {
namespace {

using namespace std::chrono;

TEST(LogEntryTest, DateIsUtcWithThreeFractionDigits) {
  struct Case {
    system_clock::time_point t;
    std::string want;
  };
  auto base = sys_days{2024y / May / 1} + 12h + 3min + 4s;
  std::vector<Case> cases = {
      {base, "2024-05-01T12:03:04.000Z"},
      {base + 120ms, "2024-05-01T12:03:04.120Z"},
      {base + 999ms + 999us, "2024-05-01T12:03:04.999Z"},  // truncated, not rounded
      {sys_days{1999y / December / 31} + 23h + 59min + 59s + 7ms, "1999-12-31T23:59:59.007Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogDate(c.t), c.want);
}

TEST(LogEntryTest, EntryMembersInOrderWithoutWhiteSpace) {
  std::string out;
  AppendLogEntry(out, "2024-05-01T12:03:04.120Z", "a <b>\r", "stdout");
  EXPECT_EQ(out,
            R"({"date":"2024-05-01T12:03:04.120Z","log":"a \u003cb\u003e\r","stream":"stdout"})"
            "\n");
}

TEST(LogEntryTest, LinesSplitAtNewlinesOnly) {
  struct Case {
    std::string in;
    std::vector<std::string> logs;
  };
  std::vector<Case> cases = {
      {"a\nb\n", {"a", "b"}}, {"a\n\nb", {"a", "", "b"}}, {"\n", {""}}, {"x", {"x"}}, {"", {}},
      {"a\r\n", {"a\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string lines;
    EXPECT_EQ(AppendLogLines(lines, c.in, "stderr", "D"), c.in.size());
    std::vector<std::string> logs;
    size_t start = 0;
    for (size_t nl; (nl = lines.find('\n', start)) != std::string::npos; start = nl + 1) {
      auto entry = nlohmann::json::parse(lines.substr(start, nl - start));
      EXPECT_EQ(entry["date"], "D");
      EXPECT_EQ(entry["stream"], "stderr");
      logs.push_back(entry["log"]);
    }
    EXPECT_EQ(start, lines.size());
    EXPECT_EQ(logs, c.logs);
  }
}

// A writer's batches, each appended to a buffer it empties in between,
// make exactly the text of all lines at once: no line lost, doubled or cut.
TEST(LogEntryTest, BatchesMakeTheSameLinesAsOneCall) {
  const std::string in = "one\n\ntwo <3>\nthree\nlast without newline";
  std::string whole;
  AppendLogLines(whole, in, "stdout", "D");
  for (size_t batch : {size_t{1}, size_t{60}, size_t{150}, whole.size()}) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    std::string joined, buffer = "left from before\n";
    size_t calls = 0;
    for (size_t from = 0; from < in.size(); ++calls) {
      buffer.clear();
      from = AppendLogLines(buffer, in, "stdout", "D", from, batch);
      EXPECT_TRUE(from == in.size() || buffer.size() >= batch) << buffer;
      joined += buffer;
    }
    EXPECT_EQ(joined, whole);
    // One line per call when a line fills a batch.
    if (batch == 1) {
      EXPECT_EQ(calls, 5u);
    }
  }
}

// The lines of a text are the entries of each line, byte for byte, their
// date and stream escaped as in a single entry.
TEST(LogEntryTest, LinesAreTheEntriesOfEachLine) {
  const std::string in = "a <b> & \"c\"\n\xff\xe2\x80\xa8\t\n\nlast";
  for (const std::string& stream : {std::string("stdout"), std::string("s<\"&>\x01")}) {
    SCOPED_TRACE(stream);
    std::string lines;
    AppendLogLines(lines, in, stream, "2024-05-01T12:00:00.120Z<&>");
    std::string entries;
    for (const char* log : {"a <b> & \"c\"", "\xff\xe2\x80\xa8\t", "", "last"}) {
      AppendLogEntry(entries, "2024-05-01T12:00:00.120Z<&>", log, stream);
    }
    EXPECT_EQ(lines, entries);
  }
}

}  // namespace
}  // namespace runner::output
