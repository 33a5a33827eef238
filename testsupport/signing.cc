/*
 * Makes keys, certificates, signatures and bundle documents in memory through OpenSSL. A key is
 * generated or read from PEM into a shared holder; it is then exported as PEM, or signs data whose
 * signature goes through Base64 into a JSON bundle. An authority signs its own certificate in its
 * constructor and reuses that key and certificate for each server certificate it issues. A failed
 * key or signing operation aborts through Die, while VerifyRs256 answers false, so that a test can
 * examine a bad key or signature.
 */
#include "testsupport/signing.h"

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

namespace testsupport {

// Copies of a TestKey share one holder, so the OpenSSL key is freed once, when the last copy goes.
// Defining it here keeps OpenSSL types out of the header.
struct TestKey::Pkey {
  EVP_PKEY* key = nullptr;
  ~Pkey() { EVP_PKEY_free(key); }
};

namespace {

// Being noreturn, it lets callers use a pointer right after testing it, with no error path of
// their own.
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
  // The result is 1 for a match, 0 for a mismatch and possibly negative for an error, so only a
  // comparison with 1 keeps errors from counting as true.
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
  // With der null, i2d_PUBKEY allocates the buffer, which is released once its Base64 copy exists.
  int len = i2d_PUBKEY(key_->key, &der);
  if (len <= 0) Die("i2d_PUBKEY");
  std::string b64 = EncodeBase64(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  // PEM lines hold 64 characters: the 91 DER bytes of a P-256 key become 124 characters, so one
  // line of 64 and one of 60, where substr stops at the end.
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
  // Without an output buffer EVP_DigestSign only reports the largest signature size, 256 bytes for
  // a 2048-bit RSA key. The second call hashes the data, signs, and sets len to the bytes really
  // written.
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

std::string TestKey::PrivatePem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("PKCS #8 encoding");
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so the string has to be copied before bio is destroyed
  // on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

struct TestAuthority::Certificate {
  X509* cert = nullptr;
  ~Certificate() { X509_free(cert); }
};

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string ToPem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) Die("PEM_write_bio_X509");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Takes value in OpenSSL's configuration syntax. Some values are computed from the certificates in
// the context: "hash" from the subject's public key, "keyid" from the issuer's key identifier.
// Those must be set before the call.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("X509_add_ext");
  // X509_add_ext stored a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_key` named `common_name`, to be signed by the
// issuer; `issuer` null makes it its own issuer.
X509Ptr NewCertificate(EVP_PKEY* subject_key, std::string_view common_name, X509* issuer) {
  X509Ptr cert(X509_new(), X509_free);
  unsigned char serial[16];
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      RAND_bytes(serial, sizeof serial) != 1) {
    Die("X509_new");
  }
  serial[0] &= 0x7f;  // a positive serial number
  // The bytes are read big-endian, so the cleared bit is the highest one: the number stays below
  // 2^127 and fits 16 bytes in DER without a leading zero byte.
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr || BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) == nullptr) {
    Die("serial number");
  }
  BN_free(bn);
  // Offsets are seconds from now. Starting 3600 in the past tolerates a clock that runs a little
  // behind; with the 86400 ahead the window spans 25 hours.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.data()),
                             static_cast<int>(common_name.size()), -1, 0);
  // The name is copied here, so the CN entry must already be in place when a certificate takes its
  // own subject as issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  if (X509_set_pubkey(cert.get(), subject_key) != 1) Die("X509_set_pubkey");
  return cert;
}

}  // namespace

TestAuthority::TestAuthority(std::string_view common_name)
    : key_(TestKey::Ec()), certificate_(std::make_shared<Certificate>()) {
  X509Ptr cert = NewCertificate(key_.key_->key, common_name, nullptr);
  AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue relies on this identifier: the authority key identifier of a server certificate is taken
  // from it.
  AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing comes after the last of them; a later change
  // would invalidate it.
  if (X509_sign(cert.get(), key_.key_->key, EVP_sha256()) == 0) Die("X509_sign");
  certificate_pem_ = ToPem(cert.get());
  certificate_->cert = cert.release();
}

std::string TestAuthority::HashedName() const {
  char name[16];
  // Eight hex digits, ".0" and the terminator take 11 of the 16 bytes. Short hashes are
  // zero-padded: 0x1a2b3c gives "001a2b3c.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate_->cert));
  return name;
}

TestAuthority::Server TestAuthority::Issue(std::string_view dns_name) const {
  TestKey server_key = TestKey::Ec();
  X509* issuer = certificate_->cert;
  X509Ptr cert = NewCertificate(server_key.key_->key, dns_name, issuer);
  AddExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid:always");
  // TLS clients match the host name against this extension, so the common name alone would not be
  // enough for them.
  const std::string san = "DNS:" + std::string(dns_name);
  AddExtension(cert.get(), issuer, NID_subject_alt_name, san.c_str());
  if (X509_sign(cert.get(), key_.key_->key, EVP_sha256()) == 0) Die("X509_sign");
  return Server{ToPem(cert.get()), server_key.PrivatePem()};
}

const TestKey& SharedTestKey(int index) {
  static std::mutex mu;
  static std::map<int, TestKey> keys;
  // Held during generation too, so two threads asking for the same new index cannot both make a
  // key. The returned reference outlives the lock because later insertions do not move a map's
  // elements.
  std::lock_guard lock(mu);
  auto it = keys.find(index);
  if (it == keys.end()) it = keys.emplace(index, TestKey::Rsa()).first;
  return it->second;
}

std::string EncodeBase64(std::string_view data) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: 5 bytes need 8 + 1 = 9. The returned count excludes the NUL, so the resize drops it.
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
