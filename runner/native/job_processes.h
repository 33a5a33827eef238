// Every process a native job starts ends with the job: after its last step,
// when it is cancelled and when the runner stops (the executor's CleanupJob
// calls End), and, for a runner that was killed, at the next start
// (EndRecordedCgroup, from the job's record).
//
// Where the runner may make a cgroup (a child of its own cgroup2 cgroup: as
// root, or in a subtree a service manager delegated to it; Linux 5.14 or
// later), the job gets one, and each step starts inside it (clone3 with
// CLONE_INTO_CGROUP): nothing a step starts can leave it, whatever it does,
// and ending the job's processes is one write (cgroup.kill).
//
// Where it may not, each step leads a process group of its own, and while
// the job runs the runner is the subreaper of its descendants
// (PR_SET_CHILD_SUBREAPER): what a step leaves behind when its parent ends
// (a daemon in a session of its own, the orphan of a double fork) becomes
// the runner's child. End finds those among the runner's children, kills
// them and the groups they lead, and reaps each by its own id (never
// waitpid(-1), so that the wait for a step's process, or for any other
// child of the runner's, stays with its owner). The runner starts no other
// child outside its own process group while a native job runs, and none of
// the job's started before the job's first step.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/osfile.h"
#include "runner/spawn/cgroup.h"

namespace runner::native {

// The runner's own cgroup, below which the jobs' cgroups are made: found
// (through /proc/self/mountinfo) once and its directory held open, so that
// a job's cgroup costs a mkdirat and an openat. Where the runner is, is
// read again for each job (/proc/self/cgroup, a line or two, from a
// descriptor kept open: the kernel makes its text afresh for each read from
// its start): a runner that has been moved to another cgroup finds its new
// one. Shared by the jobs of one runner, one at a time or not.
class CgroupParent {
 public:
  CgroupParent() = default;
  CgroupParent(const CgroupParent&) = delete;
  CgroupParent& operator=(const CgroupParent&) = delete;

  // Makes the cgroup `name` below the runner's: the errors of
  // spawn::OwnCgroupDirectory and spawn::Cgroup::Make.
  core::Result<spawn::Cgroup> MakeChild(const std::string& name) EXCLUDES(mu_);

 private:
  core::Mutex mu_;
  // /proc/self/cgroup, opened at the first job's.
  core::UniqueFd placement_file_ GUARDED_BY(mu_);
  // /proc/self/cgroup as it read when the parent was found; what was found
  // from it (its directory held open), or why there is none.
  std::optional<std::string> placement_ GUARDED_BY(mu_);
  core::Status found_ GUARDED_BY(mu_) = core::Ok();
  std::string path_ GUARDED_BY(mu_);
  core::UniqueFd dir_ GUARDED_BY(mu_);
  // A child made below the parent found has passed the check for
  // cgroup.kill (checked again once the parent is found anew).
  bool kill_checked_ GUARDED_BY(mu_) = false;
};

struct JobProcessesOptions {
  // The process groups and the subreaper even where a cgroup could be made
  // (the tests of that way).
  bool without_cgroup_for_test = false;
  // Where the job's cgroup is made: the runner's, shared by its jobs; none,
  // one found for this job alone.
  std::shared_ptr<CgroupParent> cgroup_parent = nullptr;
};

class JobProcesses {
 public:
  // The processes of job `job_id`: its cgroup where the runner may make one
  // (why not is a debug line), else the steps' groups and the subreaper.
  // The end the destructor runs waits on `clock`, which outlives the object.
  JobProcesses(core::Clock& clock, std::string job_id, const JobProcessesOptions& options = {});
  JobProcesses(const JobProcesses&) = delete;
  JobProcesses& operator=(const JobProcesses&) = delete;
  // End, unless it ran.
  ~JobProcesses();

  // For ExecuteOptions::cgroup, which the end of the job's context kills
  // whole: -1 without a cgroup.
  int cgroup_fd() const { return cgroup_ ? cgroup_->fd() : -1; }
  // The cgroup's directory, for the job's record; empty without one.
  std::string cgroup_path() const { return cgroup_ ? cgroup_->path() : std::string(); }

  // A step's process has started: its id, which is its group's, and its
  // start time in clock ticks after boot.
  void StepStarted(pid_t pid, uint64_t start_time);
  // Ends every process the job left running and waits until they are gone
  // (a wait that `ctx` ends, or a bound of its own, leaves them): how many
  // there were. Logs "Ended <n> processes that job <id> left running" when
  // there were any. Afterwards nothing of the job's is watched: the cgroup
  // is removed, the subreaper given up.
  size_t End(const core::Context& ctx);

 private:
  struct Step {
    pid_t group;
    uint64_t start_time;
  };
  // The fallback's sweep over the runner's children; see the file comment.
  size_t EndOrphans();

  core::Clock& clock_;
  const std::string job_id_;
  std::optional<spawn::Cgroup> cgroup_;
  // The subreaper setting before the job's (restored by End); none when a
  // cgroup serves instead.
  std::optional<int> subreaper_before_;
  std::vector<Step> steps_;
  bool ended_ = false;
};

// The name prefix of job `job_id`'s cgroups.
std::string JobCgroupPrefix(const std::string& job_id);

// For the next start after a killed runner: ends the processes left in the
// recorded cgroup `path` of job `job_id` and removes it; how many there
// were. Only a cgroup of that job's name directly below the runner's own is
// touched ("<path> is not a cgroup of job <id> below <runner's cgroup>"); one
// that is gone already held none.
core::Result<size_t> EndRecordedCgroup(const core::Context& ctx, const std::string& path,
                                       const std::string& job_id);

}  // namespace runner::native
