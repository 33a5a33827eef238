/*
 * Checks the encoder and decoder against each other over many lengths, then pins exact output and
 * error texts. The round trip alone would miss a mistake made the same way in both directions, so
 * two fixed encodings follow it. The second test is a table of inputs, each with its expected text
 * or error.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using A = Base64Alphabet;
using P = Base64Padding;

TEST(Base64, RoundTripsEveryLengthInEveryForm) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (A a : {A::kStandard, A::kUrl}) {
    for (P p : {P::kPadded, P::kUnpadded}) {
      // Lengths 0 to 256 cover every remainder modulo 3, and the longest input holds every byte
      // value.
      for (size_t n = 0; n <= all.size(); ++n) {
        std::string data = all.substr(0, n);
        auto back = Base64Decode(Base64Encode(data, a, p), a, p);
        ASSERT_TRUE(back) << n << ": " << back.error().Message();
        EXPECT_EQ(*back, data);
      }
    }
  }
  // The bits of fb ff split into 62, 63 and 60, so the two characters on which the alphabets
  // differ both appear.
  EXPECT_EQ(Base64Encode("\xfb\xff", A::kUrl, P::kUnpadded), "-_8");
  EXPECT_EQ(Base64Encode("\xfb\xff", A::kStandard, P::kPadded), "+/8=");
}

TEST(Base64, DecodingErrorsNameTheFirstBadByte) {
  struct Case {
    std::string text;
    A alphabet;
    P padding;
    std::string want;  // decoded text, or the error message
    bool ok;
  } cases[] = {
      {"aGVs\nbG8=\r\n", A::kStandard, P::kPadded, "hello", true},
      {"aGVsbG8", A::kStandard, P::kPadded, "illegal base64 data at input byte 4", false},
      {"aGVsbG8", A::kUrl, P::kUnpadded, "hello", true},
      {"ab+c", A::kUrl, P::kUnpadded, "illegal base64 data at input byte 2", false},
      {"abc=", A::kUrl, P::kUnpadded, "illegal base64 data at input byte 3", false},
      {"abcde", A::kUrl, P::kUnpadded, "illegal base64 data at input byte 4", false},
      {"ab c", A::kStandard, P::kPadded, "illegal base64 data at input byte 2", false},
      {"a===", A::kStandard, P::kPadded, "illegal base64 data at input byte 1", false},
      {"ab=", A::kStandard, P::kPadded, "illegal base64 data at input byte 3", false},
      {"ab=c", A::kStandard, P::kPadded, "illegal base64 data at input byte 3", false},
      {"aGk=aGk=", A::kStandard, P::kPadded, "illegal base64 data at input byte 4", false},
      {"", A::kStandard, P::kPadded, "", true},
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.text, c.alphabet, c.padding);
    // Stops the test on a mismatch, since the next line reads the value or the error according to
    // c.ok.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace core
