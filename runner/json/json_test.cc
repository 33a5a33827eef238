#include "runner/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::json {
namespace {

using ::testing::HasSubstr;

TEST(JsonWriteTest, CompactInMemberOrderWithStringsEscapedEverywhere) {
  Value v = Value::object();
  v["z<"] = "a&b";
  v["list"] = Value::array({1, -2.5, true, nullptr, "\xE2\x82x"});
  v["nested"] = Value::object({{"b", Value::array()}, {"a", Value::object()}});
  v["sep"] = "\u2028";
  EXPECT_EQ(Write(v, Escaping::kHtmlSafe), R"({"z\u003c":"a\u0026b","list":[1,-2.5,true,null,")"
                                           "\uFFFD\uFFFDx"
                                           R"("],"nested":{"b":[],"a":{}},"sep":"\u2028"})");
  EXPECT_EQ(Write(v, Escaping::kStandard), R"({"z<":"a&b","list":[1,-2.5,true,null,")"
                                           "\uFFFD\uFFFDx"
                                           R"("],"nested":{"b":[],"a":{}},"sep":")"
                                           "\u2028"
                                           R"("})");
  EXPECT_EQ(Write(Value("plain"), Escaping::kHtmlSafe), R"("plain")");
  EXPECT_EQ(Write(SortedDeep(v), Escaping::kHtmlSafe),
            R"({"list":[1,-2.5,true,null,")"
            "\uFFFD\uFFFDx"
            R"("],"nested":{"a":{},"b":[]},"sep":"\u2028","z\u003c":"a\u0026b"})");
}

TEST(JsonParseTest, ErrorsQuoteTheTextOnlyWhenAsked) {
  const struct {
    std::string name, text, quoted, position_only;
  } cases[] = {
      {"broken literal", R"({"password":s3cret})", "invalid JSON: ", "invalid JSON near byte 13"},
      {"cut short", R"({"a":)", "invalid JSON: ", "invalid JSON near byte 6"},
      {"empty", "", "invalid JSON: ", "invalid JSON near byte 1"},
      {"number too large", R"({"a":1e999})", "invalid JSON: ", "invalid JSON: number out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto quoted = Parse(c.text, SyntaxErrors::kQuoted);
    ASSERT_FALSE(quoted);
    EXPECT_THAT(quoted.error().Message(), ::testing::StartsWith(c.quoted));
    auto position = Parse(c.text, SyntaxErrors::kPositionOnly);
    ASSERT_FALSE(position);
    EXPECT_EQ(position.error().Message(), c.position_only);
    EXPECT_THAT(position.error().Message(), ::testing::Not(HasSubstr("s3cret")));
  }
  auto doc = Parse(R"({"b":1,"a":2,"b":3})", SyntaxErrors::kQuoted);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Write(*doc, Escaping::kStandard), R"({"b":3,"a":2})");
}

}  // namespace
}  // namespace runner::json
