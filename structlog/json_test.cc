/*
 * Checks key order, exclusion, escaping and the empty result of the JSON writers.
 */
#include "structlog/json.h"

#include <gtest/gtest.h>

namespace structlog {
namespace {

// Byte order puts "B" (0x42) before "a" (0x61) and 0xC3 last; comparing signed chars would put
// 0xC3 first.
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
  // In the raw literal, \n is a backslash and an n: the escaped line feed.
  EXPECT_EQ(ObjectJson({{"k", "v\n"}}), R"( {"k":"v\n"})");
}

}  // namespace
}  // namespace structlog
