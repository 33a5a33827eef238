#include "testsupport/signing.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace testsupport {

struct TestKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "testsupport signing: %s failed\n", what);
  std::abort();
}

}  // namespace

bool VerifyRs256(std::string_view public_key_pem, std::string_view data,
                 std::string_view signature) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                          data.size()) == 1;
}

TestKey TestKey::Rsa(int bits) {
  auto pkey = std::make_shared<Pkey>();
  pkey->key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (pkey->key == nullptr) Die("RSA key generation");
  return TestKey(pkey);
}

TestKey TestKey::FromPrivatePem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) Die("reading a private key");
  auto pkey = std::make_shared<Pkey>();
  pkey->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (pkey->key == nullptr) Die("reading a private key");
  return TestKey(pkey);
}

TestKey TestKey::Ec() {
  auto pkey = std::make_shared<Pkey>();
  pkey->key = EVP_EC_gen("P-256");
  if (pkey->key == nullptr) Die("EC key generation");
  return TestKey(pkey);
}

std::string TestKey::PublicPem(std::string_view label) const {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key_->key, &der);
  if (len <= 0) Die("i2d_PUBKEY");
  std::string b64 = EncodeBase64(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) pem += b64.substr(i, 64) + "\n";
  pem += "-----END " + std::string(label) + "-----\n";
  return pem;
}

std::string TestKey::PrivatePkcs1Pem() const {
  // "type-specific" is the PKCS #1 structure for an RSA key.
  OSSL_ENCODER_CTX* enc = OSSL_ENCODER_CTX_new_for_pkey(key_->key, OSSL_KEYMGMT_SELECT_KEYPAIR,
                                                        "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  if (enc == nullptr || OSSL_ENCODER_to_data(enc, &data, &len) != 1) Die("PKCS #1 encoding");
  OSSL_ENCODER_CTX_free(enc);
  std::string pem(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return pem;
}

std::string TestKey::Sign(std::string_view data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t len = 0;
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->key) != 1 ||
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    Die("EVP_DigestSign");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    Die("EVP_DigestSign");
  }
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

const TestKey& SharedTestKey(int index) {
  static std::mutex mu;
  static std::map<int, TestKey> keys;
  std::lock_guard lock(mu);
  auto it = keys.find(index);
  if (it == keys.end()) it = keys.emplace(index, TestKey::Rsa()).first;
  return it->second;
}

std::string EncodeBase64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string SigstoreBundle(std::string_view signature_base64, BundleForm form) {
  nlohmann::ordered_json doc;
  if (form == BundleForm::kMessageSignature) {
    doc["mediaType"] = "application/vnd.dev.sigstore.bundle.v0.3+json";
    doc["verificationMaterial"] = {{"publicKey", {{"hint", "test"}}}};
    doc["messageSignature"] = {{"messageDigest", {{"algorithm", "SHA2_256"}}},
                               {"signature", std::string(signature_base64)}};
  } else {
    doc["base64Signature"] = std::string(signature_base64);
  }
  return doc.dump();
}

std::string SignedBundle(const TestKey& key, std::string_view data, BundleForm form) {
  return SigstoreBundle(EncodeBase64(key.Sign(data)), form);
}

void WriteBundleFor(const TestKey& key, const std::filesystem::path& path, BundleForm form) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::ofstream out(path.string() + ".sigstore.json", std::ios::binary | std::ios::trunc);
  out << SignedBundle(key, content.str(), form);
  if (!out) Die("writing the bundle");
}

}  // namespace testsupport
