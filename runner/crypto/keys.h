// RSA keys in the forms the runner keeps them: its own key pair (the
// private key as a PKCS #1 PEM block "RSA PRIVATE KEY", the public key as a
// PKIX PEM block "PUBLIC KEY") and the built-in public keys that verify
// downloads (one PKIX block, its label not examined). PEM text is read by
// the component's one reader, DecodeFirstPemBlock.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "runner/crypto/openssl.h"

namespace runner::crypto {

// An RSA private key; copies share it.
using PrivateKey = std::shared_ptr<EVP_PKEY>;

// A new RSA key of `bits` bits from the system's secure random source.
core::Result<PrivateKey> GenerateRsaKey(unsigned bits);

// The private key as a PKCS #1 PEM block, "RSA PRIVATE KEY".
core::Result<std::string> EncodePrivateKeyPkcs1Pem(EVP_PKEY* key);
// The public half as a PKIX PEM block, "PUBLIC KEY".
core::Result<std::string> EncodePublicKeyPkixPem(EVP_PKEY* key);

// Reads the first PEM block: an "RSA PRIVATE KEY" holding a PKCS #1 key.
// Errors: "failed to decode PEM block", "unexpected key type: <type>,
// expected RSA PRIVATE KEY", "failed to parse private key: <cause>".
core::Result<PrivateKey> LoadPrivateKey(std::string_view pem);

// Reads the first PEM block, whatever its label, as a PKIX RSA public key.
// Errors: "failed to decode PEM block", "failed to parse public key:
// <cause>", "public key is not RSA".
core::Result<PkeyPtr> ParsePublicKey(std::string_view pem);

}  // namespace runner::crypto
