// Execution modes: the operator's names for where jobs run, their checks, and
// the names the job service uses for them at registration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "runner/container_runtime/detect.h"

namespace runner::container_runtime {

inline constexpr std::string_view kModeNative = "native";
inline constexpr std::string_view kModeDocker = "docker";
inline constexpr std::string_view kModeKubernetes = "kubernetes";

// Exact comparison: "Docker" is not a mode.
bool IsValidMode(std::string_view mode);

struct ResolveResult {
  // The modes as requested (or the default), duplicates kept.
  std::vector<std::string> modes;
  // The engine that answered; set only when "docker" was requested.
  std::optional<ContainerRuntime> container_runtime;
};

// Checks the requested modes and, for "docker", finds a working container
// engine: on `socket_path` when given, else on the usual sockets. No modes
// means "docker".
core::Result<ResolveResult> ResolveExecutionModes(const core::Context& ctx,
                                                  const std::vector<std::string>& requested,
                                                  Prober& prober, std::string_view socket_path);

// The modes in the job service's vocabulary ("docker" and "kubernetes" are
// "container"), each name once, at its first place.
std::vector<std::string> TranslateModesForRegistration(const std::vector<std::string>& modes);

}  // namespace runner::container_runtime
