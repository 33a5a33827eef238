#include "runner/crypto/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "runner/crypto/rs256.h"
#include "testsupport/signing.h"

namespace runner::crypto {
namespace {

using ::testing::StartsWith;

std::string ReadTestdata(const std::string& name) {
  std::ifstream in(std::string(CRYPTO_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An RSA key, or the refusal whose message starts with `error` ("" for none).
template <class Key>
void ExpectRsaKeyOr(const core::Result<Key>& key, const std::string& error) {
  if (error.empty()) {
    ASSERT_TRUE(key) << key.error().Message();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), EVP_PKEY_RSA);
  } else {
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error().Message(), StartsWith(error));
  }
}

TEST(LoadPrivateKeyTest, Table) {
  std::string pkcs1 = testsupport::SharedTestKey().PrivatePkcs1Pem();
  std::string pkcs8 = ReadTestdata("pkcs8_key.pem");
  std::string relabelled = pkcs8;  // a PKCS #8 body under the PKCS #1 label
  relabelled.replace(relabelled.find("BEGIN PRIVATE KEY"), 17, "BEGIN RSA PRIVATE KEY");
  relabelled.replace(relabelled.find("END PRIVATE KEY"), 15, "END RSA PRIVATE KEY");
  struct Case {
    std::string name, pem, error;  // error empty: loads
  } cases[] = {
      {"PKCS #1", pkcs1, ""},
      {"text around the block", "key file\r\n" + pkcs1 + "trailing words\n", ""},
      {"no block", "not a key", "failed to decode PEM block"},
      {"unterminated block", pkcs1.substr(0, pkcs1.find("-----END")), "failed to decode PEM block"},
      {"PKCS #8 refused", pkcs8, "unexpected key type: PRIVATE KEY, expected RSA PRIVATE KEY"},
      {"PKCS #8 body", relabelled, "failed to parse private key: "},
      {"not a key inside",
       "-----BEGIN RSA PRIVATE KEY-----\naGVsbG8=\n-----END RSA PRIVATE KEY-----\n",
       "failed to parse private key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRsaKeyOr(LoadPrivateKey(c.pem), c.error);
  }
}

TEST(ParsePublicKeyTest, Table) {
  const testsupport::TestKey& rsa = testsupport::SharedTestKey();
  std::string pem = rsa.PublicPem();
  std::string body_end = "-----END PUBLIC KEY-----";
  struct Case {
    std::string name, pem, error;  // error empty: parses
  } cases[] = {
      {"PKIX block", pem, ""},
      {"another label", rsa.PublicPem("CERTIFICATE"), ""},
      {"not RSA", testsupport::TestKey::Ec().PublicPem(), "public key is not RSA"},
      {"no block", "no key here", "failed to decode PEM block"},
      {"not a key inside", "-----BEGIN PUBLIC KEY-----\naGVsbG8=\n" + body_end + "\n",
       "failed to parse public key: "},
      {"a private key", rsa.PrivatePkcs1Pem(), "failed to parse public key: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRsaKeyOr(ParsePublicKey(c.pem), c.error);
  }
}

TEST(KeyPairTest, GeneratedKeyReadsBackFromItsPemForms) {
  auto key = GenerateRsaKey(2048);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  auto private_pem = EncodePrivateKeyPkcs1Pem(key->get());
  auto public_pem = EncodePublicKeyPkixPem(key->get());
  ASSERT_TRUE(private_pem && public_pem);
  EXPECT_THAT(*private_pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(*public_pem, StartsWith("-----BEGIN PUBLIC KEY-----\n"));

  auto private_key = LoadPrivateKey(*private_pem);
  auto public_key = ParsePublicKey(*public_pem);
  ASSERT_TRUE(private_key && public_key);
  EXPECT_EQ(EVP_PKEY_eq(private_key->get(), key->get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(public_key->get(), key->get()), 1);
}

}  // namespace
}  // namespace runner::crypto
