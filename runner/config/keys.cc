// The runner's RSA key pair: varn-runner.key (PKCS #1 PEM, owner only) and
// varn-runner.pub (PKIX PEM, world-readable), made once by configure.

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "runner/config/config.h"
#include "runner/core/gofmt.h"
#include "runner/core/osfile.h"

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

// An open file descriptor, closed on every path.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  // Closes now, reporting the error a delayed write may only show here.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

core::Status WriteAndClose(File& file, const std::string& path, std::string_view data) {
  if (auto st = core::WriteAll(file.fd(), path, data); !st) return st;
  if (file.Close() != 0) return core::Fail(core::OsError("close", path, errno));
  return core::Ok();
}

core::Result<std::string> ReadKeyFile(const std::string& path, std::string_view what) {
  if (path.empty()) return core::Fail(std::string(what) + " key path not set in config");
  auto content = core::ReadFile(path);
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

  std::string key_path = core::JoinPath({working_directory, kPrivateKeyFileName});
  // The key may replace an older, looser file: its mode is set on the open
  // descriptor before a byte of the key is written.
  File key_file(::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (key_file.fd() < 0) {
    return core::Fail(
        core::Wrap(core::OsError("open", key_path, errno), "failed to create private key file"));
  }
  if (::fchmod(key_file.fd(), 0600) != 0) {
    return core::Fail(
        core::Wrap(core::OsError("chmod", key_path, errno), "failed to create private key file"));
  }
  auto private_pem = PrivateKeyPkcs1Pem(key.get());
  if (!private_pem) {
    return core::Fail(core::Wrap(private_pem.error(), "failed to write private key"));
  }
  auto written = WriteAndClose(key_file, key_path, *private_pem);
  OPENSSL_cleanse(private_pem->data(), private_pem->size());
  if (!written) return core::Fail(core::Wrap(written.error(), "failed to write private key"));

  std::string pub_path = core::JoinPath({working_directory, kPublicKeyFileName});
  File pub_file(::open(pub_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (pub_file.fd() < 0) {
    return core::Fail(
        core::Wrap(core::OsError("open", pub_path, errno), "failed to create public key file"));
  }
  auto public_pem = PublicKeyPkixPem(key.get());
  if (!public_pem)
    return core::Fail(core::Wrap(public_pem.error(), "failed to marshal public key"));
  if (auto st = WriteAndClose(pub_file, pub_path, *public_pem); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to write public key"));
  }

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
