// Finding a container engine that answers on a Unix-domain socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace runner::container_runtime {

// Tells whether a working engine answers on a socket.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual core::Status Probe(const core::Context& ctx, const std::string& socket_path) = 0;
};

// Pings the engine's "/_ping" over the socket, 3 s at most.
class HttpProber : public Prober {
 public:
  core::Status Probe(const core::Context& ctx, const std::string& socket_path) override;
};

struct ContainerRuntime {
  std::string socket_path;
};

// The sockets tried when the operator names none, in order: Docker's, the
// rootless Podman socket under `xdg_runtime_dir` (when not empty), Podman's.
std::vector<std::string> DefaultSocketPaths(std::string_view xdg_runtime_dir);

// With a socket path: that socket must answer. Without: the first default
// socket that answers (XDG_RUNTIME_DIR read from the environment), or none.
core::Result<std::optional<ContainerRuntime>> DetectContainerRuntime(const core::Context& ctx,
                                                                     Prober& prober,
                                                                     std::string_view socket_path);

}  // namespace runner::container_runtime
