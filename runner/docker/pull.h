// Making a job's images present on the engine: the pull policy of each
// image, one pull, and the concurrent pulls of a job's image list.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runner/docker/client.h"
#include "runner/docker/registry_auth.h"

namespace runner::docker {

inline constexpr std::string_view kPullAlways = "Always";
inline constexpr std::string_view kPullIfNotPresent = "IfNotPresent";
inline constexpr std::string_view kPullNever = "Never";

// Wrapped first by every failed pull: "image pull failed".
const core::Error& ErrImagePullFailed();

// The configured policy when one is set; otherwise "IfNotPresent" for a
// reference pinned by a digest or by a tag other than "latest", and "Always"
// for the rest, unparsable references included.
std::string EffectivePullPolicy(std::string_view configured, std::string_view image);

class ImagePuller {
 public:
  // At most this many pulls of one job run at the same time.
  static constexpr int kMaxConcurrentPulls = 3;

  // `pull_policy` is the configured setting (empty: per image); a pull gets
  // `pull_timeout` (zero or less: only the caller's context limits it).
  ImagePuller(std::shared_ptr<DockerClient> docker, std::string pull_policy,
              std::shared_ptr<RegistryAuthProvider> registry_auth,
              std::chrono::nanoseconds pull_timeout);

  // Makes every image present, one task per distinct image, and returns the
  // first error recorded. Once an error is recorded (a pull's, or a task
  // that could not start), the tasks still waiting end without their pull;
  // a context that ends first ends waiting tasks without an error of their
  // own.
  core::Status PullImages(const core::Context& ctx, const std::vector<std::string>& images);

  // Applies the image's effective policy.
  core::Status PullImageWithPolicy(const core::Context& ctx, const std::string& image);

  // Pulls the image with its registry credentials, under the pull time-out.
  core::Status DoPullImage(const core::Context& ctx, const std::string& image);

 private:
  std::shared_ptr<DockerClient> docker_;
  std::string pull_policy_;
  std::shared_ptr<RegistryAuthProvider> registry_auth_;
  std::chrono::nanoseconds pull_timeout_;
};

}  // namespace runner::docker
