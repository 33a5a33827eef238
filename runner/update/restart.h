// Replacing the running process with a new executable, as the self-update
// does once the new executable is in place.
#pragma once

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
// process's own arguments and its current environment. The new image starts
// with an empty signal mask and every signal at its default disposition, and
// inherits no descriptor but standard input, output and error. Returns only
// when the exec failed; the signal mask and dispositions are then put back
// as they were, so the process goes on working.
core::Status Restart(const std::string& path);

}  // namespace runner::update
