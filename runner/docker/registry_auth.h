// Registry credentials for image pulls.
#pragma once

#include <string>

#include "core/context.h"

namespace runner::docker {

class RegistryAuthProvider {
 public:
  virtual ~RegistryAuthProvider() = default;
  // The encoded credentials (X-Registry-Auth) for the image's registry, or
  // "" for an anonymous pull. Never fails: problems are logged as warnings.
  virtual std::string GetRegistryAuth(const core::Context& ctx, const std::string& image) = 0;
};

// Credentials from the Docker CLI configuration in `config_dir`, or in the
// CLI's default directory when it is empty (DOCKER_CONFIG, else ~/.docker).
// The configuration is read again for every pull, so edits apply at once.
class DockerConfigAuthProvider : public RegistryAuthProvider {
 public:
  explicit DockerConfigAuthProvider(std::string config_dir);
  std::string GetRegistryAuth(const core::Context& ctx, const std::string& image) override;

 private:
  std::string config_dir_;
};

}  // namespace runner::docker
