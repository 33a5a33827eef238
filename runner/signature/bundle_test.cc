/*
 * Feeds tables of text to the two parsing steps behind a signature check, picking the signature
 * out of a bundle and decoding its Base64, with no server, key or file involved. Each loop first
 * checks whether it got a value or an error and prints the input, so the failing row can be found.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/signature/verifier.h"

namespace runner::signature {
namespace {

using ::testing::HasSubstr;

// An empty or null nested signature falls back to the top-level member, and when a name repeats in
// another case the last one wins, so CCCC replaces BBBB. Finding no signature still counts as
// success here; DownloadSignature is what turns the empty string into an error.
TEST(BundleSignatureTest, Members) {
  struct Case {
    std::string document;
    std::string signature;  // what comes out; "" when neither member has one
  } cases[] = {
      {R"({"messageSignature":{"signature":"AAAA"},"base64Signature":"BBBB"})", "AAAA"},
      {R"({"messageSignature":{"signature":""},"base64Signature":"BBBB"})", "BBBB"},
      {R"({"messageSignature":{},"base64Signature":"BBBB"})", "BBBB"},
      {R"({"base64Signature":"BBBB"})", "BBBB"},
      {R"({"MESSAGESIGNATURE":{"Signature":"AAAA"}})", "AAAA"},
      {R"({"base64signature":"BBBB","extra":[1,2,{"x":null}],"n":3})", "BBBB"},
      {R"({"base64Signature":"BBBB","BASE64SIGNATURE":"CCCC"})", "CCCC"},
      {R"({"messageSignature":null,"base64Signature":null})", ""},
      {R"({})", ""},
      {R"(null)", ""},
  };
  for (const Case& c : cases) {
    auto got = BundleSignature(c.document);
    ASSERT_TRUE(got) << c.document << ": " << got.error().Message();
    EXPECT_EQ(*got, c.signature) << c.document;
  }
}

// Only part of each message is compared, so the truncated and the empty document do not fix what
// follows "invalid JSON: ".
TEST(BundleSignatureTest, InvalidDocuments) {
  struct Case {
    std::string document;
    std::string message_part;
  } cases[] = {
      {R"({"base64Signature":5})",
       "cannot unmarshal number into SigstoreBundle.base64Signature of type string"},
      {R"({"messageSignature":"AAAA"})",
       "cannot unmarshal string into MessageSignature of type object"},
      {R"({"messageSignature":{"signature":["AAAA"]}})",
       "cannot unmarshal array into MessageSignature.signature of type string"},
      // A wrong type fails the document even when a good signature is there.
      {R"({"messageSignature":{"signature":"AAAA"},"base64Signature":true})",
       "cannot unmarshal bool"},
      {R"([1])", "cannot unmarshal array into SigstoreBundle of type object"},
      {R"({"base64Signature":"AAAA")", "invalid JSON: "},
      {"", "invalid JSON: "},
  };
  for (const Case& c : cases) {
    auto got = BundleSignature(c.document);
    ASSERT_FALSE(got) << c.document;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.message_part)) << c.document;
  }
}

// Four characters give up to three bytes: in the row with line breaks, YWJj gives abc and ZA==
// gives d. A line break is skipped, but a blank is refused.
TEST(DecodeBase64Test, StandardPaddedForm) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJj\nZA==\r\n", "abcd"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"YQ", std::nullopt},  // padding is required
      {"YWJ", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // nothing after the padding
      {"Y===", std::nullopt},
      {"YW=j", std::nullopt},
      {"YW Jj", std::nullopt},
      {"-_-_", std::nullopt},  // the URL alphabet is not this one
  };
  for (const Case& c : cases) {
    auto got = DecodeBase64(c.text);
    // An optional holding an empty string still expects success, as for the empty text; only
    // nullopt expects an error.
    if (c.bytes) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.bytes) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_THAT(got.error().Message(), HasSubstr("illegal base64 data at input byte"));
    }
  }
}

}  // namespace
}  // namespace runner::signature
