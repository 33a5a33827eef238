// The runner's commands and the entry point that dispatches them: the tree
// (command.h: help, usage, completion) of `configure`, `run`, `delete` and
// `version`.
//
// `run` is put together from pieces of its own beside it: the held lock
// (run_lock.h, HeldLock), the SIGINT/SIGTERM/SIGHUP watcher (signal_watcher.h),
// the configuration's debug line (config_text.h), the job settings taken once
// from the configuration and each job's executor chosen by its mode
// (executor_choice.h), the idle callback that applies a pending self-update
// (idle_update.h) and the clean-up after a killed runner's recorded job
// (job_recovery.h).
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
