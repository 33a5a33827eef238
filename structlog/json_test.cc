#include "structlog/json.h"

#include <gtest/gtest.h>

namespace structlog {
namespace {

TEST(WriteJsonString, EscapesOnlyQuoteBackslashAndControlBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01", R"("\u0001")"},
      {"\x1b", R"("\u001b")"},
      {"\x1f", R"("\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"a/b", R"("a/b")"},
      {"gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},  // UTF-8 as it is
      {"bad \xff\xfe \xc3", "\"bad \xff\xfe \xc3\""},    // invalid bytes raw
      {"<script>&", R"("<script>&")"},                   // no HTML escaping
  };
  for (const auto& c : cases) {
    std::string out = "x";
    WriteJsonString(out, c.in);
    EXPECT_EQ(out, "x" + c.out) << "input bytes: " << testing::PrintToString(c.in);
  }
}

TEST(DataJson, SortedByBytesWithExcludedKeysLeftOut) {
  google::protobuf::Map<std::string, std::string> data;
  data["b"] = "2";
  data["a"] = "1";
  data["\xc3\xa9"] = "high byte sorts last";
  data["B"] = "upper before lower";
  data["secret"] = "x";
  EXPECT_EQ(DataJson(data, {"secret"}), R"( {"B":"upper before lower","a":"1","b":"2",")"
                                        "\xc3\xa9"
                                        R"(":"high byte sorts last"})");
}

TEST(DataJson, EmptyWhenNothingRemains) {
  google::protobuf::Map<std::string, std::string> data;
  EXPECT_EQ(DataJson(data, {}), "");
  data["only"] = "x";
  EXPECT_EQ(DataJson(data, {"only"}), "");
  EXPECT_EQ(ObjectJson({}), "");
  EXPECT_EQ(ObjectJson({{"k", "v\n"}}), R"( {"k":"v\n"})");
}

}  // namespace
}  // namespace structlog
