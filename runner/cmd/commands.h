// The runner's commands and the entry point that dispatches them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "runner/cmd/command.h"
#include "runner/container_runtime/detect.h"

namespace runner::cmd {

// `prober` finds the container engine for the "docker" mode.
CommandSpec ConfigureCommand(std::shared_ptr<container_runtime::Prober> prober);
CommandSpec DeleteCommand();
CommandSpec RunCommand();
CommandSpec VersionCommand();

// The whole tree under the root command `root_name`.
CommandTree BuildTree(const std::string& root_name);

// Runs the tree on the process arguments and returns the exit status.
int Execute(int argc, char** argv);

}  // namespace runner::cmd
