#include "core/block_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace core {
namespace {

// A text of a few megabytes, so that it spans blocks of every size.
std::string Text(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  return text;
}

// Written in pieces of awkward sizes, read back in its blocks with backing
// up at each, the bytes come back in order, none lost or read twice.
TEST(BlockBufferTest, WhatIsWrittenInPiecesIsReadBackInOrder) {
  const std::string text = Text(3 << 20);
  for (size_t piece : {size_t{1}, size_t{4095}, size_t{65537}, text.size()}) {
    SCOPED_TRACE(piece);
    BlockBuffer buffer;
    for (size_t at = 0; at < text.size(); at += piece) {
      buffer.Append(std::string_view(text).substr(at, piece));
    }
    ASSERT_EQ(buffer.size(), text.size());
    EXPECT_EQ(buffer.ToString(), text);
    std::string read;
    for (std::string_view got = buffer.Next(); !got.empty(); got = buffer.Next()) {
      // Half of each piece is handed back and read again with the next.
      const size_t back = got.size() / 2;
      read.append(got.substr(0, got.size() - back));
      buffer.ReadBackUp(back);
      if (back == 0) continue;
      std::string_view again = buffer.Next();
      ASSERT_EQ(again.size(), back);
      read.append(again);
      EXPECT_EQ(buffer.bytes_read(), read.size());
    }
    EXPECT_EQ(read, text);
    EXPECT_TRUE(buffer.empty());
  }
}

// A buffer handed on leaves nothing behind, and the one it went to reads
// from where the first had got to.
TEST(BlockBufferTest, AMovedBufferLeavesItsSourceEmpty) {
  const std::string text = Text(100000);
  BlockBuffer source;
  source.Append(text);
  const size_t first = source.Next().size();
  BlockBuffer moved = std::move(source);
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): what is left is the point
  EXPECT_EQ(source.ToString(), "");
  EXPECT_TRUE(source.Next().empty());
  EXPECT_EQ(moved.size(), text.size() - first);
  EXPECT_EQ(moved.ToString(), text.substr(first));
  source.Append("again");
  EXPECT_EQ(source.ToString(), "again");
}

// What is written once the reader has been handed everything is read next,
// not freed with the block the reader was in.
TEST(BlockBufferTest, WhatIsWrittenAfterAReadIsReadNext) {
  BlockBuffer buffer;
  buffer.Append("abc");
  EXPECT_EQ(buffer.Next(), "abc");
  buffer.Append("def");
  EXPECT_EQ(buffer.size(), 3u);
  EXPECT_EQ(buffer.Next(), "def");
  EXPECT_TRUE(buffer.Next().empty());
  EXPECT_TRUE(buffer.empty());
}

// Written in place, the space given back is not part of the text; what is
// left unread stays whole for ToString.
TEST(BlockBufferTest, SpaceWrittenInPlaceCountsOnlyAsFarAsItWasUsed) {
  BlockBuffer buffer;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::span<char> free = buffer.NextFree();
    const std::string word = "word" + std::to_string(i) + ";";
    ASSERT_GE(free.size(), 1u);
    const size_t n = std::min(free.size(), word.size());
    std::memcpy(free.data(), word.data(), n);
    buffer.WriteBackUp(free.size() - n);
    expected.append(word.substr(0, n));
  }
  EXPECT_EQ(buffer.size(), expected.size());
  std::string_view first = buffer.Next();
  EXPECT_EQ(first, std::string_view(expected).substr(0, first.size()));
  EXPECT_EQ(buffer.ToString(), expected.substr(first.size()));
}

}  // namespace
}  // namespace core
