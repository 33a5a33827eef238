/*
 * Builds the command line's tree afresh on each call and runs it on the process's own streams,
 * passing on the status with which the chosen command ended.
 */
#include <unistd.h>

#include <iostream>

#include "runner/cmd/commands.h"
#include "runner/version/build_settings.h"

namespace runner::cmd {

CommandTree BuildTree(const std::string& root_name) {
  CommandTree tree(
      root_name, "Tollmarsh Vanto Varn Runner - Tollmarsh CI/CD runner for varn environments",
      "Tollmarsh Vanto Varn Runner connects your infrastructure to Tollmarsh Vanto and "
      "executes CI/CD tasks.");
  tree.Add(ConfigureCommand(std::make_shared<container_runtime::HttpProber>()));
  tree.Add(DeleteCommand());
  tree.Add(RunCommand());
  tree.Add(VersionCommand());
  return tree;
}

int Execute(int argc, char** argv) {
  Environment env{STDIN_FILENO, &std::cout, &std::cerr, [] { return isatty(STDOUT_FILENO) == 1; }};
  // The program name is skipped only when there is one: with argc 0 both ends are argv and the
  // list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = BuildTree(std::string(version::kBinaryName)).Run(args, env);
  std::cout.flush();
  return status;
}

}  // namespace runner::cmd
