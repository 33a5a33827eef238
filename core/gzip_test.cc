/*
 * Checks gzip from both ends: what libdeflate compresses must come back unchanged through zlib,
 * and bad input must give an exact error text. In the round trip, a one-off call and a compressor
 * kept across inputs must also agree byte for byte. Most failure cases start from one good member
 * and alter it.
 */
#include "core/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace core {
namespace {

std::string RandomLetters(size_t n) {
  // The fixed seed gives the same letters on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string data;
  for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>('a' + rng() % 26));
  return data;
}

std::string AllBytes(size_t n) {
  std::string data;
  // 7 is odd, so i * 7 modulo 256 takes all 256 byte values before repeating: 36 gives 252, 37
  // gives 3.
  for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i * 7));
  return data;
}

// Compressed by libdeflate, read back by zlib. A compressor kept over many
// members makes each one as a fresh one would, small after large too.
TEST(GzipTest, EveryLevelMakesOneMemberThatDecompressesToTheData) {
  // The long inputs exceed the 64 KiB output buffer of GzipDecompress, so its loop has to run
  // several times.
  const std::vector<std::string> inputs = {std::string(),       "x", RandomLetters(200000),
                                           AllBytes(300000),    "x", RandomLetters(200000),
                                           std::string("short")};
  for (int level : {kGzipStored, 1, kGzipDefaultLevel, 9}) {
    GzipCompressor kept(level);
    for (const std::string& data : inputs) {
      SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(data.size()) +
                   " bytes");
      Result<std::string> gz = GzipCompress(data, level);
      ASSERT_TRUE(gz) << gz.error().Message();
      // A view into the kept compressor's buffer, which the next Compress overwrites, so it is
      // compared within this round.
      Result<std::string_view> again = kept.Compress(data);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(*again, *gz);
      // A gzip header takes at least 10 bytes and the trailer 8, even for empty data.
      ASSERT_GE(gz->size(), 18u);
      EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
      Result<std::string> back = GzipDecompress(*gz);
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(*back, data);
    }
  }
}

TEST(GzipTest, StoredLevelLeavesTheDataAsItIs) {
  const std::string data = "a descriptor's bytes, stored";
  Result<std::string> gz = GzipCompress(data, kGzipStored);
  ASSERT_TRUE(gz);
  EXPECT_NE(gz->find(data), std::string::npos);
}

TEST(GzipTest, FaultsAreErrors) {
  const std::string member = GzipCompress("some log text\n", kGzipDefaultLevel).value();
  std::string bad_crc = member;
  // The trailer is a 4-byte CRC, then a 4-byte length: this flips a bit of the CRC, while cutting
  // 4 bytes loses only the length.
  bad_crc[bad_crc.size() - 8] ^= 1;
  const struct {
    std::string name, input, error;
  } cases[] = {
      {"empty", "", "gzip member is incomplete"},
      {"cut short", member.substr(0, member.size() - 4), "gzip member is incomplete"},
      {"bytes after it", member + "abc", "3 bytes after the gzip member"},
      {"two members", member + member,
       std::to_string(member.size()) + " bytes after the gzip member"},
      {"not gzip", "plain text, not a gzip member", "zlib: incorrect header check"},
      {"damaged check sum", bad_crc, "zlib: incorrect data check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = GzipDecompress(c.input);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.error);
  }
  for (int level : {-1, 10}) {
    Result<std::string> bad_level = GzipCompress("x", level);
    ASSERT_FALSE(bad_level);
    EXPECT_EQ(bad_level.error().Message(),
              "gzip: no compression level " + std::to_string(level) + " (0 to 9)");
    // The constructor takes the level unchecked; Compress is what refuses it.
    GzipCompressor compressor(level);
    Result<std::string_view> refused = compressor.Compress("x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), bad_level.error().Message());
  }
}

}  // namespace
}  // namespace core
