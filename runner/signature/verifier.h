// Signed-download verification.
//
// Every executable the runner fetches from the release server (its own new
// version, the workflow runtime tool) passes through a Verifier before it
// may run: it is streamed into a temporary file beside its final place, its
// RSASSA-PKCS1-v1_5 / SHA-256 signature is taken from the ".sigstore.json"
// bundle next to it and checked against the caller's built-in key, and only
// then is it made executable. Nothing unverified is ever left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/durable_file.h"
#include "core/error.h"
#include "runner/httpclient/transport.h"

namespace runner::signature {

struct VerifierLimits {
  // Largest executable accepted, in bytes (exactly this many pass).
  uint64_t max_executable = uint64_t{1} << 30;
  // Largest signature bundle accepted, in bytes.
  size_t max_bundle = size_t{1} << 20;
};

// Used by one task at a time; callers build a fresh one for every fetch.
class Verifier {
 public:
  // `transport` and `timeout` are the caller's HTTP client (both requests
  // use them); `public_key_pem` holds one PEM block with a PKIX RSA key, its
  // label not examined.
  Verifier(std::shared_ptr<httpclient::Transport> transport, std::chrono::nanoseconds timeout,
           std::string public_key_pem, VerifierLimits limits = {});

  // Fetches `url` into a new file in `dir` (mode 0600 while unverified,
  // without a name while it is fetched where the file system allows it),
  // verifies it against "<url>.sigstore.json", sets mode 0755 and returns
  // it named "<dir>/<pattern>.<random>"; the caller renames it into place
  // and releases it, or drops it, which removes it. On any failure no file
  // is left. Files "<pattern>.*" that downloads of killed processes left in
  // `dir` are removed first.
  core::Result<core::StagingFile> DownloadExecutable(const core::Context& ctx,
                                                     const std::string& url, const std::string& dir,
                                                     const std::string& pattern);

  // Checks the file at `path` against the bundle at `signature_url`.
  core::Status VerifyFile(const core::Context& ctx, const std::string& signature_url,
                          const std::string& path);

 private:
  core::Result<std::string> DownloadSignature(const core::Context& ctx, const std::string& url);

  std::shared_ptr<httpclient::Transport> transport_;
  std::chrono::nanoseconds timeout_;
  std::string public_key_pem_;
  VerifierLimits limits_;
};

// The signature of a ".sigstore.json" bundle, still in Base64:
// "messageSignature"."signature", or the older "base64Signature" when that is
// absent or empty. Member names match regardless of case; unknown members are
// skipped; a member of the wrong JSON type makes the document invalid.
core::Result<std::string> BundleSignature(std::string_view document);

// Standard Base64 with padding; line breaks are skipped.
core::Result<std::string> DecodeBase64(std::string_view text);

}  // namespace runner::signature
