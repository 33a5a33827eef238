#include "runner/output/chunk.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "testsupport/object_store.h"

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

TEST(ChunkTest, GzipIsOneCompleteStreamAtTheDefaultLevel) {
  std::mt19937 rng(7);
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>('a' + rng() % 26));
  for (const std::string& in : {std::string(), std::string("x"), data}) {
    core::Result<std::string> gz = Gzip(in);
    ASSERT_TRUE(gz) << gz.error().Message();
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ(testsupport::Gunzip(*gz), in);
  }
  // Same bytes as zlib's own default-level deflate of this input.
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string want(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(want.data());
  zs.avail_out = static_cast<uInt>(want.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  want.resize(zs.total_out);
  deflateEnd(&zs);
  EXPECT_EQ(*Gzip(data), want);
}

}  // namespace
}  // namespace runner::output
