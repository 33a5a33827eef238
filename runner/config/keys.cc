// The runner's RSA key pair: varn-runner.key (PKCS #1 PEM, owner only) and
// varn-runner.pub (PKIX PEM, world-readable), made once by configure.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "runner/config/config.h"
#include "core/durable_file.h"
#include "core/owned_file.h"
#include "core/path.h"

namespace runner::config {

namespace {

constexpr unsigned kKeyBits = 4096;

// The most recent OpenSSL error, or `fallback` when its queue is empty.
core::Error OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error::New(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return core::Error::New(buf);
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The PEM text that `write` puts into a memory buffer.
template <class WriteFn>
core::Result<std::string> ToPem(WriteFn write, std::string_view what) {
  BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || !write(bio.get())) return core::Fail(OpenSslError(what));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

core::Result<std::string> PrivateKeyPkcs1Pem(EVP_PKEY* key) {
  return ToPem(
      [key](BIO* bio) {
        // "type-specific" is the PKCS #1 structure: PEM type "RSA PRIVATE KEY".
        std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
            OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific",
                                          nullptr),
            &OSSL_ENCODER_CTX_free);
        return ctx && OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) > 0 &&
               OSSL_ENCODER_to_bio(ctx.get(), bio) == 1;
      },
      "cannot encode the private key");
}

core::Result<std::string> PublicKeyPkixPem(EVP_PKEY* key) {
  return ToPem([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key) == 1; },
               "cannot encode the public key");
}

core::Result<std::string> ReadKeyFile(const std::string& path, std::string_view what) {
  if (path.empty()) return core::Fail(std::string(what) + " key path not set in config");
  // Another user's key, or a link to one, is not this runner's identity.
  auto content = core::ReadOwnedFile(path);
  if (!content)
    return core::Fail(core::Wrap(content.error(), "failed to read " + std::string(what) + " key"));
  return content;
}

}  // namespace

core::Status Config::GenerateKeyPair() {
  PkeyPtr key(EVP_RSA_gen(kKeyBits), &EVP_PKEY_free);
  if (!key) {
    return core::Fail(
        core::Wrap(OpenSslError("key generation failed"), "failed to generate private key"));
  }

  // Both files are new ones renamed into place: a file or link that someone
  // else put there before is replaced, never written through, and nobody
  // else owns the result.
  std::string key_path = core::JoinPath({working_directory, kPrivateKeyFileName});
  auto key_file = core::ReplacementFile::Create(key_path, 0600);
  if (!key_file)
    return core::Fail(core::Wrap(key_file.error(), "failed to create private key file"));
  auto private_pem = PrivateKeyPkcs1Pem(key.get());
  if (!private_pem) {
    return core::Fail(core::Wrap(private_pem.error(), "failed to write private key"));
  }
  auto written = key_file->Write(*private_pem);
  OPENSSL_cleanse(private_pem->data(), private_pem->size());
  if (written) written = key_file->Commit();
  if (!written) return core::Fail(core::Wrap(written.error(), "failed to write private key"));

  std::string pub_path = core::JoinPath({working_directory, kPublicKeyFileName});
  auto pub_file = core::ReplacementFile::Create(pub_path, 0644);
  if (!pub_file)
    return core::Fail(core::Wrap(pub_file.error(), "failed to create public key file"));
  auto public_pem = PublicKeyPkixPem(key.get());
  if (!public_pem)
    return core::Fail(core::Wrap(public_pem.error(), "failed to marshal public key"));
  auto pub_written = pub_file->Write(*public_pem);
  if (pub_written) pub_written = pub_file->Commit();
  if (!pub_written)
    return core::Fail(core::Wrap(pub_written.error(), "failed to write public key"));

  private_key_path = key_path;
  public_key_path = pub_path;
  return core::Ok();
}

core::Result<std::string> Config::ReadPublicKey() const {
  return ReadKeyFile(public_key_path, "public");
}

core::Result<std::string> Config::ReadPrivateKey() const {
  return ReadKeyFile(private_key_path, "private");
}

}  // namespace runner::config
