#include "runner/crypto/rs256.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "runner/crypto/keys.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::crypto {
namespace {

std::string Hex(const Sha256Digest& d) {
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

TEST(Rs256Test, SignaturesMatchAnIndependentSignerAndVerifyOnlyTheirData) {
  const testsupport::TestKey& test_key = testsupport::SharedTestKey();
  auto key = LoadPrivateKey(test_key.PrivatePkcs1Pem());
  auto public_key = ParsePublicKey(test_key.PublicPem());
  auto other_key = ParsePublicKey(testsupport::SharedTestKey(1).PublicPem());
  ASSERT_TRUE(key && public_key && other_key);

  testsupport::TempDir dir;
  const std::string data = "an executable's bytes\n";
  auto digest = Sha256File(dir.Write("tool", data).string());
  auto tampered = Sha256File(dir.Write("tampered", data + "!").string());
  ASSERT_TRUE(digest && tampered);

  // PKCS #1 v1.5 signatures are deterministic.
  auto signature = SignRs256(key->get(), data);
  ASSERT_TRUE(signature) << signature.error().Message();
  EXPECT_EQ(*signature, test_key.Sign(data));

  EXPECT_TRUE(VerifyRs256(public_key->get(), *digest, *signature));
  const struct {
    std::string name;
    EVP_PKEY* key;
    const Sha256Digest& digest;
    std::string signature;
  } refused[] = {
      {"other data", public_key->get(), *tampered, *signature},
      {"other key", other_key->get(), *digest, *signature},
      {"cut signature", public_key->get(), *digest, signature->substr(1)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto st = VerifyRs256(c.key, c.digest, c.signature);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "rsa: verification error");
  }
}

TEST(Sha256FileTest, DigestsAFileOrSaysWhyNot) {
  testsupport::TempDir dir;
  auto abc = Sha256File(dir.Write("abc", "abc").string());
  ASSERT_TRUE(abc) << abc.error().Message();
  EXPECT_EQ(Hex(*abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Larger than one read.
  auto large = Sha256File(dir.Write("large", std::string(200000, 'a')).string());
  ASSERT_TRUE(large);
  EXPECT_EQ(Hex(*large), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");

  auto missing = Sha256File(dir.str() + "/gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "failed to open file for hashing: open " + dir.str() +
                                           "/gone: no such file or directory");
  auto directory = Sha256File(dir.str());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(),
            "failed to hash file: read " + dir.str() + ": is a directory");
}

}  // namespace
}  // namespace runner::crypto
