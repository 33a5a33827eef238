/*
 * Checks GenerateJwt against a stored token, against expected payload texts and against its error
 * messages. The helpers supply a fixture key, a fixed time and ways to take a token apart. Since
 * key and time are fixed, whole tokens can be compared as text. Signatures are also verified
 * through the public key file, which does not depend on the signing code being right.
 */
#include "runner/auth/runner_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/text.h"
#include "runner/auth/base64url.h"
#include "testsupport/signing.h"

namespace runner::auth {
namespace {

using testing::HasSubstr;

// A file that cannot be opened gives an empty string and no error here, so a wrong path shows up
// later, as a key that fails to load or a text that does not match. Binary mode keeps line ends as
// stored.
std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(AUTH_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using crypto::PrivateKey;

// A load failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then gets a null key and goes on.
PrivateKey FixtureKey() {
  auto key = crypto::LoadPrivateKey(ReadTestdata("runner_key.pem"));
  EXPECT_TRUE(key) << key.error().Message();
  return key ? *key : nullptr;
}

// 2026-01-01T12:00:00.900Z
std::chrono::system_clock::time_point Noon() {
  // The extra 900 ms show that times are cut, not rounded: iat must be 1767268800, where rounding
  // would give 1767268801.
  return std::chrono::system_clock::time_point(std::chrono::seconds(1767268800)) +
         std::chrono::milliseconds(900);
}

// Checks an RS256 signature with the public key file alone (verification,
// not the signing path).
bool VerifiesWithPublicKey(const std::string& token) {
  // The last dot ends the signed part, which includes the dot between header and payload.
  auto dot = token.rfind('.');
  auto sig = Base64UrlDecode(token.substr(dot + 1));
  return sig && testsupport::VerifyRs256(ReadTestdata("runner_key.pub"),
                                         std::string_view(token).substr(0, dot), *sig);
}

// Index 0 is the header, 1 the payload and 2 the signature; an index past the end throws from
// at(). A segment that does not decode fails the test and yields an empty string.
std::string Segment(const std::string& token, int index) {
  auto parts = core::SplitString(token, '.');
  auto decoded = Base64UrlDecode(parts.at(static_cast<size_t>(index)));
  EXPECT_TRUE(decoded);
  return decoded.value_or("");
}

// The stored file ends in a newline that the token lacks, so one is added before comparing. The
// checks of the decoded segments then show which part changed when the whole does not match.
TEST(GenerateJwtTest, MatchesTheGoldenTokenByteForByte) {
  auto token = GenerateJwt("runner-1", "org-1", "https://api.example.test", FixtureKey(),
                           std::chrono::seconds(60), Noon());
  ASSERT_TRUE(token) << token.error().Message();
  // Made with another implementation from the same key, header and payload
  // (PKCS #1 v1.5 signatures are deterministic).
  EXPECT_EQ(*token + "\n", ReadTestdata("golden_runner_token.txt"));
  EXPECT_EQ(Segment(*token, 0), R"({"alg":"RS256","typ":"JWT"})");
  EXPECT_EQ(Segment(*token, 1),
            R"({"runner_id":"runner-1","organization_id":"org-1","iss":"varn://runner-1",)"
            R"("aud":["https://api.example.test"],"exp":1767268860,"nbf":1767268800,)"
            R"("iat":1767268800})");
  EXPECT_TRUE(VerifiesWithPublicKey(*token));
  EXPECT_EQ(token->find('='), std::string::npos);
}

// In the second case the time .900 plus 1.5 s makes 2.4 s, so exp is 1767268802, two seconds after
// iat although the lifetime is shorter than that.
TEST(GenerateJwtTest, PayloadCases) {
  struct Case {
    std::string name, org;
    std::chrono::nanoseconds lifetime;
    std::string payload;
  } cases[] = {
      {"empty organization left out", "", std::chrono::seconds(60),
       R"({"runner_id":"r","iss":"varn://r","aud":["https://a"],"exp":1767268860,"nbf":1767268800,"iat":1767268800})"},
      {"lifetime cut to whole seconds", "o", std::chrono::milliseconds(1500),
       R"({"runner_id":"r","organization_id":"o","iss":"varn://r","aud":["https://a"],"exp":1767268802,"nbf":1767268800,"iat":1767268800})"},
  };
  PrivateKey key = FixtureKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = GenerateJwt("r", c.org, "https://a", key, c.lifetime, Noon());
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(Segment(*token, 1), c.payload);
    EXPECT_TRUE(VerifiesWithPublicKey(*token));
  }
}

TEST(GenerateJwtTest, Errors) {
  // Held by a smart pointer, so the context is freed even when an ASSERT below leaves the test
  // early.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* ec_raw = nullptr;
  // OpenSSL needs this order: start key generation, choose the curve, then generate. The result is
  // a sound key of the wrong kind, which RS256 must refuse.
  ASSERT_EQ(EVP_PKEY_keygen_init(pctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_ec_paramgen_curve_nid(pctx.get(), NID_X9_62_prime256v1), 1);
  ASSERT_EQ(EVP_PKEY_keygen(pctx.get(), &ec_raw), 1);
  // Takes over the raw key together with the function that frees it.
  PrivateKey ec(ec_raw, &EVP_PKEY_free);
  struct Case {
    std::string runner, audience;
    PrivateKey key;
    std::string error;
  } cases[] = {
      {"", "https://a", FixtureKey(), "runner_id is required"},
      {"r", "", FixtureKey(), "audience is required"},
      {"", "", nullptr, "runner_id is required"},
      {"r", "https://a", nullptr, "failed to sign JWT: key is invalid"},
      {"r", "https://a", ec, "failed to sign JWT: key is of invalid type"},
  };
  // The case with everything missing fixes the order of the checks: runner_id is named first. The
  // null and EC keys have valid names beside them, so they get as far as signing and their errors
  // carry the "failed to sign JWT" prefix.
  for (const auto& c : cases) {
    auto token = GenerateJwt(c.runner, "o", c.audience, c.key, std::chrono::seconds(60), Noon());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace runner::auth
