/*
 * Checks the URL-safe Base64 pair by round trips over growing input and by exact error texts for
 * input it must refuse.
 */
#include "runner/auth/base64url.h"

#include <gtest/gtest.h>

namespace runner::auth {
namespace {

TEST(Base64UrlTest, RoundTripsEveryLengthAndByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Runs 257 prefixes, from empty to all 256 byte values, so each remainder of the length modulo 3
  // occurs many times.
  for (size_t n = 0; n <= all.size(); n += 1) {
    std::string data = all.substr(0, n);
    std::string text = Base64UrlEncode(data);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    auto back = Base64UrlDecode(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, data);
  }
  // The bits 111110 111111 1111(00) give the values 62, 63 and 60, hence "-", "_" and "8"; the
  // first two are where the alphabets differ.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
}

TEST(Base64UrlTest, RefusesOtherForms) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"ab+c", "illegal base64 data at input byte 2"},
      {"abc=", "illegal base64 data at input byte 3"},
      {"abcde", "illegal base64 data at input byte 4"},
      {"ab c", "illegal base64 data at input byte 2"},
  };
  // The offsets count from zero. In "abcde" the lone fifth character carries only 6 bits, too few
  // for a byte, so byte 4 is named.
  for (const auto& c : cases) {
    auto r = Base64UrlDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(Base64StdDecodeLoose("aGVs\nbG8=\r\n"), "hello");
  EXPECT_FALSE(Base64StdDecodeLoose("aGVsbG8"));
  EXPECT_FALSE(Base64StdDecodeLoose("aG-sbG8="));
}

}  // namespace
}  // namespace runner::auth
