// Keys made at test time, certificates of a test authority, and signature
// bundles of the ".sigstore.json" form the release server publishes beside
// every executable.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace testsupport {

class TestKey {
 public:
  // A fresh RSA key pair (2048 bits keeps the tests quick; the verifier
  // takes any size).
  static TestKey Rsa(int bits = 2048);
  // A fresh P-256 key pair: a valid PKIX key that is not RSA.
  static TestKey Ec();
  // The key pair of a private key in PEM (PKCS #1 or PKCS #8), such as one
  // a build compiled in the public half of; aborts on anything else.
  static TestKey FromPrivatePem(std::string_view pem);

  // The public half as PKIX PEM under `label`.
  std::string PublicPem(std::string_view label = "PUBLIC KEY") const;
  // The private half as the runner's key file holds it: a PKCS #1 PEM
  // block "RSA PRIVATE KEY" (RSA keys only).
  std::string PrivatePkcs1Pem() const;
  // RSASSA-PKCS1-v1_5 over the SHA-256 of `data` (RSA keys only).
  std::string Sign(std::string_view data) const;
  // The private half as a PKCS #8 PEM block "PRIVATE KEY" (any key).
  std::string PrivatePem() const;

 private:
  friend class TestAuthority;
  struct Pkey;
  explicit TestKey(std::shared_ptr<Pkey> key) : key_(std::move(key)) {}
  std::shared_ptr<Pkey> key_;
};

// A certificate authority made at test time (a P-256 key and a self-signed
// certificate valid from an hour ago for a day), and the server
// certificates it signs: what an operator's internal authority is to a
// TLS client.
class TestAuthority {
 public:
  explicit TestAuthority(std::string_view common_name);

  // The authority's certificate in PEM.
  const std::string& CertificatePem() const { return certificate_pem_; }
  // Its file name in a hashed certificate directory ("<subject hash>.0"),
  // the name `openssl rehash` gives it.
  std::string HashedName() const;

  struct Server {
    std::string certificate_pem;
    std::string key_pem;  // PKCS #8
  };
  // A fresh key and a certificate for `dns_name` (its subject alternative
  // name and common name) signed by this authority.
  Server Issue(std::string_view dns_name) const;

 private:
  struct Certificate;
  TestKey key_;
  std::shared_ptr<Certificate> certificate_;
  std::string certificate_pem_;
};

// Whether `signature` is the RSASSA-PKCS1-v1_5 signature over the SHA-256
// of `data` by the key whose PKIX PEM is `public_key_pem`: a check of the
// tests' own, on OpenSSL directly, that shares nothing with the runner's.
bool VerifyRs256(std::string_view public_key_pem, std::string_view data,
                 std::string_view signature);

// RSA test keys made once per test process and kept: suites that need a
// key, or two that differ, take them by number instead of paying for a
// fresh key in every test.
const TestKey& SharedTestKey(int index = 0);

std::string EncodeBase64(std::string_view data);

enum class BundleForm {
  kMessageSignature,  // {"messageSignature":{"signature":...}} as Sigstore writes it
  kBase64Signature,   // {"base64Signature":...}, the older single-member form
};

// A bundle document carrying `signature_base64` in `form`.
std::string SigstoreBundle(std::string_view signature_base64, BundleForm form);
// A bundle with `key`'s signature of `data`.
std::string SignedBundle(const TestKey& key, std::string_view data, BundleForm form);
// Signs the file at `path` and writes the bundle to "<path>.sigstore.json".
void WriteBundleFor(const TestKey& key, const std::filesystem::path& path, BundleForm form);

}  // namespace testsupport
