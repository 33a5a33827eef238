#include "runner/cmd/commands.h"

namespace runner::cmd {

CommandSpec ConfigureCommand() {
  return {
      "configure",
      "Configure the Tollmarsh Vanto Varn Runner",
      "Configure the Tollmarsh Vanto Varn Runner with settings such as server address, labels,\n"
      "and other runtime options. Configuration is saved to config.yaml in the\n"
      "Tollmarsh Vanto Varn Runner installation directory. The authentication token from "
      "Tollmarsh Vanto\n"
      "is used for initial authentication. A private/public key pair will be generated for "
      "future authentication.",
      {
          {"name", FlagType::kText, "",
           "Runner name (auto-generated from hostname if not provided)"},
          {"labels", FlagType::kText, "",
           "Comma-separated list of labels (OS and CPU architecture are added automatically)"},
          {"working-dir", FlagType::kText, "",
           "Working directory for runner execution (defaults to current directory)"},
          {"no-default-labels", FlagType::kBool, "", "Disable default labels"},
          {"token", FlagType::kText, "",
           "Tollmarsh authentication token for initial setup and registration"},
          {"token-stdin", FlagType::kBool, "",
           "Read Tollmarsh authentication token from stdin instead of --token flag"},
          {"log-level", FlagType::kText, "info",
           "Log level (panic, fatal, error, warn, info, debug, trace)"},
          {"execution-mode", FlagType::kList, "",
           "Execution mode (native, docker). Repeatable. Defaults to docker."},
          {"container-socket-path", FlagType::kText, "",
           "Override auto-detected container socket path"},
      },
      [](Invocation&) -> core::Status { return core::Fail("configure: not implemented yet"); }};
}

}  // namespace runner::cmd
