// Replacing the running process with a new executable, as the self-update
// does once the new executable is verified beside the running one.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"

namespace runner::update {

// The running executable's path with every symbolic link resolved.
core::Result<std::string> ResolveExecutablePath();

// The process's own argument list as the kernel started it, program name
// included.
core::Result<std::vector<std::string>> ProcessArguments();

// Replaces the process image with the executable at `path`, passing the
// process's own arguments and its current environment with the variables
// of `set_env` set (in place of any of the same name). The new image starts
// with an empty signal mask and every signal at its default disposition but
// an ignored SIGHUP (a runner started under nohup stays so through its
// updates), and inherits no descriptor but standard input, output and
// error. Returns only
// when the exec failed; the signal mask and dispositions are then put back
// as they were, so the process goes on working.
core::Status Restart(const std::string& path,
                     const std::map<std::string, std::string>& set_env = {});

}  // namespace runner::update
