#include "runner/output/log_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace runner::output {
namespace {

using namespace std::chrono;

TEST(LogEntryTest, EscapesAsTheServiceExpects) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  std::vector<Case> cases = {
      {"plain", "hello world", "hello world"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"other controls", std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"escape is lower-case hex", "\x1b[0m", "\\u001b[0m"},
      {"delete unchanged", "\x7f", "\x7f"},
      {"html characters", "<a href=x>&</a>", "\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"other multi-byte kept", "é€😀\u2027\u202a", "é€😀\u2027\u202a"},
      {"stray continuation byte", "a\x80z", "a\uFFFDz"},
      {"truncated sequence: one per byte", "\xE2\x82", "\uFFFD\uFFFD"},
      {"truncated before ascii", "\xE2\x82x", "\uFFFD\uFFFDx"},
      {"overlong form", "\xC0\xAF", "\uFFFD\uFFFD"},
      {"overlong three-byte", "\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"invalid lead byte", "\xFF", "\uFFFD"},
      {"a separator cut short", "\xE2\x80", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"");
    // Whatever the input, a JSON reader gets the input back with bad bytes
    // replaced.
    EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), core::ToValidUtf8(c.in));
  }
}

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
