#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A text that arrives in pieces is judged as the whole would be, wherever
// the seams fall: inside a sequence, between a lead byte and a bad
// continuation, right before the end.
TEST(Utf8Test, ACheckerFedInPiecesJudgesAsTheWholeText) {
  const std::vector<std::string> texts = {
      "plain ascii",
      "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80 end",  // 2-, 3- and 4-byte sequences
      "\xf0\x9f\x98\x80",                                // one 4-byte sequence, nothing else
      "ends inside \xe2\x82",                            // cut short at the end
      "bad continuation \xc3\x28 after",
      "stray \xff byte",
      "surrogate \xed\xa0\x80",
      "overlong \xe0\x80\x80",
      "lead at the end \xf0",
      "\xff",
  };
  for (const std::string& text : texts) {
    const bool whole = IsValidUtf8(text);
    // Every cut into two pieces, and every cut into pieces of one byte.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      Utf8Checker checker;
      checker.Feed(std::string_view(text).substr(0, cut));
      checker.Feed(std::string_view(text).substr(cut));
      EXPECT_EQ(checker.Valid(), whole) << text << " cut at " << cut;
    }
    Utf8Checker bytes;
    for (char c : text) bytes.Feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.Valid(), whole) << text << " byte by byte";
  }
}

}  // namespace
}  // namespace core
