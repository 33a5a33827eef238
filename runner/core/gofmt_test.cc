#include "runner/core/gofmt.h"

#include <gtest/gtest.h>

namespace runner::core {
namespace {

using std::chrono::nanoseconds;

TEST(GoFormat, Durations) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1'500, "1.5µs"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {-1'500'000'000, "-1.5s"},
      {90'000'000'000, "1m30s"},
      {60'000'000'000, "1m0s"},
      {3'600'000'000'000, "1h0m0s"},
      {55'000'000'000, "55s"},
      {100'000'000, "100ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(GoFormat, ParseDurationReadsWhatFormatWrites) {
  for (int64_t ns :
       {0L, 1L, 1'500L, 1'500'000L, 90'000'000'000L, 3'600'000'000'000L, -1'500'000'000L}) {
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
  EXPECT_EQ(ParseDuration("1h30m")->count(), 5'400'000'000'000);
  EXPECT_EQ(ParseDuration("300ms")->count(), 300'000'000);
  for (const char* bad : {"", "55", "1x", "s", "1.5", "--1s"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseDuration("55").error().Message(), "time: missing unit in duration \"55\"");
}

TEST(GoFormat, Quote) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"\xff", R"("\xff")"},
      {"héllo", "\"héllo\""},
      {"\u2028", R"("\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(GoFormat, ListsPaddingAndSplitting) {
  std::vector<std::string> items{"native", "docker"};
  EXPECT_EQ(FormatList(items), "[native docker]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(PadRight("Version", 11), "Version    ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(JoinStrings(items, ", "), "native, docker");
  EXPECT_EQ(SplitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SplitString("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
}

TEST(GoFormat, Paths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},       {"a/b", "a/b"},   {"./a//b/", "a/b"},
      {"a/../b", "b"}, {"../x", "../x"}, {"a/../../x", "../x"},
      {"/../x", "/x"}, {"/", "/"},       {"a/./b/..", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
  EXPECT_EQ(JoinPath({"/work", "", "jobs/", "../x"}), "/work/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

TEST(GoFormat, Utf8Repair) {
  EXPECT_TRUE(IsValidUtf8("héllo"));
  EXPECT_FALSE(
      IsValidUtf8("a\xff"
                  "b"));
  EXPECT_EQ(ToValidUtf8("a\xff\xfe"
                        "b"),
            "a\uFFFD\uFFFDb");
  EXPECT_EQ(ToValidUtf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD") << "surrogates are invalid";
}

}  // namespace
}  // namespace runner::core
