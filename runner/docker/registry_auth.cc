/*
 * Finds the credentials for an image by loading the CLI configuration, parsing the image for its
 * registry host and looking that host up. A step that fails logs and returns an empty string, so
 * the pull goes on anonymously.
 */
#include "runner/docker/registry_auth.h"

#include <utility>

#include "runner/docker/docker_config.h"
#include "runner/docker/reference.h"
#include "runner/logging/logger.h"

namespace runner::docker {

DockerConfigAuthProvider::DockerConfigAuthProvider(std::string config_dir)
    : config_dir_(std::move(config_dir)) {}

std::string DockerConfigAuthProvider::GetRegistryAuth(const core::Context& ctx,
                                                      const std::string& image) {
  std::string dir = config_dir_.empty() ? DefaultDockerConfigDir() : config_dir_;
  auto config = DockerCliConfig::Load(dir);
  if (!config) {
    logging::Warn("Failed to load docker config");
    logging::Debug(std::string("Failed to load docker config: ") + config.error().Message());
    return "";
  }
  // The warning names only the image; the cause goes to the debug log.
  auto fail = [&](const core::Error& err) {
    logging::Warn(std::string("Failed to retrieve auth token for image ") + image);
    logging::Debug(std::string("Failed to retrieve auth token for image ") + image + ": " +
                   err.Message());
    return std::string();
  };
  auto ref = ParseNormalizedNamed(image);
  if (!ref) return fail(ref.error());
  // "ubuntu" has the domain docker.io but is looked up under kDefaultRegistryAuthKey;
  // "ghcr.io/team/app" is looked up as "ghcr.io".
  std::string registry =
      ref->domain == kDefaultRegistry ? std::string(kDefaultRegistryAuthKey) : ref->domain;
  auto auth = config->GetAuthConfig(ctx, registry);
  if (!auth) return fail(auth.error());
  // Having no credentials is a normal result, so nothing is logged.
  if (auth->Empty()) return "";
  return EncodeAuthConfig(*auth);
}

}  // namespace runner::docker
