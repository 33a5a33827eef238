#include "runner/crypto/rs256.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/osfile.h"
#include "runner/crypto/openssl.h"

namespace runner::crypto {

core::Result<std::string> SignRs256(EVP_PKEY* key, std::string_view data) {
  if (key == nullptr) return core::Fail("key is invalid");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return core::Fail("key is of invalid type");
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t size = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, bytes, data.size()) != 1) {
    return core::Fail(OpenSslError("signing failed"));
  }
  std::string sig(size, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size, bytes,
                     data.size()) != 1) {
    return core::Fail(OpenSslError("signing failed"));
  }
  sig.resize(size);
  return sig;
}

core::Status VerifyRs256(EVP_PKEY* key, const Sha256Digest& digest, std::string_view signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1) {
    return core::Fail(OpenSslError("rsa: verification set-up failed"));
  }
  int rc = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                           signature.size(), digest.data(), digest.size());
  ERR_clear_error();
  if (rc != 1) return core::Fail("rsa: verification error");
  return core::Ok();
}

core::Result<Sha256Digest> Sha256File(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    return core::Fail(
        core::Wrap(core::OsError("open", path, errno), "failed to open file for hashing"));
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  std::optional<core::Error> failure;
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    failure = OpenSslError("digest set-up failed");
  }
  std::vector<char> buf(size_t{64} * 1024);
  while (!failure) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = core::OsError("read", path, errno);
    } else if (n == 0) {
      break;
    } else if (EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n)) != 1) {
      failure = OpenSslError("digest update failed");
    }
  }
  Sha256Digest digest{};
  unsigned int len = 0;
  if (!failure && EVP_DigestFinal_ex(md.get(), digest.data(), &len) != 1) {
    failure = OpenSslError("digest final failed");
  }
  if (failure) return core::Fail(core::Wrap(*failure, "failed to hash file"));
  return digest;
}

}  // namespace runner::crypto
