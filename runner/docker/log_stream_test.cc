/*
 * Checks the decoder by building frames by hand, cutting the resulting stream in different ways
 * and comparing what the two writers collected. The table test runs its cases through one loop
 * that feeds the pieces, stops at the first failure and calls Finish only if there was none. A
 * separate test covers a failure that comes from a writer instead of the stream.
 */
#include "runner/docker/log_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace runner::docker {
namespace {

std::string Frame(uint8_t kind, const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The braces build the string from single characters, so the zero bytes are kept. A payload of 5
  // bytes gives a header ending in 0, 0, 0, 5.
  std::string h = {static_cast<char>(kind),
                   0,
                   0,
                   0,
                   static_cast<char>(n >> 24),
                   static_cast<char>(n >> 16),
                   static_cast<char>(n >> 8),
                   static_cast<char>(n)};
  return h + payload;
}

// Cuts `stream` into pieces at the given offsets.
std::vector<std::string> Cut(const std::string& stream, std::vector<size_t> at) {
  std::vector<std::string> pieces;
  size_t prev = 0;
  // The stream's end serves as the last offset, so the tail becomes a piece too. Offsets must
  // ascend, or a - prev wraps: for 3, 6, 11 the pieces are [0,3), [3,6), [6,11) and the rest.
  at.push_back(stream.size());
  for (size_t a : at) {
    pieces.push_back(stream.substr(prev, a - prev));
    prev = a;
  }
  return pieces;
}

std::vector<std::string> Bytes(const std::string& stream) {
  std::vector<std::string> pieces;
  for (char c : stream) pieces.emplace_back(1, c);
  return pieces;
}

std::vector<std::string> Chunks(const std::string& stream, size_t size) {
  std::vector<std::string> pieces;
  // The last piece may be shorter than size, and a size of zero would never advance.
  for (size_t i = 0; i < stream.size(); i += size) pieces.push_back(stream.substr(i, size));
  return pieces;
}

const std::string kMiB(1 << 20, 'x');

struct Case {
  std::string name;
  std::vector<std::string> pieces;
  std::string want_out;
  std::string want_err;
  std::string want_error;  // empty: the stream ends cleanly
};

TEST(LogStreamDecoder, Table) {
  // The first frame is 8 + 5 = 13 bytes long, so cuts at 3 and 6 fall in its header and the one at
  // 11 in its payload.
  const std::string mixed =
      Frame(1, "out1\n") + Frame(2, "err1\n") + Frame(0, "in-as-out\n") + Frame(1, "out2\n");
  const std::vector<Case> cases = {
      {"streams separated", {mixed}, "out1\nin-as-out\nout2\n", "err1\n", ""},
      {"header split inside", Cut(mixed, {3, 6, 11}), "out1\nin-as-out\nout2\n", "err1\n", ""},
      {"one byte per read", Bytes(mixed), "out1\nin-as-out\nout2\n", "err1\n", ""},
      {"zero-length frame", {Frame(1, "a") + Frame(2, "") + Frame(1, "b")}, "ab", "", ""},
      {"1 MiB frame in pieces", Chunks(Frame(2, kMiB) + Frame(1, "end"), 65536), "end", kMiB, ""},
      {"engine error ends the stream",
       {Frame(1, "before") + Frame(3, "engine broke") + Frame(1, "after")},
       "before",
       "",
       "engine broke"},
      {"engine error split across reads", Cut(Frame(1, "x") + Frame(3, "split error"), {12, 15}),
       "x", "", "split error"},
      {"unknown kind", {Frame(1, "ok") + Frame(7, "junk")}, "ok", "", "unrecognized stream kind 7"},
      {"truncated payload hands on what arrived",
       {Frame(1, "whole") + Frame(2, "partial-and-lost").substr(0, 8 + 7)},
       "whole",
       "partial",
       ""},
      {"truncated header", {Frame(1, "a") + std::string("\x01\0\0", 3)}, "a", "", ""},
      {"truncated engine error", {Frame(3, "cut short").substr(0, 8 + 3)}, "", "", "cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    int empty_writes = 0;
    LogStreamDecoder d(
        [&](std::string_view p) {
          // Adds 1 for an empty payload, so the count stays 0 only if the writers are never called
          // with nothing to write.
          empty_writes += p.empty();
          out += p;
          return core::Ok();
        },
        [&](std::string_view p) {
          empty_writes += p.empty();
          err += p;
          return core::Ok();
        });
    core::Status status = core::Ok();
    for (const std::string& p : c.pieces) {
      status = d.Feed(p);
      if (!status) break;
    }
    if (status) status = d.Finish();
    EXPECT_EQ(out, c.want_out);
    EXPECT_EQ(err, c.want_err);
    EXPECT_EQ(empty_writes, 0);
    if (c.want_error.empty()) {
      EXPECT_TRUE(status) << status.error().Message();
    } else {
      ASSERT_FALSE(status);
      // Only the start of the message is compared, as the decoder adds " in log stream" after an
      // unknown kind, and a truncated engine error has just its first letters.
      EXPECT_EQ(status.error().Message().find(c.want_error), 0u) << status.error().Message();
      // The stream stays ended.
      auto again = d.Feed(Frame(1, "more"));
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), status.error());
      EXPECT_EQ(out, c.want_out);
    }
  }
}

TEST(LogStreamDecoder, WriterErrorEndsTheStream) {
  core::Error full = core::Error::New("disk full");
  std::string out;
  LogStreamDecoder d(
      [&](std::string_view p) {
        out += p;
        return core::Ok();
      },
      [&](std::string_view) -> core::Status { return core::Fail(full); });
  // All three frames come in one piece, so the decoder has to leave its loop at the second one;
  // "c" in the output would mean it went on.
  auto s = d.Feed(Frame(1, "a") + Frame(2, "b") + Frame(1, "c"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(full));
  EXPECT_EQ(out, "a");
  EXPECT_FALSE(d.Finish());
}

}  // namespace
}  // namespace runner::docker
