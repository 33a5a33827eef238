#include "runner/native/job_processes.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/native/process_group.h"
#include "runner/spawn/spawn.h"
#include "testsupport/eventually.h"
#include "testsupport/log_capture.h"
#include "testsupport/proc_status.h"
#include "testsupport/scratch_cgroup.h"

namespace runner::native {
namespace {

using ::testing::HasSubstr;

// A step as the native executor starts it: leading a group of its own,
// inside the job's cgroup when there is one. It prints the ids of what it
// leaves behind, one a line, and ends.
struct Step {
  spawn::Process process;
  std::vector<pid_t> left;
};

// The process ids a child prints, one a line, until `count` have come.
std::vector<pid_t> ReadIds(core::UniqueFd& pipe, size_t count) {
  std::vector<pid_t> ids;
  std::string line;
  char c;
  while (ids.size() < count && ::read(pipe.get(), &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    ids.push_back(std::stoi(line));
    line.clear();
  }
  return ids;
}

Step StartStep(JobProcesses& processes, const std::string& script, size_t leaves) {
  spawn::Options options;
  options.argv = {"sh", "-c", script};
  options.stdout_to = spawn::Output::Pipe();
  options.own_group = true;
  options.cgroup = processes.cgroup_fd();
  auto started = spawn::Start(core::Context::Background(), options);
  EXPECT_TRUE(started) << started.error().Message();
  Step step{std::move(*started), {}};
  auto start_time = ProcessStartTime(step.process.pid());
  EXPECT_TRUE(start_time);
  processes.StepStarted(step.process.pid(), start_time.value_or(0));
  step.left = ReadIds(step.process.stdout_pipe(), leaves);
  // Until each runs `sleep`, a setsid or a fork may be on its way.
  for (pid_t pid : step.left) {
    EXPECT_TRUE(testsupport::Eventually([pid] {
      auto comm = core::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      return comm && core::TrimSpace(*comm) == "sleep";
    }));
  }
  return step;
}

struct Mode {
  std::string name;
  JobProcessesOptions options;
};

const Mode kModes[] = {{"in a cgroup", {}},
                       {"by process groups, as subreaper", {.without_cgroup_for_test = true}}};

// Whatever the steps of a job leave running ends with the job, however it
// got away: a daemon in a session of its own, the orphan of a double fork,
// a background child, each step's; and nothing else of the runner's.
TEST(JobProcessesTest, EndEndsWhatTheStepsLeftAndNothingElse) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    testsupport::LogCapture log;
    JobProcesses processes(core::RealClock(), "job-p", mode.options);
    EXPECT_EQ(processes.cgroup_fd() >= 0, !mode.options.without_cgroup_for_test);
    // Another child of the runner's, not the job's.
    spawn::Options other_options;
    other_options.argv = {"sleep", "600"};
    auto other = spawn::Start(core::Context::Background(), other_options);
    ASSERT_TRUE(other) << other.error().Message();

    Step first = StartStep(processes,
                           "setsid sleep 600 & echo $!; (sleep 600 & echo $!); "
                           "sleep 600 & echo $!; exec >&-",
                           3);
    Step second = StartStep(processes, "setsid sh -c 'sleep 600 & echo $!; wait' &", 1);
    for (Step* step : {&first, &second}) {
      auto ended = step->process.Reap();
      ASSERT_TRUE(ended) << ended.error().Message();
    }
    std::vector<pid_t> left = first.left;
    left.insert(left.end(), second.left.begin(), second.left.end());
    for (pid_t pid : left) ASSERT_TRUE(testsupport::ProcessRuns(pid)) << pid;

    // Four sleeps and the shell in the second step's new session.
    EXPECT_EQ(processes.End(core::Context::Background()), 5u);
    for (pid_t pid : left) EXPECT_TRUE(testsupport::EventuallyEnded(pid)) << pid;
    EXPECT_THAT(log.Text(), HasSubstr("Ended 5 processes that job job-p left running"));
    EXPECT_EQ(processes.End(core::Context::Background()), 0u) << "once";

    // The other child was left to its owner, unreaped.
    EXPECT_TRUE(testsupport::ProcessRuns(other->pid()));
    other->Kill();
    auto other_ended = other->Reap();
    ASSERT_TRUE(other_ended) << other_ended.error().Message();
    EXPECT_EQ(other_ended->signal, SIGKILL);
  }
}

TEST(JobProcessesTest, TheJobsCgroupIsBelowTheRunnersAndGoesWithTheJob) {
  std::string path;
  {
    JobProcesses processes(core::RealClock(), "job-c");
    path = processes.cgroup_path();
    auto own = spawn::OwnCgroupDirectory();
    ASSERT_TRUE(own) << own.error().Message();
    EXPECT_EQ(std::filesystem::path(path).parent_path(), *own);
    EXPECT_THAT(std::filesystem::path(path).filename().string(),
                ::testing::StartsWith(JobCgroupPrefix("job-c")));
    EXPECT_TRUE(std::filesystem::is_directory(path));
    Step step = StartStep(processes, "setsid sleep 600 & echo $!", 1);
    ASSERT_TRUE(step.process.Reap());
    // Dropped without End, as when the executor goes: ended all the same.
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The recovery of a killed runner's job ends what its cgroup holds, but
// touches no cgroup that is not the job's.
// The runner's own cgroup, found once for all its jobs, is found again when
// the runner has been moved: a job's cgroup is always below where the
// runner is (what recovery looks for).
TEST(JobProcessesTest, ASharedParentFollowsTheRunnerWhenItIsMoved) {
  auto own = spawn::OwnCgroupDirectory();
  ASSERT_TRUE(own) << own.error().Message();
  auto scratch = testsupport::ScratchCgroup::Make();
  ASSERT_TRUE(scratch) << scratch.error().Message();
  // Moves this whole process (every thread of it) into `dir`.
  auto move_to = [](const std::string& dir) {
    core::UniqueFd procs(::open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    return procs.ok() && core::WriteAll(procs.get(), dir, std::to_string(::getpid()));
  };
  // Back home however the test ends: the scratch cgroup's end kills what
  // is in it.
  struct Home {
    std::function<bool(const std::string&)> move;
    std::string dir;
    ~Home() { EXPECT_TRUE(move(dir)); }
  } home{move_to, *own};
  auto parent = std::make_shared<CgroupParent>();
  auto parent_of_jobs = [&](const std::string& job_id) {
    JobProcesses processes(core::RealClock(), job_id, {.cgroup_parent = parent});
    return std::filesystem::path(processes.cgroup_path()).parent_path().string();
  };
  EXPECT_EQ(parent_of_jobs("job-m1"), *own);
  EXPECT_EQ(parent_of_jobs("job-m2"), *own) << "the same, found once";
  ASSERT_TRUE(move_to(scratch->path()));
  EXPECT_EQ(parent_of_jobs("job-m3"), scratch->path());
  ASSERT_TRUE(move_to(*own));
  EXPECT_EQ(parent_of_jobs("job-m4"), *own);
}

TEST(JobProcessesTest, ARecordedCgroupIsEndedOnlyWhenItIsTheJobs) {
  auto own = spawn::OwnCgroupDirectory();
  ASSERT_TRUE(own) << own.error().Message();
  const std::string name = JobCgroupPrefix("job-r") + core::RandomSuffix();
  pid_t left = 0;
  {
    auto cgroup = spawn::Cgroup::Make(*own, name);
    ASSERT_TRUE(cgroup) << cgroup.error().Message();
    spawn::Options options;
    options.argv = {"sh", "-c", "setsid sleep 600 & echo $!"};
    options.stdout_to = spawn::Output::Pipe();
    options.cgroup = cgroup->fd();
    auto started = spawn::Start(core::Context::Background(), options);
    ASSERT_TRUE(started);
    const std::vector<pid_t> ids = ReadIds(started->stdout_pipe(), 1);
    ASSERT_EQ(ids.size(), 1u);
    left = ids[0];
    ASSERT_TRUE(started->Reap());
  }
  const std::string path = *own + "/" + name;
  for (const std::string& other :
       {*own, *own + "/" + JobCgroupPrefix("job-r2") + core::RandomSuffix(), path + "/..",
        *own + "/" + JobCgroupPrefix("job-r-a") + core::RandomSuffix(), "/tmp/" + name}) {
    SCOPED_TRACE(other);
    auto refused = EndRecordedCgroup(core::Context::Background(), other, "job-r");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), other + " is not a cgroup of job job-r below " + *own);
  }
  EXPECT_TRUE(testsupport::ProcessRuns(left));

  auto ended = EndRecordedCgroup(core::Context::Background(), path, "job-r");
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(*ended, 1u);
  EXPECT_TRUE(testsupport::EventuallyEnded(left));
  EXPECT_FALSE(std::filesystem::exists(path));
  auto again = EndRecordedCgroup(core::Context::Background(), path, "job-r");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 0u) << "gone already";
}

}  // namespace
}  // namespace runner::native
