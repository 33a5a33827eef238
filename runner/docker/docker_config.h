// The Docker CLI configuration: where registry credentials come from.
//
// config.json in the CLI's configuration directory holds stored credentials
// ("auths"), a credential store for every registry ("credsStore") and
// credential helpers per registry ("credHelpers"). Stores and helpers are
// programs named docker-credential-<name>. Nothing here ever puts a secret
// into an error text.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace runner::docker {

// The registry key under which docker.io credentials are stored.
inline constexpr std::string_view kDefaultRegistryAuthKey = "https://index.docker.io/v1/";

// Credentials for one registry, as the engine's X-Registry-Auth carries them.
struct AuthConfig {
  std::string username{};
  std::string password{};
  std::string auth{};
  std::string email{};
  std::string server_address{};
  std::string identity_token{};
  std::string registry_token{};

  // No user, password or token: an anonymous pull.
  bool Empty() const;
};

// The directory named by DOCKER_CONFIG, else .docker in the home directory;
// empty when neither is known.
std::string DefaultDockerConfigDir();

class DockerCliConfig {
 public:
  // Reads <dir>/config.json; a missing file is an empty configuration.
  static core::Result<DockerCliConfig> Load(const std::string& dir);

  // The credentials for a registry host ("ghcr.io", "localhost:5000", or
  // kDefaultRegistryAuthKey): from its credential helper, else the
  // credential store, else the stored entries. No credentials is success
  // with an empty AuthConfig.
  core::Result<AuthConfig> GetAuthConfig(const core::Context& ctx,
                                         const std::string& registry) const;

  const std::map<std::string, AuthConfig>& auths() const { return auths_; }
  const std::string& creds_store() const { return creds_store_; }
  const std::map<std::string, std::string>& cred_helpers() const { return cred_helpers_; }

 private:
  AuthConfig StoredAuth(const std::string& registry) const;

  std::map<std::string, AuthConfig> auths_;
  std::string creds_store_;
  std::map<std::string, std::string> cred_helpers_;
};

// The X-Registry-Auth value: base64url of the JSON credentials object.
std::string EncodeAuthConfig(const AuthConfig& auth);

// A stored registry key ("https://ghcr.io/v1/") as its host ("ghcr.io").
std::string ConvertToHostname(std::string_view url);

}  // namespace runner::docker
