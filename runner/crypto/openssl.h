// The runner's OpenSSL glue: owning pointers for the library's objects and
// its error queue as an error text. Everything else of the component (key
// files, signatures, digests) stands on these.
#pragma once

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace runner::crypto {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, FreeWith<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<EVP_MD_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, FreeWith<BIO_free>>;
using EncoderCtxPtr = std::unique_ptr<OSSL_ENCODER_CTX, FreeWith<OSSL_ENCODER_CTX_free>>;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, FreeWith<OSSL_DECODER_CTX_free>>;

// The oldest error of this thread's OpenSSL queue as OpenSSL words it
// ("error:1E08010C:DECODER routines::unsupported"), or `fallback` when the
// queue is empty. The queue is cleared, so that nothing of it leaks into a
// later message.
core::Error OpenSslError(std::string_view fallback);

// Overwrites a secret (a private key's PEM text) in a way the compiler does
// not drop.
void Cleanse(std::string& secret);

}  // namespace runner::crypto
