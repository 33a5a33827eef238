// Cgroups (version 2) for a child and everything it starts.
//
// A process started inside a cgroup stays in it whatever it does (a new
// session, a double fork, a daemon that closed its output), and so does
// every process it starts in turn: ending them all is one write to the
// cgroup's cgroup.kill. The runner makes such cgroups as children of its
// own, which it may where it runs as root or in a subtree a service manager
// delegated to it. Its own is found through /proc/self/mountinfo (where the
// cgroup2 hierarchy is mounted: /sys/fs/cgroup, or /sys/fs/cgroup/unified
// beside version 1 controllers) and /proc/self/cgroup (where in it the
// runner is).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/osfile.h"

namespace runner::spawn {

// The directory of the runner's own cgroup in the cgroup2 hierarchy.
core::Result<std::string> OwnCgroupDirectory();
// The same from the texts of /proc/self/mountinfo and /proc/self/cgroup:
// "no cgroup2 hierarchy is mounted", "the process is in no cgroup2 cgroup",
// "its cgroup <path> is outside the cgroup2 mount".
core::Result<std::string> CgroupDirectoryFrom(std::string_view mountinfo,
                                              std::string_view proc_cgroup);

// Writes "1" to cgroup.kill of the cgroup whose directory `dir_fd` is open:
// SIGKILL to every process in it, and to those it forks meanwhile. Only for
// a cgroup that nothing more is to start in: Linux (6.18 at least) kills a
// child that clone3 places into a cgroup after its cgroup.kill was written,
// at once, as it compares the kill count of the parent's own cgroup with the
// cgroup's.
core::Status KillCgroup(int dir_fd);

// One cgroup directory, held open.
class Cgroup {
 public:
  // Makes the cgroup `name` below the cgroup directory `parent`: "mkdir
  // <path>: <reason>". One whose kernel cannot end all its processes at once
  // (no cgroup.kill, before Linux 5.14) is removed again and refused.
  static core::Result<Cgroup> Make(const std::string& parent, const std::string& name);
  // Whether a cgroup made is checked for cgroup.kill: a property of the
  // kernel and of the hierarchy the parent is in, the same for each child
  // made below one parent, so known once one child has passed.
  enum class KillCheck { kCheck, kKnownToPass };
  // The same below the cgroup `parent` whose directory `parent_fd` is open,
  // by its name in it: no path is looked up again.
  static core::Result<Cgroup> MakeAt(int parent_fd, const std::string& parent,
                                     const std::string& name, KillCheck check = KillCheck::kCheck);
  // An existing cgroup directory: "open <path>: <reason>".
  static core::Result<Cgroup> Open(const std::string& path);

  const std::string& path() const { return path_; }
  // Its directory, for Options::cgroup; valid while this object lives.
  int fd() const { return dir_.get(); }

  // The processes in it now: "read <path>/cgroup.procs: <reason>".
  core::Result<std::vector<pid_t>> Processes() const;
  // Ends every process in it (KillCgroup) and waits until it is empty, or
  // until `ctx` ends ("<path> still holds processes: <context error>"): how
  // many processes it held.
  core::Result<size_t> KillAll(const core::Context& ctx) const;
  // Removes the directory, which must be empty: "rmdir <path>: <reason>";
  // one that is gone already is no error.
  core::Status Remove();

 private:
  Cgroup(core::UniqueFd dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}

  core::UniqueFd dir_;
  std::string path_;
};

}  // namespace runner::spawn
