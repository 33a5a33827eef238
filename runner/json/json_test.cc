/*
 * Tests writing, parsing and loose field reading on small literal documents. The writer test
 * compares whole output strings under both escapings, the parser test checks how much of the input
 * an error reveals, and the loose field test starts from preset values to tell a skipped member
 * from a written one.
 */
#include "runner/json/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "runner/json/fields.h"

namespace runner::json {
namespace {

using ::testing::HasSubstr;

TEST(JsonWriteTest, CompactInMemberOrderWithStringsEscapedEverywhere) {
  Value v = Value::object();
  v["z<"] = "a&b";
  // The last string ends in a cut-off UTF-8 sequence: two bytes of a three-byte character, then
  // "x". The writer is expected to put one U+FFFD for each of the two bytes and keep the "x".
  v["list"] = Value::array({1, -2.5, true, nullptr, "\xE2\x82x"});
  v["nested"] = Value::object({{"b", Value::array()}, {"a", Value::object()}});
  v["sep"] = "\u2028";
  EXPECT_EQ(Write(v, Escaping::kHtmlSafe), R"({"z\u003c":"a\u0026b","list":[1,-2.5,true,null,")"
                                           "\uFFFD\uFFFDx"
                                           R"("],"nested":{"b":[],"a":{}},"sep":"\u2028"})");
  // The standard form leaves "<", "&" and U+2028 unescaped, hence the ordinary literal around the
  // separator.
  EXPECT_EQ(Write(v, Escaping::kStandard), R"({"z<":"a&b","list":[1,-2.5,true,null,")"
                                           "\uFFFD\uFFFDx"
                                           R"("],"nested":{"b":[],"a":{}},"sep":")"
                                           "\u2028"
                                           R"("})");
  EXPECT_EQ(Write(Value("plain"), Escaping::kHtmlSafe), R"("plain")");
  // Sorting reaches the nested object too, where "a" now comes before "b", while array elements
  // keep their places.
  EXPECT_EQ(Write(SortedDeep(v), Escaping::kHtmlSafe),
            R"({"list":[1,-2.5,true,null,")"
            "\uFFFD\uFFFDx"
            R"("],"nested":{"a":{},"b":[]},"sep":"\u2028","z\u003c":"a\u0026b"})");
}

// Byte positions count from 1. In the first case the brace, the ten bytes of "password" with its
// quotes and the colon fill bytes 1 to 12, so the fault is at 13. Input that ends early is
// reported one past its last byte: 6 for five bytes, 1 for none.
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
  // A repeated name keeps its first place but takes its last value, so "b" stays ahead of "a" and
  // holds 3.
  auto doc = Parse(R"({"b":1,"a":2,"b":3})", SyntaxErrors::kQuoted);
  ASSERT_TRUE(doc);
  EXPECT_EQ(Write(*doc, Escaping::kStandard), R"({"b":3,"a":2})");
}

TEST(JsonLooseFieldsTest, TakeWhatIsOfTheirTypeAndSkipTheRest) {
  struct Record {
    // Presets that differ from default values, so that clearing a field by mistake would show.
    std::string text = "kept";
    int64_t number = -1;
    std::vector<std::string> list{"kept"};
    std::map<std::string, std::string> map{{"kept", "yes"}};
  };
  auto decode = [](std::string_view text) {
    Record r;
    // The table points into `r`, so it is used up before the record is returned.
    const LooseField fields[] = {
        LooseTextField("Text", &r.text),
        LooseIntegerField("Number", &r.number),
        LooseTextListField("List", &r.list),
        LooseTextMapField("Map", &r.map),
    };
    auto doc = Parse(text, SyntaxErrors::kQuoted);
    // The message is evaluated only if the check fails, so error() is not called on a successful
    // result.
    EXPECT_TRUE(doc) << doc.error().Message();
    if (doc) DecodeLooseRecord(*doc, fields);
    return r;
  };
  Record all = decode(R"({"text":"a","Number":7,"List":["x",1,"y"],"Map":{"k":"v","n":2},"o":1})");
  EXPECT_EQ(all.text, "a");  // names match without regard to letter case
  EXPECT_EQ(all.number, 7);
  EXPECT_EQ(all.list, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(all.map, (std::map<std::string, std::string>{{"k", "v"}}));

  // The first two documents have members of unusable types, among them 1.5 for an integer and
  // nulls. The last two are not objects at all, so no field is called.
  for (std::string_view text :
       {R"({"Text":1,"Number":1.5,"List":{},"Map":[],"Other":null})",
        R"({"Text":null,"Number":null,"List":null,"Map":null})", R"(["Text","a"])", "7"}) {
    SCOPED_TRACE(text);
    Record none = decode(text);
    EXPECT_EQ(none.text, "kept");
    EXPECT_EQ(none.number, -1);
    EXPECT_EQ(none.list, std::vector<std::string>{"kept"});
    EXPECT_EQ(none.map.count("kept"), 1u);
  }
}

}  // namespace
}  // namespace runner::json
