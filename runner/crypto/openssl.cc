#include "runner/crypto/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <array>

namespace runner::crypto {

core::Error OpenSslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error::New(std::string(fallback));
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return core::Error::New(buf.data());
}

void Cleanse(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace runner::crypto
