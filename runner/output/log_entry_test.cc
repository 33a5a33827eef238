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
    std::string lines = FormatLogLines(c.in, "stderr", "D");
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

}  // namespace
}  // namespace runner::output
