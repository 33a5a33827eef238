/*
 * Checks the text functions against literal results, mostly through tables of input and output.
 * The cases sit at the edges: bytes that are not UTF-8, separators at the end, a width already
 * passed, and the characters next to the letters in ASCII. Where views are returned, their
 * addresses are compared as well as their contents.
 */
#include "core/text.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(TextTest, Quote) {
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
  // The raw strings hold the escapes as plain characters: the single byte 0x01 has to come out as
  // a backslash, x, 0 and 1 between quotes.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out);
}

TEST(TextTest, ListsPaddingAndSplitting) {
  std::vector<std::string> items{"native", "docker"};
  EXPECT_EQ(FormatList(items), "[native docker]");
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(PadRight("Version", 11), "Version    ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(JoinStrings(items, ", "), "native, docker");
  EXPECT_EQ(SplitString("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(SplitString("", ','), (std::vector<std::string>{""}));
  // The views stand in the text itself, the empty ones too.
  const std::string_view line = "a  b ";
  const std::vector<std::string_view> pieces = SplitView(line, ' ');
  EXPECT_EQ(pieces, (std::vector<std::string_view>{"a", "", "b", ""}));
  // In "a  b " the b is at index 3, and the last piece is empty at index 5, the end of the text.
  EXPECT_EQ(pieces[2].data(), line.data() + 3);
  EXPECT_EQ(pieces[3].data(), line.data() + line.size());
  EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
}

// ASCII letters fold; every other byte, UTF-8's and the punctuation next to
// the letters ('@', '[', '`', '{'), stays as it is.
TEST(TextTest, AsciiCaseFolding) {
  EXPECT_EQ(AsciiStrToLower("Content-Type: X@[`{Z]"), "content-type: x@[`{z]");
  EXPECT_EQ(AsciiStrToUpper("debug \xc3\xa9z@[`{"), "DEBUG \xc3\xa9Z@[`{");
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Expect", "expect", true},
      {"WARN", "warn", true},
      {"", "", true},
      {"a", "ab", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(TextTest, ParseBool) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(yes), true);
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(no), false);
  // Near misses: mixed case, a leading blank and a digit other than 0 or 1 are refused, not
  // guessed at.
  for (const char* bad : {"", "yes", "tRUE", " true", "2"}) {
    auto parsed = ParseBool(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Message(), "parsing " + Quote(bad) + ": invalid syntax");
  }
}

}  // namespace
}  // namespace core
