#include "runner/auth/runner_token.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "runner/auth/base64url.h"
#include "runner/auth/pem.h"
#include "runner/claims/json_fields.h"

namespace runner::auth {

namespace {

constexpr std::string_view kHeader = R"({"alg":"RS256","typ":"JWT"})";
constexpr std::string_view kKeyType = "RSA PRIVATE KEY";

std::string OpenSslReason(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

core::Result<std::string> SignRs256(EVP_PKEY* key, std::string_view data) {
  if (key == nullptr) return core::Fail("key is invalid");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return core::Fail("key is of invalid type");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, bytes, data.size()) != 1) {
    return core::Fail(OpenSslReason("signing failed"));
  }
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, bytes,
                     data.size()) != 1) {
    return core::Fail(OpenSslReason("signing failed"));
  }
  sig.resize(size);
  return sig;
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

}  // namespace

std::string Claims::ToJson() const {
  claims::json::Value v = claims::json::Value::object();
  v["runner_id"] = runner_id;
  if (!organization_id.empty()) v["organization_id"] = organization_id;
  claims::EncodeRegisteredClaims(*this, &v);
  return claims::json::Write(v);
}

core::Result<std::string> GenerateJwt(std::string_view runner_id, std::string_view organization_id,
                                      std::string_view audience, const PrivateKey& key,
                                      std::chrono::nanoseconds lifetime) {
  return GenerateJwt(runner_id, organization_id, audience, key, lifetime,
                     std::chrono::system_clock::now());
}

core::Result<std::string> GenerateJwt(std::string_view runner_id, std::string_view organization_id,
                                      std::string_view audience, const PrivateKey& key,
                                      std::chrono::nanoseconds lifetime,
                                      std::chrono::system_clock::time_point now) {
  if (runner_id.empty()) return core::Fail("runner_id is required");
  if (audience.empty()) return core::Fail("audience is required");

  Claims c;
  c.runner_id = runner_id;
  c.organization_id = organization_id;
  c.issuer = "varn://" + std::string(runner_id);
  c.audience = {std::string(audience)};
  c.issued_at = std::chrono::floor<std::chrono::seconds>(now);
  c.not_before = c.issued_at;
  c.expires_at = std::chrono::floor<std::chrono::seconds>(now + lifetime);

  std::string signing_input = Base64UrlEncode(kHeader) + "." + Base64UrlEncode(c.ToJson());
  auto sig = SignRs256(key.get(), signing_input);
  if (!sig) return core::Fail(core::Wrap(sig.error(), "failed to sign JWT"));
  return signing_input + "." + Base64UrlEncode(*sig);
}

core::Result<PrivateKey> LoadPrivateKey(std::string_view pem) {
  auto block = DecodeFirstPemBlock(pem);
  if (!block) return core::Fail("failed to decode PEM block");
  if (block->type != kKeyType) {
    return core::Fail("unexpected key type: " + block->type + ", expected RSA PRIVATE KEY");
  }
  if (!LooksLikePkcs1(block->bytes)) {
    return core::Fail(core::Wrap(core::Error::New("not a PKCS #1 RSA private key"),
                                 "failed to parse private key"));
  }
  EVP_PKEY* raw = nullptr;
  // "type-specific" is the PKCS #1 RSAPrivateKey structure, nothing else.
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr,
                                    nullptr),
      &OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(block->bytes.data());
  size_t left = block->bytes.size();
  bool decoded = dctx && OSSL_DECODER_from_data(dctx.get(), &data, &left) == 1 && raw != nullptr;
  PrivateKey key(raw, &EVP_PKEY_free);
  if (!decoded) {
    return core::Fail(
        core::Wrap(core::Error::New(OpenSslReason("malformed PKCS #1 RSA private key")),
                   "failed to parse private key"));
  }
  ERR_clear_error();
  if (left != 0) {
    return core::Fail(
        core::Wrap(core::Error::New("trailing data after the key"), "failed to parse private key"));
  }
  return key;
}

}  // namespace runner::auth
