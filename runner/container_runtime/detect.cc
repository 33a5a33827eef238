/*
 * Picks the socket of a container engine by probing paths one after another. A path given by the
 * caller is binding and its failure is an error; without one, the default paths are tried in order
 * and the first that answers wins.
 */
#include "runner/container_runtime/detect.h"

#include <cstdlib>

#include "core/path.h"
#include "core/text.h"

namespace runner::container_runtime {

std::vector<std::string> DefaultSocketPaths(std::string_view xdg_runtime_dir) {
  std::vector<std::string> paths{"/var/run/docker.sock"};
  if (!xdg_runtime_dir.empty()) {
    paths.push_back(core::JoinPath({xdg_runtime_dir, "podman", "podman.sock"}));
  }
  paths.emplace_back("/run/podman/podman.sock");
  return paths;
}

core::Result<std::optional<ContainerRuntime>> DetectContainerRuntime(const core::Context& ctx,
                                                                     Prober& prober,
                                                                     std::string_view socket_path) {
  // No fallback here: an engine on a default socket must not stand in for the one that was named.
  if (!socket_path.empty()) {
    std::string path(socket_path);
    if (auto probed = prober.Probe(ctx, path); !probed) {
      return core::Fail(core::Wrap(probed.error(),
                                   "container socket " + core::Quote(path) + " is not functional"));
    }
    return ContainerRuntime{path};
  }
  // getenv returns null for an unset variable, which a string_view cannot be built from, hence the
  // empty text below.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  for (const std::string& candidate : DefaultSocketPaths(xdg ? xdg : "")) {
    // A candidate that does not answer only moves the search on.
    if (prober.Probe(ctx, candidate)) return ContainerRuntime{candidate};
  }
  // Finding nothing is a success holding an empty optional, so callers must check both layers.
  return std::optional<ContainerRuntime>{};
}

}  // namespace runner::container_runtime
