/*
 * Runs both extractors over tables of tokens built in place. Token() joins the encoded header and
 * payload with an arbitrary signature, so a case states just the JSON it is about, while cases
 * about the token's outer form write segments by hand. In both tables an empty error column means
 * that success is expected, and the loops choose their checks by it.
 */
#include "runner/auth/registration_token.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runner/auth/base64url.h"
#include "runner/claims/claims.h"

namespace runner::auth {
namespace {

// A compact JWT from header and payload JSON; the signature is anything,
// since nothing here is verified.
std::string Token(std::string_view header, std::string payload) {
  // Lets the tables write "NS/varn" for a namespaced claim. Only the two letters are replaced and
  // the slash stays. The search resumes at the start of the inserted text, so the loop ends only
  // if the namespace followed by a slash does not itself contain "NS/".
  for (size_t at = payload.find("NS/"); at != std::string::npos; at = payload.find("NS/", at)) {
    payload.replace(at, 2, claims::kNamespace);
  }
  // The URL-safe alphabet has no dot, so the token has exactly two, even when the JSON holds dots
  // of its own, as in a host name.
  return Base64UrlEncode(header) + "." + Base64UrlEncode(payload) + "." +
         Base64UrlEncode("signed by a key nobody here knows");
}

// The header for cases that are about the payload; its algorithm is a known one, so parsing does
// not stop there.
constexpr std::string_view kRs256 = R"({"alg":"RS256","typ":"JWT"})";

// Covers the issuer rules first and then the parse failures, which carry the "failed to parse JWT"
// prefix; the issuer's own errors do not. The expired case succeeds because "exp" is decoded but
// not compared with a clock.
TEST(ExtractServerUrlTest, Table) {
  struct Case {
    std::string name, token, want, error;
  } cases[] = {
      {"one trailing slash removed", Token(kRs256, R"({"iss":"https://api.example.test/"})"),
       "https://api.example.test", ""},
      {"only the last of two", Token(kRs256, R"({"iss":"https://api.example.test//"})"),
       "https://api.example.test/", ""},
      {"port and path kept", Token(kRs256, R"({"iss":"http://10.0.0.5:8080/prefix"})"),
       "http://10.0.0.5:8080/prefix", ""},
      {"expired, any algorithm the library knows",
       Token(R"({"alg":"ES256"})", R"({"iss":"https://a.test","exp":946684800})"), "https://a.test",
       ""},
      {"capital scheme refused", Token(kRs256, R"({"iss":"HTTPS://api.example.test"})"), "",
       "issuer is not a valid server URL: HTTPS://api.example.test"},
      {"other scheme refused", Token(kRs256, R"({"iss":"varn://r1"})"), "",
       "issuer is not a valid server URL: varn://r1"},
      {"no issuer", Token(kRs256, R"({"sub":"x"})"), "",
       "issuer is missing from runner creation token"},
      {"no algorithm", Token(R"({"typ":"JWT"})", R"({"iss":"https://a"})"), "",
       "failed to parse JWT: token is unverifiable: signing method (alg) is unspecified"},
      {"algorithm not a text", Token(R"({"alg":7})", R"({"iss":"https://a"})"), "",
       "failed to parse JWT: token is unverifiable: signing method (alg) is unspecified"},
      {"unknown algorithm", Token(R"({"alg":"RS1024"})", R"({"iss":"https://a"})"), "",
       "failed to parse JWT: token is unverifiable: signing method (alg) is unavailable"},
      {"two segments", "eyJhbGciOiJSUzI1NiJ9.e30", "",
       "failed to parse JWT: token is malformed: token contains an invalid number of segments"},
      {"header not base64url", "e30=.e30.sig", "",
       "failed to parse JWT: token is malformed: could not base64 decode header: illegal base64 "
       "data at input byte 3"},
      {"header not an object", Base64UrlEncode("[1]") + ".e30.c2ln", "",
       "failed to parse JWT: token is malformed: could not JSON decode header: "},
      {"claims of the wrong type", Token(kRs256, R"({"iss":["https://a"]})"), "",
       "failed to parse JWT: token is malformed: could not JSON decode claim: json: cannot "
       "unmarshal array into iss of type string"},
  };
  // Errors are compared by their beginning, since the case of a header that is not an object
  // leaves out the detail after "could not JSON decode header: ".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = ExtractServerUrl(c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(url) << url.error().Message();
      EXPECT_EQ(*url, c.want);
    } else {
      ASSERT_FALSE(url) << *url;
      EXPECT_THAT(url.error().Message(), testing::StartsWith(c.error));
    }
  }
}

// Most payloads here have no "iss" and still succeed or fail on the metadata alone, because this
// extractor does not look at the issuer. A top-level "organization_id" does not count; it must sit
// in the identity.
TEST(ExtractOrganizationIdTest, Table) {
  struct Case {
    std::string name, payload, want, error;
  } cases[] = {
      {"from the varn identity",
       R"({"iss":"https://a","NS/varn":{"tokenType":"registration","identity":{"organization_id":"org-42"}}})",
       "org-42", ""},
      {"empty organization allowed", R"({"NS/varn":{"identity":{"organization_id":""}}})", "", ""},
      {"beside a service claim",
       R"({"NS/service":{"gty":"g"},"NS/varn":{"identity":{"organization_id":"o"}}})", "o", ""},
      {"no varn metadata", R"({"organization_id":"top-level-is-not-it"})", "",
       "varn metadata is missing from runner creation token"},
      {"no organization in the identity", R"({"NS/varn":{"identity":{"team":"t"}}})", "",
       "organization_id is missing from varn metadata identity in runner creation token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto org = ExtractOrganizationId(Token(kRs256, c.payload));
    // Success is told by the empty error, not by a filled want: the case with an empty
    // organization has both empty and must still return a value.
    if (c.error.empty()) {
      ASSERT_TRUE(org) << org.error().Message();
      EXPECT_EQ(*org, c.want);
    } else {
      ASSERT_FALSE(org);
      EXPECT_EQ(org.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace runner::auth
