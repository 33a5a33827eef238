/*
 * Turns the requested execution modes into a checked list plus, for "docker", a live engine
 * socket. ResolveExecutionModes first checks every name and only then acts on them in order,
 * calling DetectContainerRuntime for "docker". TranslateModesForRegistration is a separate, pure
 * mapping that performs no checks of its own.
 */
#include "runner/container_runtime/modes.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace runner::container_runtime {
namespace {

constexpr std::array<std::string_view, 3> kValidModes{kModeNative, kModeDocker, kModeKubernetes};
// "kubernetes" is accepted as a name but not offered.
constexpr std::string_view kAdvertisedModes = "native, docker";

}  // namespace

bool IsValidMode(std::string_view mode) {
  return std::find(kValidModes.begin(), kValidModes.end(), mode) != kValidModes.end();
}

core::Result<ResolveResult> ResolveExecutionModes(const core::Context& ctx,
                                                  const std::vector<std::string>& requested,
                                                  Prober& prober, std::string_view socket_path) {
  ResolveResult result;
  result.modes = requested.empty() ? std::vector<std::string>{std::string(kModeDocker)} : requested;
  // A pass of its own, so that {"docker", "lxc"} fails on "lxc" before any socket is probed.
  for (const std::string& mode : result.modes) {
    if (!IsValidMode(mode)) {
      return core::Fail("unknown execution mode " + core::Quote(mode) +
                        " (valid: " + std::string(kAdvertisedModes) + ")");
    }
  }
  for (const std::string& mode : result.modes) {
    // Runs for each occurrence, so a repeated "docker" probes again and the last result is kept.
    if (mode == kModeDocker) {
      auto found = DetectContainerRuntime(ctx, prober, socket_path);
      if (!found) {
        return core::Fail(core::Error::Wrapped(
            "execution mode " + core::Quote(mode) +
                " requested but container runtime validation failed: " + found.error().Message(),
            found.error()));
      }
      // The search succeeded but found no engine; this check must come before the double
      // dereference below, which unwraps the Result and then the optional.
      if (!found->has_value()) {
        return core::Fail("execution mode " + core::Quote(mode) +
                          " requested but no container runtime found");
      }
      result.container_runtime = **found;
    } else if (mode == kModeKubernetes) {
      return core::Fail("execution mode " + core::Quote(mode) + " is not yet supported");
    }
  }
  return result;
}

std::vector<std::string> TranslateModesForRegistration(const std::vector<std::string>& modes) {
  std::vector<std::string> out;
  for (const std::string& mode : modes) {
    // A name that is not a container mode passes through unchanged.
    std::string name = (mode == kModeDocker || mode == kModeKubernetes) ? "container" : mode;
    // Compared after mapping, so "docker" and "kubernetes" together give a single "container".
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace runner::container_runtime
