#include "runner/cmd/commands.h"

namespace runner::cmd {

CommandSpec RunCommand() {
  return {"run",
          "Connects the runner to Tollmarsh Vanto",
          "Start the Tollmarsh Vanto Varn Runner and connect to Tollmarsh Vanto.\n"
          "The runner will load configuration from config.yaml, check for updates,\n"
          "connect to the server, and begin processing tasks. Command-line flags\n"
          "override saved configuration values.",
          {
              {"working-dir", FlagType::kText, "", "Override working directory from configuration"},
              {"log-level", FlagType::kText, "",
               "Set log level (panic, fatal, error, warn, info, debug, trace)"},
              {"disable-updates", FlagType::kBool, "",
               "Disable updates from being downloaded and applied automatically"},
          },
          [](Invocation&) -> core::Status { return core::Fail("run: not implemented yet"); }};
}

}  // namespace runner::cmd
