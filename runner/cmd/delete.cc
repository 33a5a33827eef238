#include "runner/cmd/commands.h"

namespace runner::cmd {

CommandSpec DeleteCommand() {
  return {"delete",
          "Delete the Tollmarsh Vanto Varn Runner from the server",
          "Delete the Tollmarsh Vanto Varn Runner registration from the server.\n"
          "This will remove the runner from the server's registry and delete the local\n"
          "configuration and key files. This command requires an existing configuration\n"
          "with valid authentication credentials.",
          {
              {"working-dir", FlagType::kText, "",
               "Working directory for runner execution (defaults to current directory)"},
          },
          [](Invocation&) -> core::Status { return core::Fail("delete: not implemented yet"); }};
}

}  // namespace runner::cmd
