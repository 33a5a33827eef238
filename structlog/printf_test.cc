/*
 * Runs tables of format strings through Sprintf and compares the text byte for byte. The first
 * table covers verbs applied to values that suit them, the second padding and sign flags, the
 * third arguments that do not fit the format and so appear as "%!" markers inside the result.
 */
#include "structlog/printf.h"

#include <gtest/gtest.h>

#include "pagination.pb.h"
#include "property.pb.h"

namespace structlog {
namespace {

using namespace std::chrono_literals;
using core::Error;

TEST(Sprintf, Verbs) {
  api::UserPass login;
  login.set_username("ann");
  struct Case {
    std::string format;
    Args args;
    std::string want;
  };
  const Error err = Error::New("disk full");
  // Durations depend on the verb: 90s is "1m30s" under %s, while 2us under %d is its nanosecond
  // count, 2000. %x on a text gives the hex of its bytes, so "hi" becomes 6869.
  const Case cases[] = {
      {"plain", {}, "plain"},
      {"100%%", {}, "100%"},
      {"%v %v %v %v", {1, -2, uint64_t{3}, true}, "1 -2 3 true"},
      {"%d|%x|%x", {255, 255, -255}, "255|ff|-ff"},
      {"%s and %v", {"text", std::string("more")}, "text and more"},
      {"%q", {"a \"b\"\n"}, R"("a \"b\"\n")"},
      {"%x", {"hi"}, "6869"},
      {"%v|%s|%w|%+v", {err, err, err, err}, "disk full|disk full|disk full|disk full"},
      {"%v|%s|%d", {1500ms, 90s, 2us}, "1.5s|1m30s|2000"},
      {"%v", {login}, R"(username: "ann")"},
      {"%v|%v", {nullptr, std::optional<Error>()}, "<nil>|<nil>"},
      {"%v %v %v %v %v", {1.5, 1e6, 123456.0, 0.0001, 1e-5}, "1.5 1e+06 123456 0.0001 1e-05"},
      {"%v %v", {1234567.0, -0.0}, "1.234567e+06 -0"},
      {"%c", {'x'}, "%!c(string=x)"},
  };
  // The format is streamed so that a failure names its row, and EXPECT lets later rows run.
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

TEST(Sprintf, WidthsAndFlags) {
  struct Case {
    std::string format;
    Args args;
    std::string want;
  };
  // A negative width taken from the arguments means left alignment, so -4 with "ab" gives two
  // trailing spaces. Zero padding goes after the sign and the sign counts toward the width, as in
  // "-0042".
  const Case cases[] = {
      {"[%5d]", {42}, "[   42]"},
      {"[%-5d]", {42}, "[42   ]"},
      {"[%05d]", {-42}, "[-0042]"},
      {"[%+d]", {42}, "[+42]"},
      {"[%6s]", {"ab"}, "[    ab]"},
      {"[%-6s]", {"ab"}, "[ab    ]"},
      {"[%-*s]", {6, "ab"}, "[ab    ]"},
      {"[%*s]", {-4, "ab"}, "[ab  ]"},
      {"[%4s]", {"\xc3\xa9t\xc3\xa9"}, "[ \xc3\xa9t\xc3\xa9]"},  // width in characters
      {"[%2s]", {"longer"}, "[longer]"},
      {"[%*s]", {"x", "ab"}, "[%!(BADWIDTH)ab]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

TEST(Sprintf, MismatchesAreShownNotHidden) {
  struct Case {
    std::string format;
    Args args;
    std::string want;
  };
  // The number of arguments is checked as well: a verb with none left prints MISSING, and
  // leftovers are listed with their types at the end.
  const Case cases[] = {
      {"%d", {"hi"}, "%!d(string=hi)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {true}, "%!d(bool=true)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%w", {"not an error"}, "%!w(string=not an error)"},
      {"%s", {nullptr}, "%!s(<nil>)"},
      {"%d", {api::Pagination()}, "%!d(*api.Pagination=)"},
      {"%d and %s", {1}, "1 and %!s(MISSING)"},
      {"%d", {1, "two", 3}, "1%!(EXTRA string=two, int=3)"},
      {"ends with %", {}, "ends with %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.args), c.want) << c.format;
}

}  // namespace
}  // namespace structlog
