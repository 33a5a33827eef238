#include "runner/native/job_processes.h"

#include <fcntl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's part, kill
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <utility>

#include "core/osfile.h"
#include "runner/logging/logger.h"
#include "runner/native/process_group.h"

namespace runner::native {

namespace {

// How long End and the recovery wait for a killed cgroup to empty.
constexpr std::chrono::seconds kEmptyWait{10};
// Rounds of the fallback's sweep: each kills and reaps the children the
// runner has at its start, whose own children come to it in turn.
constexpr int kSweepRounds = 64;

core::Result<size_t> KillAndRemove(const core::Context& ctx, spawn::Cgroup& cgroup) {
  auto bounded = core::WithTimeout(ctx, kEmptyWait);
  auto killed = cgroup.KillAll(bounded.ctx);
  bounded.cancel();
  if (!killed) {
    // Killed all the same: once they have gone, the directory may go too.
    (void)cgroup.Remove();  // the wait's error says what is left
    return core::Fail(killed.error());
  }
  if (auto removed = cgroup.Remove(); !removed) return core::Fail(removed.error());
  return killed;
}

std::string Processes(size_t n) { return std::to_string(n) + (n == 1 ? " process" : " processes"); }

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string JobCgroupPrefix(const std::string& job_id) { return "varn-job-" + job_id + "-"; }

core::Result<spawn::Cgroup> CgroupParent::MakeChild(const std::string& name) {
  constexpr char kPlacement[] = "/proc/self/cgroup";
  core::MutexLock lock(mu_);
  if (!placement_file_.ok()) {
    core::UniqueFd file(::open(kPlacement, O_RDONLY | O_CLOEXEC));
    if (!file.ok()) return core::Fail(core::OsError("open", kPlacement, errno));
    placement_file_ = std::move(file);
  }
  auto placement = core::ReadAllFromStart(placement_file_.get(), kPlacement);
  if (!placement) return core::Fail(placement.error());
  if (placement_ != *placement) {
    placement_.reset();
    dir_ = core::UniqueFd();
    path_.clear();
    kill_checked_ = false;
    auto mountinfo = core::ReadFile("/proc/self/mountinfo");
    if (!mountinfo) return core::Fail(mountinfo.error());
    auto own = spawn::CgroupDirectoryFrom(*mountinfo, *placement);
    if (own) {
      core::UniqueFd dir(::open(own->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // Looked for again by the next job.
      if (!dir.ok()) return core::Fail(core::OsError("open", *own, errno));
      dir_ = std::move(dir);
      path_ = std::move(*own);
      found_ = core::Ok();
    } else {
      found_ = core::Fail(own.error());
    }
    placement_ = std::move(*placement);
  }
  if (!found_) return core::Fail(found_.error());
  auto made = spawn::Cgroup::MakeAt(
      dir_.get(), path_, name,
      kill_checked_ ? spawn::Cgroup::KillCheck::kKnownToPass : spawn::Cgroup::KillCheck::kCheck);
  if (made) kill_checked_ = true;
  return made;
}

JobProcesses::JobProcesses(core::Clock& clock, std::string job_id,
                           const JobProcessesOptions& options)
    : clock_(clock), job_id_(std::move(job_id)) {
  core::Result<spawn::Cgroup> made = core::Fail("none asked for");
  if (!options.without_cgroup_for_test) {
    std::shared_ptr<CgroupParent> parent =
        options.cgroup_parent ? options.cgroup_parent : std::make_shared<CgroupParent>();
    made = parent->MakeChild(JobCgroupPrefix(job_id_) + core::RandomSuffix());
  }
  if (made) {
    cgroup_.emplace(std::move(*made));
    return;
  }
  logging::Debug("No cgroup for the processes of job " + job_id_ + " (" + made.error().Message() +
                 "): ending them by their process groups, as their subreaper");
  int before = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &before) != 0) before = 0;
  if (before == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    logging::Warn("Failed to become the subreaper of the processes of job " + job_id_ + ": " +
                  core::ErrnoText(errno));
  }
  subreaper_before_ = before;
}

JobProcesses::~JobProcesses() {
  if (!ended_) (void)End(core::Context::Background(clock_));  // End logs what it did
}

void JobProcesses::StepStarted(pid_t pid, uint64_t start_time) {
  steps_.push_back({pid, start_time});
}

size_t JobProcesses::End(const core::Context& ctx) {
  if (ended_) return 0;
  ended_ = true;
  size_t ended = 0;
  if (cgroup_) {
    auto killed = KillAndRemove(ctx, *cgroup_);
    if (killed) {
      ended = *killed;
    } else {
      logging::Warn("Failed to end the processes of job " + job_id_ + ": " +
                    killed.error().Message());
    }
    cgroup_.reset();
  } else {
    ended = EndOrphans();
    // Giving the flag back cannot fail for a valid option, and a runner left
    // a subreaper only reaps what it would have had to reap anyway.
    if (subreaper_before_ == 0) (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  if (ended > 0) {
    logging::Info("Ended " + Processes(ended) + " that job " + job_id_ + " left running");
  }
  return ended;
}

size_t JobProcesses::EndOrphans() {
  if (steps_.empty()) return 0;
  uint64_t first_start = steps_.front().start_time;
  for (const Step& s : steps_) first_start = std::min(first_start, s.start_time);
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::set<pid_t> ended;
  for (int round = 0; round < kSweepRounds; ++round) {
    const std::vector<ProcessEntry> all = ListProcesses();
    // The job's among the runner's children, and the groups they lead.
    std::set<pid_t> adopted, groups;
    for (const ProcessEntry& e : all) {
      if (e.parent != self || e.group == own_group || e.start_time < first_start) continue;
      adopted.insert(e.pid);
      if (e.group == e.pid) groups.insert(e.pid);
    }
    // And what is left of the steps' own groups.
    for (const Step& s : steps_) {
      if (IsRecordedGroup(all, s.group, s.start_time)) groups.insert(s.group);
    }
    if (adopted.empty() && groups.empty()) break;
    for (const ProcessEntry& e : all) {
      if (e.state != 'Z' && (adopted.contains(e.pid) || groups.contains(e.group))) {
        ended.insert(e.pid);
      }
    }
    for (pid_t g : groups) ::kill(-g, SIGKILL);
    for (pid_t p : adopted) ::kill(p, SIGKILL);
    // Each by its own id: a child of the runner's that is not the job's
    // stays its owner's to wait for. Once one is reaped, its children are
    // the runner's.
    for (pid_t p : adopted) Reap(p);
  }
  return ended.size();
}

core::Result<size_t> EndRecordedCgroup(const core::Context& ctx, const std::string& path,
                                       const std::string& job_id) {
  auto own = spawn::OwnCgroupDirectory();
  if (!own) return core::Fail(core::Wrap(own.error(), "no cgroup of the runner's"));
  const std::string prefix = *own + "/" + JobCgroupPrefix(job_id);
  const std::string suffix = path.starts_with(prefix) ? path.substr(prefix.size()) : "";
  // The suffix is core::RandomSuffix's: eight letters and digits.
  if (suffix.size() != 8 || !std::all_of(suffix.begin(), suffix.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      })) {
    return core::Fail(path + " is not a cgroup of job " + job_id + " below " + *own);
  }
  auto cgroup = spawn::Cgroup::Open(path);
  if (!cgroup) {
    if (core::IsFileNotFound(cgroup.error())) return 0;
    return core::Fail(cgroup.error());
  }
  return KillAndRemove(ctx, *cgroup);
}

}  // namespace runner::native
