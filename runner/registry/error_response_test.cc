/*
 * Checks in one table which error bodies can be read and what texts they give.
 */
#include "runner/registry/error_response.h"

#include <gtest/gtest.h>

namespace runner::registry {
namespace {

TEST(ParseErrorResponse, LenientMemberNames) {
  struct Case {
    std::string body;
    bool parses;
    std::string message, code;
  };
  // When two names differ only in letter case, the later member wins. A null member, or null as
  // the whole body, reads as empty texts, while a number, an array or an empty body gives nothing.
  const std::vector<Case> cases = {
      {R"({"message":"name taken","code":"conflict"})", true, "name taken", "conflict"},
      {R"({"Message":"a","CODE":"b","extra":[1,2]})", true, "a", "b"},
      {R"({"message":"first","MESSAGE":"second"})", true, "second", ""},
      {R"({"message":null})", true, "", ""},
      {R"({"message":""})", true, "", ""},
      {"null", true, "", ""},
      {R"({"message":42})", false, "", ""},
      {R"(["message"])", false, "", ""},
      {"<html><body>Internal Server Error</body></html>", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = ParseErrorResponse(c.body);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->message, c.message);
    EXPECT_EQ(parsed->code, c.code);
  }
}

}  // namespace
}  // namespace runner::registry
