#include "runner/cmd/token_input.h"

#include <gtest/gtest.h>

#include <sstream>

namespace runner::cmd {
namespace {

TEST(ReadTokenLine, Table) {
  const std::string longest(kMaxTokenLine, 't');
  struct Case {
    std::string name, input, want, error;
  } cases[] = {
      {"blanks around and a CRLF end", "  tok.en\t \r\nsecond line\n", "tok.en", ""},
      {"no line break at the end", "tok", "tok", ""},
      {"empty input", "", "", ""},
      {"first line blank, later lines ignored", " \nreal\n", "", ""},
      {"longest line accepted", longest + "\r\n", longest, ""},
      {"longer line refused", longest + "x\n", "", "token line longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    auto got = ReadTokenLine(in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(ReadTokenLine, LeavesLaterLinesInTheStream) {
  std::istringstream in("first\nsecond\n");
  ASSERT_EQ(*ReadTokenLine(in), "first");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "second");
}

}  // namespace
}  // namespace runner::cmd
