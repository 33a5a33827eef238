#include "runner/output/chunk.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/output/log_entry.h"

namespace runner::output {
namespace {

TEST(ChunkTest, EndsAtTheLastLineEndUnlessItIsAllThatIsLeft) {
  struct Case {
    std::string name;
    std::string read;
    bool all_unread;
    size_t want;
  };
  std::vector<Case> cases = {
      {"rest of the file", "a\nbc", true, 4},
      {"cut after last newline", "a\nbc\nde", false, 5},
      {"ends on a newline", "a\nb\n", false, 4},
      {"one entry longer than a chunk", "abcdef", false, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChunkLength(c.read, c.all_unread), c.want);
  }
}

// What a reader on zlib (the service's, the object store's) gets from
// `gz`: the data of its first gzip member, and the bytes after that member.
std::pair<std::string, size_t> InflateWithZlib(std::string_view gz) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int rc;
  do {
    char buf[16384];
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END) << (zs.msg != nullptr ? zs.msg : "");
  const size_t after = zs.avail_in;
  inflateEnd(&zs);
  return {out, after};
}

TEST(ChunkTest, EveryChunkIsOneGzipMemberThatZlibReads) {
  std::mt19937 rng(7);
  std::string letters;
  for (int i = 0; i < 200000; ++i) letters.push_back(static_cast<char>('a' + rng() % 26));
  std::string lines;  // a full chunk of entries
  for (int i = 0; lines.size() < (1 << 20) - 200; ++i) {
    AppendLogEntry(lines, "2024-03-07T14:03:09.000Z",
                   "[" + std::to_string(i % 100) + "%] Building CXX object src/file_" +
                       std::to_string(rng() % 977) + ".cc.o",
                   "stdout");
  }
  // One compressor for all, small after large too: nothing of a chunk
  // stays behind in the next one's stream.
  ChunkCompressor compressor;
  for (const std::string& in : {std::string(), std::string("x"), letters, lines, std::string("x"),
                                letters, std::string()}) {
    SCOPED_TRACE(std::to_string(in.size()) + " bytes");
    core::Result<std::string_view> gz = compressor.Gzip(in);
    ASSERT_TRUE(gz) << gz.error().Message();
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[2]), 8);  // deflate
    auto [data, after] = InflateWithZlib(*gz);
    EXPECT_EQ(data, in);
    EXPECT_EQ(after, 0u);  // one member, nothing behind it
  }
}

}  // namespace
}  // namespace runner::output
