#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>

#include "runner/config/config.h"
#include "testsupport/file_mode.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::config {
namespace {

using ::testing::StartsWith;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr ParsePem(const std::string& pem, bool is_private) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  EVP_PKEY* key = is_private ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                             : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
  return PkeyPtr(key, &EVP_PKEY_free);
}

std::string Sign(EVP_PKEY* key, const std::string& data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key), 1);
  size_t len = 0;
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  std::string sig(len, '\0');
  EXPECT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  sig.resize(len);
  return sig;
}

Config InDir(const testsupport::TempDir& dir) {
  Config c;
  c.server = "https://s";
  c.working_directory = dir.str();
  EXPECT_TRUE(c.Validate());
  return c;
}

class UmaskFixture : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override { ::umask(old_); }

 private:
  mode_t old_ = 0;
};

using KeyPair = UmaskFixture;

TEST_F(KeyPair, GeneratedFilesHaveTheirModesAndFormsAndMatch) {
  testsupport::TempDir dir;
  Config c = InDir(dir);
  c.private_key_path.clear();
  c.public_key_path.clear();
  ASSERT_TRUE(c.GenerateKeyPair());
  EXPECT_EQ(c.private_key_path, dir.str() + "/varn-runner.key");
  EXPECT_EQ(c.public_key_path, dir.str() + "/varn-runner.pub");
  EXPECT_EQ(testsupport::FileMode(c.private_key_path), 0600u);
  EXPECT_EQ(testsupport::FileMode(c.public_key_path), 0644u);

  auto private_pem = c.ReadPrivateKey();
  auto public_pem = c.ReadPublicKey();
  ASSERT_TRUE(private_pem);
  ASSERT_TRUE(public_pem);
  EXPECT_THAT(*private_pem, StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_THAT(*public_pem, StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_EQ(public_pem->find("PRIVATE"), std::string::npos);

  PkeyPtr priv = ParsePem(*private_pem, true);
  PkeyPtr pub = ParsePem(*public_pem, false);
  ASSERT_TRUE(priv && pub);
  EXPECT_EQ(EVP_PKEY_get_base_id(priv.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(priv.get()), 4096);
  std::string sig = Sign(priv.get(), "runner token payload");
  EXPECT_TRUE(testsupport::VerifyRs256(*public_pem, "runner token payload", sig));
  EXPECT_FALSE(testsupport::VerifyRs256(*public_pem, "another payload", sig));
}

TEST_F(KeyPair, ReplacesOldFilesWithNewOnesOfTheirOwnModes) {
  testsupport::TempDir dir;
  std::string old_key(8000, 'k');
  dir.Write("varn-runner.key", old_key);
  ASSERT_EQ(::chmod((dir.str() + "/varn-runner.key").c_str(), 0644), 0);
  dir.Write("varn-runner.pub", std::string(8000, 'p'));
  ASSERT_EQ(::chmod((dir.str() + "/varn-runner.pub").c_str(), 0640), 0);

  Config c = InDir(dir);
  ASSERT_TRUE(c.GenerateKeyPair());
  // New files, not the old ones truncated: the old modes (and owners) are gone.
  EXPECT_EQ(testsupport::FileMode(c.private_key_path), 0600u);
  EXPECT_EQ(testsupport::FileMode(c.public_key_path), 0644u);
  EXPECT_THAT(dir.Read("varn-runner.key"), StartsWith("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_EQ(dir.Read("varn-runner.key").find("kkkk"), std::string::npos);
  EXPECT_THAT(dir.Read("varn-runner.pub"), StartsWith("-----BEGIN PUBLIC KEY-----\n"));
  EXPECT_TRUE(ParsePem(dir.Read("varn-runner.key"), true));
}

TEST(KeyFiles, GenerationNeedsAnExistingWorkingDirectory) {
  testsupport::TempDir dir;
  Config c;
  c.working_directory = dir.str() + "/gone";
  auto st = c.GenerateKeyPair();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "failed to create private key file: open " + dir.str() +
                                      "/gone/varn-runner.key: no such file or directory");
  EXPECT_EQ(c.private_key_path, "");
}

TEST(KeyFiles, ReadingNeedsAPathAndAFile) {
  Config c;
  EXPECT_EQ(c.ReadPublicKey().error().Message(), "public key path not set in config");
  EXPECT_EQ(c.ReadPrivateKey().error().Message(), "private key path not set in config");

  testsupport::TempDir dir;
  c.private_key_path = dir.str() + "/varn-runner.key";
  c.public_key_path = dir.str() + "/varn-runner.pub";
  EXPECT_EQ(
      c.ReadPrivateKey().error().Message(),
      "failed to read private key: open " + c.private_key_path + ": no such file or directory");
  EXPECT_EQ(c.ReadPublicKey().error().Message(),
            "failed to read public key: open " + c.public_key_path + ": no such file or directory");

  dir.Write("varn-runner.key", std::string("\0bytes\xff", 7));
  EXPECT_EQ(c.ReadPrivateKey().value(), std::string("\0bytes\xff", 7));
}

}  // namespace
}  // namespace runner::config
