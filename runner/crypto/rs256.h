// RS256: RSASSA-PKCS1-v1_5 signatures over SHA-256 digests. The runner signs
// its own tokens with its private key and verifies downloaded executables,
// hashed from their files, against built-in public keys.
#pragma once

#include <openssl/types.h>

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// The signature of `data`. Errors: "key is invalid" (none given), "key is of
// invalid type" (not RSA), or OpenSSL's reason.
core::Result<std::string> SignRs256(EVP_PKEY* key, std::string_view data);

// Checks `signature` over a digest made beforehand. Errors: "rsa:
// verification error" for a signature that does not match, or OpenSSL's
// reason when the check could not be set up.
core::Status VerifyRs256(EVP_PKEY* key, const Sha256Digest& digest, std::string_view signature);

// The digest of the file at `path`, read in pieces. Errors: "failed to open
// file for hashing: <cause>", "failed to hash file: <cause>".
core::Result<Sha256Digest> Sha256File(const std::string& path);

}  // namespace runner::crypto
