#include "core/utf8.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Utf8Test, ChecksAndRepairs) {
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
}  // namespace core
