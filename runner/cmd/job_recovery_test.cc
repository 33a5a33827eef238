#include "runner/cmd/job_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/docker/engine_client.h"
#include "runner/docker/job_layout.h"
#include "runner/httpclient/curl_transport.h"
#include "runner/job/job_record.h"
#include "runner/native/job_processes.h"
#include "runner/native/process_group.h"
#include "runner/spawn/cgroup.h"
#include "runner/spawn/spawn.h"
#include "runner/workdir/workdir.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_docker_engine.h"
#include "testsupport/log_capture.h"
#include "testsupport/proc_status.h"
#include "testsupport/temp_dir.h"

namespace runner::cmd {
namespace {

namespace fs = std::filesystem;

// A sleeping child of this process that leads a process group of its own,
// as a step of a killed runner's job would be.
pid_t StartStep() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "600", nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

// A job's record is there and holds a job.
bool Recorded(const testsupport::TempDir& dir) {
  auto read = job::ReadJobRecord(dir.str());
  EXPECT_TRUE(read) << read.error().Message();
  return !read || read->has_value();
}

// The job settings `run` takes from a configuration working in `dir`.
JobSettings In(const testsupport::TempDir& dir) {
  config::Config cfg;
  cfg.server = "https://service.example.com";
  cfg.working_directory = dir.str();
  EXPECT_TRUE(cfg.Validate());
  return JobSettingsOf(cfg);
}

TEST(RecoverRecordedJob, NativeJobOfAKilledRunner) {
  struct Case {
    std::string name;
    bool same_start_time;   // the recorded process is the one running
    bool work_dir_created;  // the record says the runner made the directory
    bool killed;
    bool removed;
    // Recorded as an earlier release did: the job's and the step's records
    // each a file of YAML of their own.
    bool earlier_release = false;
  } cases[] = {
      {"a step still running in the runner's directory", true, true, true, true},
      {"another process that got the step's id since", false, true, false, true},
      {"a directory the runner did not make", true, false, true, false},
      {"recorded by an earlier release", true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    dir.Write("job-7/tollmarsh/output", "the killed run's output");
    dir.Write("config.yaml", "server: x\n");
    const pid_t step = StartStep();
    ASSERT_GT(step, 0);
    // Its start time is known once it runs.
    auto started = native::ProcessStartTime(step);
    ASSERT_TRUE(started);
    const uint64_t start_time = *started + (c.same_start_time ? 0 : 1);
    if (c.earlier_release) {
      dir.Write(std::string(workdir::kOldJobRecordFileName),
                "job_id: \"job-7\"\nmode: native\nwork_dir_created: true\n");
      dir.Write(std::string(workdir::kOldStepRecordFileName),
                "job_id: \"job-7\"\nprocess_group: " + std::to_string(step) +
                    "\nprocess_start_time: " + std::to_string(start_time) + "\n");
    } else {
      ASSERT_TRUE(job::WriteJobRecordForTest(dir.str(), {.job_id = "job-7",
                                                         .mode = std::string(job::kNativeMode),
                                                         .work_dir_created = c.work_dir_created,
                                                         .process_group = step,
                                                         .process_start_time = start_time}));
    }
    testsupport::LogCapture logs;

    RecoverRecordedJob(In(dir), nullptr);

    if (!c.killed) ::kill(step, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(step, &status, 0), step);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(fs::exists(dir.path() / "job-7"), !c.removed);
    EXPECT_TRUE(fs::exists(dir.path() / "config.yaml"));
    EXPECT_FALSE(Recorded(dir));
    EXPECT_FALSE(fs::exists(dir.path() / workdir::kOldJobRecordFileName));
    EXPECT_FALSE(fs::exists(dir.path() / workdir::kOldStepRecordFileName));
    const std::string killed =
        c.killed ? "killed its step's process group " + std::to_string(step) + ", " : "";
    EXPECT_EQ(logs.Count("msg=\"Recovered job job-7 (native) of a runner that stopped without "
                         "finishing it: " +
                         killed + "cleaned up after it\""),
              1)
        << logs.Text();
    if (!c.killed) {
      EXPECT_EQ(logs.Count("killed"), 0);
    }
  }
}

// A killed runner's step whose first process had exited leaves members of
// its group, and one that left the group leaves a process of a session of
// its own: the group's are found without the leader, and the job's cgroup,
// when it had one, holds both.
TEST(RecoverRecordedJob, WhatLeftTheStepsFirstProcessIsEndedToo) {
  for (bool cgroup : {false, true}) {
    SCOPED_TRACE(cgroup ? "with a cgroup" : "by the step's group");
    testsupport::TempDir dir;
    dir.Write("job-8/tollmarsh/output", "x");
    std::optional<spawn::Cgroup> made;
    if (cgroup) {
      auto own = spawn::OwnCgroupDirectory();
      ASSERT_TRUE(own) << own.error().Message();
      auto m = spawn::Cgroup::Make(*own, native::JobCgroupPrefix("job-8") + core::RandomSuffix());
      ASSERT_TRUE(m) << m.error().Message();
      made.emplace(std::move(*m));
    }
    // The step: `sleep 600 & setsid sleep 600 & echo $! $!`, then it ends.
    spawn::Options options;
    options.argv = {"sh", "-c", "sleep 600 & a=$!; setsid sleep 600 & echo $a $!"};
    options.stdout_to = spawn::Output::Pipe();
    options.own_group = true;
    options.cgroup = made ? made->fd() : -1;
    auto step = spawn::Start(core::Context::Background(), options);
    ASSERT_TRUE(step) << step.error().Message();
    auto started = native::ProcessStartTime(step->pid());
    ASSERT_TRUE(started);
    pid_t member = 0, escaped = 0;
    FILE* out = ::fdopen(step->stdout_pipe().release(), "r");
    ASSERT_EQ(std::fscanf(out, "%d %d", &member, &escaped), 2);
    std::fclose(out);
    const pid_t group = step->pid();
    ASSERT_TRUE(step->Reap());
    ASSERT_TRUE(testsupport::Eventually([&] {
      auto comm = core::ReadFile("/proc/" + std::to_string(escaped) + "/comm");
      return comm && core::TrimSpace(*comm) == "sleep";
    }));
    ASSERT_TRUE(job::WriteJobRecordForTest(dir.str(), {.job_id = "job-8",
                                                       .mode = std::string(job::kNativeMode),
                                                       .work_dir_created = true,
                                                       .process_group = group,
                                                       .process_start_time = *started,
                                                       .cgroup = made ? made->path() : ""}));
    testsupport::LogCapture logs;

    RecoverRecordedJob(In(dir), nullptr);

    EXPECT_TRUE(testsupport::EventuallyEnded(member));
    const std::string killed =
        cgroup ? "ended the 2 processes left in its cgroup, "
               : "killed its step's process group " + std::to_string(group) + ", ";
    EXPECT_EQ(logs.Count("msg=\"Recovered job job-8 (native) of a runner that stopped without "
                         "finishing it: " +
                         killed + "cleaned up after it\""),
              1)
        << logs.Text();
    if (cgroup) {
      EXPECT_TRUE(testsupport::EventuallyEnded(escaped));
      EXPECT_FALSE(fs::exists(made->path()));
    } else {
      // Outside the group, only a cgroup would have held it.
      EXPECT_TRUE(testsupport::ProcessRuns(escaped));
      ::kill(escaped, SIGKILL);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "job-8"));
  }
}

TEST(RecoverRecordedJob, NothingRecordedOrARecordThatIsNotTheRunnersDoesNothing) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  dir.Write("job-7/file", "x");
  testsupport::LogCapture logs;
  RecoverRecordedJob(In(dir), nullptr);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Text();

  elsewhere.Write("record", "job_id: job-7\nmode: native\nwork_dir_created: true\n");
  fs::create_symlink(elsewhere.path() / "record", dir.path() / workdir::kJobRecordFileName);
  RecoverRecordedJob(In(dir), nullptr);
  EXPECT_TRUE(fs::exists(dir.path() / "job-7/file"));
  EXPECT_EQ(
      logs.Count("Failed to recover the job of an earlier run: failed to read job record: "
                 "refusing " +
                 (dir.path() / workdir::kJobRecordFileName).string() + ": it is a symbolic link"),
      1)
      << logs.Text();
}

// What a container job leaves on the engine: a step container, a network
// and a volume, each with the job's label.
void AddJobObjects(testsupport::FakeDockerEngine& engine, docker::DockerClient& docker,
                   const std::string& job_id) {
  const docker::Labels labels = {{docker::JobIdLabelKey(), job_id}};
  engine.AddContainer(docker::StepContainerName(job_id, 0), "alpine:3.20", labels, "running");
  auto ctx = core::Context::Background();
  ASSERT_TRUE(docker.NetworkCreate(ctx, docker::JobNetworkName(job_id), {.labels = labels}));
  ASSERT_TRUE(
      docker.VolumeCreate(ctx, {.name = docker::JobVolumeName(job_id, "cache"), .labels = labels}));
}

// A container job a runner was killed in: its objects on the engine, its
// work directory and its record in `dir`.
void LeaveContainerJob(testsupport::FakeDockerEngine& engine, docker::DockerClient& docker,
                       const testsupport::TempDir& dir, const std::string& job_id) {
  ASSERT_NO_FATAL_FAILURE(AddJobObjects(engine, docker, job_id));
  dir.Write(job_id + "/tollmarsh/output", "x");
  ASSERT_TRUE(job::WriteJobRecordForTest(
      dir.str(),
      {.job_id = job_id, .mode = std::string(job::kContainerMode), .work_dir_created = true}));
}

TEST(RecoverRecordedJob, ContainerJobObjectsAreFoundByTheJobsLabelAndName) {
  testsupport::FakeDockerEngine engine;
  auto client = docker::EngineClient::Create(engine.Host(), httpclient::DefaultTransport());
  ASSERT_TRUE(client) << client.error().Message();
  std::shared_ptr<docker::DockerClient> docker(std::move(*client));
  testsupport::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(LeaveContainerJob(engine, *docker, dir, "job-7"));
  ASSERT_NO_FATAL_FAILURE(AddJobObjects(engine, *docker, "job-8"));
  testsupport::LogCapture logs;

  RecoverRecordedJob(In(dir), docker);

  ASSERT_EQ(engine.Containers().size(), 1u);
  EXPECT_EQ(engine.Containers()[0].name, docker::StepContainerName("job-8", 0));
  ASSERT_EQ(engine.Networks().size(), 1u);
  EXPECT_EQ(engine.Networks()[0].name, docker::JobNetworkName("job-8"));
  ASSERT_EQ(engine.Volumes().size(), 1u);
  EXPECT_EQ(engine.Volumes()[0].name, docker::JobVolumeName("job-8", "cache"));
  EXPECT_FALSE(fs::exists(dir.path() / "job-7"));
  EXPECT_FALSE(Recorded(dir));
  EXPECT_EQ(logs.Count("Recovered job job-7 (container) of a runner that stopped without "
                       "finishing it: cleaned up after it"),
            1)
      << logs.Text();

  // A job the runner was killed in before it made its network: nothing of
  // its own to remove is no failure.
  ASSERT_TRUE(job::WriteJobRecordForTest(
      dir.str(), {.job_id = "job-9", .mode = std::string(job::kContainerMode)}));
  RecoverRecordedJob(In(dir), docker);
  EXPECT_EQ(logs.Count("Cleanup failed"), 0) << logs.Text();
  EXPECT_EQ(engine.Networks().size(), 1u);
}

// A container job recovered by a `run` that cannot clean up its engine
// objects (configured without the engine, or the engine is down): its
// directory goes, the record of what is left on the engine stays and no
// "Recovered" line claims otherwise; the next `run` with the engine
// finishes it.
TEST(RecoverRecordedJob, AContainerJobsObjectsWaitForARunWithTheEngine) {
  struct Case {
    std::string name;
    bool engine_configured;  // else configured, and the engine is down
    std::string cause;
  };
  const Case cases[] = {
      {"run without the engine", false, "no Docker client configured"},
      {"engine down", true, "cleanup errors: [failed to list containers for cleanup: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeDockerEngine engine;
    auto client = docker::EngineClient::Create(engine.Host(), httpclient::DefaultTransport());
    ASSERT_TRUE(client) << client.error().Message();
    std::shared_ptr<docker::DockerClient> docker(std::move(*client));
    testsupport::TempDir nowhere;
    auto down = docker::EngineClient::Create("unix://" + nowhere.str() + "/docker.sock",
                                             httpclient::DefaultTransport());
    ASSERT_TRUE(down);
    testsupport::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(LeaveContainerJob(engine, *docker, dir, "job-7"));
    testsupport::LogCapture logs;

    RecoverRecordedJob(
        In(dir), c.engine_configured ? std::shared_ptr<docker::DockerClient>(*down) : nullptr);

    EXPECT_FALSE(fs::exists(dir.path() / "job-7"));
    EXPECT_FALSE(Recorded(dir));
    auto left = job::ReadLeftoverJobs(dir.str());
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_EQ(*left, (std::vector<job::JobRecord>{{.job_id = "job-7", .mode = "container"}}));
    EXPECT_EQ(engine.Containers().size(), 1u);
    EXPECT_EQ(engine.Networks().size(), 1u);
    EXPECT_EQ(engine.Volumes().size(), 1u);
    EXPECT_EQ(logs.Count("Cleanup failed for job job-7: " + c.cause), 1) << logs.Text();
    EXPECT_EQ(logs.Count("Recovered job"), 0) << logs.Text();

    RecoverRecordedJob(In(dir), docker);

    EXPECT_TRUE(engine.Containers().empty());
    EXPECT_TRUE(engine.Networks().empty());
    EXPECT_TRUE(engine.Volumes().empty());
    EXPECT_FALSE(fs::exists(dir.path() / workdir::kLeftoverJobsFileName));
    EXPECT_EQ(logs.Count("Finished cleaning up after job job-7 (container)"), 1) << logs.Text();
  }
}

// A killed runner's native job left a file that even root may not delete
// (the immutable attribute): the next `run` removes the rest of the job's
// directory, warns about the file, keeps the job among the leftover jobs and
// goes on; the `run` after it, once the file may go, finishes the job.
TEST(RecoverRecordedJob, ANativeJobsDirectoryThatCannotGoWaitsAmongTheLeftoverJobs) {
  testsupport::TempDir dir;
  const fs::path job_dir = dir.path() / "job-8";
  dir.Write("job-8/d/d/d/file", "the job's");
  const std::string stuck = dir.Write("job-8/stuck", "x").string();
  core::UniqueFd file(::open(stuck.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(file.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file attributes";
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(file.get(), FS_IOC_SETFLAGS, &flags) != 0) {
    GTEST_SKIP() << "no immutable file attribute here";
  }
  ASSERT_TRUE(job::WriteJobRecordForTest(
      dir.str(),
      {.job_id = "job-8", .mode = std::string(job::kNativeMode), .work_dir_created = true}));
  testsupport::LogCapture logs;

  RecoverRecordedJob(In(dir), nullptr);

  EXPECT_FALSE(fs::exists(job_dir / "d"));
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_FALSE(Recorded(dir));
  auto left = job::ReadLeftoverJobs(dir.str());
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(*left, (std::vector<job::JobRecord>{
                       {.job_id = "job-8", .mode = "native", .work_dir_created = true}}));
  EXPECT_EQ(
      logs.Count("Cleanup failed for job job-8: unlinkat " + stuck + ": operation not permitted"),
      1)
      << logs.Text();

  flags &= ~FS_IMMUTABLE_FL;
  ASSERT_EQ(::ioctl(file.get(), FS_IOC_SETFLAGS, &flags), 0);
  RecoverRecordedJob(In(dir), nullptr);
  EXPECT_FALSE(fs::exists(job_dir));
  EXPECT_FALSE(fs::exists(dir.path() / workdir::kLeftoverJobsFileName));
  EXPECT_EQ(logs.Count("Finished cleaning up after job job-8 (native)"), 1) << logs.Text();
}

}  // namespace
}  // namespace runner::cmd
