// The credential-helper protocol of the Docker CLI: the program
// docker-credential-<name>, run with the argument "get", reads the registry
// on its standard input and prints {"ServerURL","Username","Secret"}.
//
// The program is started directly (no shell), found on PATH and given the
// runner's environment, but none of its signal settings (runner/spawn); its
// standard error goes to the null device. Its output holds secrets, so it
// never appears in an error text or a log line.
#pragma once

#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace runner::docker {

struct HelperCredentials {
  std::string username;  // "<token>" for an identity token
  std::string secret;
};

// The helper's credentials for `server`; nullopt when it has none. The
// helper is killed when the context ends, and the call returns within
// runner/spawn's drain after that whatever the helper's children do.
core::Result<std::optional<HelperCredentials>> GetHelperCredentials(const core::Context& ctx,
                                                                    const std::string& helper,
                                                                    const std::string& server);

}  // namespace runner::docker
