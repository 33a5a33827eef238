#include "runner/crypto/keys.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "runner/crypto/pem.h"

namespace runner::crypto {

namespace {

constexpr std::string_view kPrivateKeyType = "RSA PRIVATE KEY";

// The PEM text that `write_pem` puts into a memory buffer.
template <class WriteFn>
core::Result<std::string> ToPem(WriteFn write_pem, std::string_view what) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !write_pem(bio.get())) return core::Fail(OpenSslError(what));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Reads one DER tag and length at `at`; false when it does not fit.
bool DerHeader(std::string_view der, size_t* at, unsigned char* tag, size_t* length) {
  if (*at + 2 > der.size()) return false;
  *tag = static_cast<unsigned char>(der[(*at)++]);
  size_t first = static_cast<unsigned char>(der[(*at)++]);
  if (first < 0x80) {
    *length = first;
  } else {
    size_t octets = first & 0x7f;
    if (octets == 0 || octets > sizeof(size_t) || *at + octets > der.size()) return false;
    *length = 0;
    for (size_t i = 0; i < octets; ++i) {
      *length = (*length << 8) | static_cast<unsigned char>(der[(*at)++]);
    }
  }
  return *length <= der.size() - *at;
}

// A PKCS #1 RSAPrivateKey starts SEQUENCE { INTEGER version, INTEGER
// modulus, ...}; a PKCS #8 PrivateKeyInfo has an algorithm SEQUENCE second.
// OpenSSL's decoder accepts both, the key file format only the first.
bool LooksLikePkcs1(std::string_view der) {
  size_t at = 0;
  unsigned char tag = 0;
  size_t length = 0;
  if (!DerHeader(der, &at, &tag, &length) || tag != 0x30) return false;
  if (!DerHeader(der, &at, &tag, &length) || tag != 0x02) return false;
  at += length;
  return DerHeader(der, &at, &tag, &length) && tag == 0x02;
}

core::Error ParseError(std::string_view what, const core::Error& cause) {
  return core::Wrap(cause, "failed to parse " + std::string(what));
}

}  // namespace

core::Result<PrivateKey> GenerateRsaKey(unsigned bits) {
  PrivateKey key(EVP_RSA_gen(bits), EVP_PKEY_free);
  if (!key) return core::Fail(OpenSslError("key generation failed"));
  return key;
}

core::Result<std::string> EncodePrivateKeyPkcs1Pem(EVP_PKEY* key) {
  return ToPem(
      [key](BIO* bio) {
        // "type-specific" is the PKCS #1 structure: PEM type "RSA PRIVATE KEY".
        EncoderCtxPtr ctx(OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM",
                                                        "type-specific", nullptr));
        return ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0 &&
               OSSL_ENCODER_to_bio(ctx.get(), bio) == 1;
      },
      "cannot encode the private key");
}

core::Result<std::string> EncodePublicKeyPkixPem(EVP_PKEY* key) {
  return ToPem([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key) == 1; },
               "cannot encode the public key");
}

core::Result<PrivateKey> LoadPrivateKey(std::string_view pem) {
  auto block = DecodeFirstPemBlock(pem);
  if (!block) return core::Fail("failed to decode PEM block");
  if (block->type != kPrivateKeyType) {
    return core::Fail("unexpected key type: " + block->type + ", expected RSA PRIVATE KEY");
  }
  if (!LooksLikePkcs1(block->bytes)) {
    return core::Fail(ParseError("private key", core::Error::New("not a PKCS #1 RSA private key")));
  }
  EVP_PKEY* raw = nullptr;
  // "type-specific" is the PKCS #1 RSAPrivateKey structure, nothing else.
  DecoderCtxPtr dctx(OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA",
                                                   EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const auto* data = reinterpret_cast<const unsigned char*>(block->bytes.data());
  size_t left = block->bytes.size();
  bool decoded = dctx && OSSL_DECODER_from_data(dctx.get(), &data, &left) == 1 && raw != nullptr;
  PrivateKey key(raw, EVP_PKEY_free);
  if (!decoded) {
    return core::Fail(ParseError("private key", OpenSslError("malformed PKCS #1 RSA private key")));
  }
  ERR_clear_error();
  if (left != 0) {
    return core::Fail(ParseError("private key", core::Error::New("trailing data after the key")));
  }
  return key;
}

core::Result<PkeyPtr> ParsePublicKey(std::string_view pem) {
  auto block = DecodeFirstPemBlock(pem);
  if (!block) return core::Fail("failed to decode PEM block");
  const auto* start = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const unsigned char* p = start;
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!key) return core::Fail(ParseError("public key", OpenSslError("malformed public key")));
  if (p != start + block->bytes.size()) {
    return core::Fail(ParseError("public key", core::Error::New("trailing data after public key")));
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return core::Fail("public key is not RSA");
  return key;
}

}  // namespace runner::crypto
