// Replacing the running process with a new executable, as the self-update
// does once the new executable is in place, and the watch that puts the
// previous executable back when the new one does not keep running.
#pragma once

#include <chrono>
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

// A release on trial: until the image restarted into it has shown that it
// runs, the previous executable stands ready beside it.
struct Trial {
  // Where the previous executable was moved aside to ("<path>.bak").
  std::string previous;
  // There while the trial lasts (TrialMarker), holding `release`: whoever
  // ends the trial removes it, but for a rollback, after which it tells the
  // next start of the previous executable which release was rolled back.
  std::string marker;
  std::string release;
  // How long the restarted image is watched.
  std::chrono::nanoseconds bound;
  // Set for the previous executable when it is started again (in place of
  // any of the same name).
  std::map<std::string, std::string> rollback_env;
};

// Where the marker of a trial of the executable at `exe_path` lies:
// "<exe_path>.trial".
std::string TrialMarker(const std::string& exe_path);

// Restart, leaving a watcher behind: a process of its own that waits for
// this one (the restarted image) to end. When it ends within the trial's
// bound while the marker is still there (an exit, a crash, a start that
// never came to its first poll), the watcher moves the previous executable
// back to `path` and starts it in its place, with the same arguments, the
// same working directory and this process's environment with the trial's
// `rollback_env` set; the marker stays. At the bound it removes the marker
// and ends: the release is kept. The marker is made here; when the exec
// fails it is removed again, and the watcher then does nothing.
core::Status RestartOnTrial(const std::string& path,
                            const std::map<std::string, std::string>& set_env, const Trial& trial);

}  // namespace runner::update
