// Release trust settings, fixed when the runner is built: the maker's release
// server and the two public keys that downloaded executables must verify
// against. Each is a CMake cache variable (ReleaseServer,
// UpdatePublicKeyFile, RuntimeToolPublicKeyFile; the keys default to the
// PEM files of keys/), so a build for another release server and keys
// changes no source.
#pragma once

#include <string_view>

namespace runner::signature {

// Scheme and host of the release server, without a trailing slash.
extern const std::string_view kReleaseServer;
// PKIX PEM of the RSA key that signs the runner's own releases.
extern const std::string_view kUpdatePublicKeyPem;
// PKIX PEM of the RSA key that signs the workflow runtime tool.
extern const std::string_view kRuntimeToolPublicKeyPem;

}  // namespace runner::signature
