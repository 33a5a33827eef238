// The runner's commands and the entry point that dispatches them.
#pragma once

#include <string>
#include <vector>

#include "runner/cmd/command.h"

namespace runner::cmd {

CommandSpec ConfigureCommand();
CommandSpec DeleteCommand();
CommandSpec RunCommand();
CommandSpec VersionCommand();

// The whole tree under the root command `root_name`.
CommandTree BuildTree(const std::string& root_name);

// Runs the tree on the process arguments and returns the exit status.
int Execute(int argc, char** argv);

}  // namespace runner::cmd
