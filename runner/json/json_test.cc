#include "runner/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.h"

namespace runner::json {
namespace {

using ::testing::HasSubstr;

TEST(JsonStringTest, EscapesInEitherForm) {
  struct Case {
    std::string name;
    std::string in;
    std::string html_safe;  // without the surrounding quotes
    std::string standard;   // "=" for the same as html_safe
  };
  std::vector<Case> cases = {
      {"plain", "hello world", "hello world", "="},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "="},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f", "="},
      {"other controls", std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f", "="},
      {"escape is lower-case hex", "\x1b[0m", "\\u001b[0m", "="},
      {"delete unchanged", "\x7f", "\x7f", "="},
      {"html characters", "<a href=x>&</a>", "\\u003ca href=x\\u003e\\u0026\\u003c/a\\u003e",
       "<a href=x>&</a>"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c", "a\u2028b\u2029c"},
      {"other multi-byte kept", "é€😀\u2027\u202a", "é€😀\u2027\u202a", "="},
      {"stray continuation byte", "a\x80z", "a\uFFFDz", "="},
      {"truncated sequence: one per byte", "\xE2\x82", "\uFFFD\uFFFD", "="},
      {"truncated before ascii", "\xE2\x82x", "\uFFFD\uFFFDx", "="},
      {"overlong form", "\xC0\xAF", "\uFFFD\uFFFD", "="},
      {"overlong three-byte", "\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD", "="},
      {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD", "="},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", "="},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "="},
      {"invalid lead byte", "\xFF", "\uFFFD", "="},
      {"a separator cut short", "\xE2\x80", "\uFFFD\uFFFD", "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Escaping escaping : {Escaping::kHtmlSafe, Escaping::kStandard}) {
      const std::string& want =
          escaping == Escaping::kHtmlSafe || c.standard == "=" ? c.html_safe : c.standard;
      std::string out;
      AppendJsonString(out, c.in, escaping);
      EXPECT_EQ(out, "\"" + want + "\"");
      // Whatever the input, a JSON reader gets the input back with bad bytes
      // replaced.
      EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), core::ToValidUtf8(c.in));
    }
  }
}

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
