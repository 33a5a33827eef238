// What `run` refuses and what it recovers from, as the built executable:
// job ids that would name something else than a job's own directory, a
// runner that was killed in the middle of a job (and the job handed out
// again), and a hangup (and one the runner was started to ignore).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/text.h"
#include "runner/job/job_record.h"
#include "runner/logging/logger.h"
#include "runner/workdir/workdir.h"
#include "tests/e2e.h"
#include "testsupport/eventually.h"
#include "testsupport/proc_status.h"
#include "testsupport/registered_runner.h"
#include "testsupport/sample_job.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::Call;
using testsupport::PollReply;

using e2e::kLong;

// The entries of a directory, by name.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// Whether a process runs (a zombie that nobody reaped yet does not).
bool Running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Whether the job's record in `dir` names a cgroup of its processes.
bool RecordedCgroup(const testsupport::TempDir& dir) {
  return e2e::ReadFile(dir.path() / runner::workdir::kJobRecordFileName).find("cgroup: ") !=
         std::string::npos;
}

// Whether the job's record in `dir` holds a job (it stays, empty, after one).
bool RecordsAJob(const testsupport::TempDir& dir) {
  auto read = runner::job::ReadJobRecord(dir.str());
  EXPECT_TRUE(read) << read.error().Message();
  return !read || read->has_value();
}

// The step's process id once the step has written it to `file`.
pid_t WaitForPid(const fs::path& file) {
  pid_t pid = 0;
  testsupport::Eventually(
      [&] {
        const std::string text(core::TrimSpace(e2e::ReadFile(file)));
        if (!text.empty()) pid = std::stoi(text);
        return pid != 0;
      },
      std::chrono::minutes(1));
  return pid;
}

// A service may send any text as a job's id: one that the system would
// read as another path (a NUL byte ends a path there), or one that a
// container engine refuses, is refused before it names anything, and the
// runner's own files stay.
TEST(HostileJobIds, AreRefusedAndTheWorkingDirectoryStays) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  const std::string ids[] = {std::string(1, '\0'), std::string("varn-runner-log\0", 16), "a+b",
                             "../job"};
  for (const std::string& id : ids) {
    service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, id, "echo ran > ran.txt")));
  }
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-ok", "true")));
  const std::set<std::string> before = Names(dir.path());

  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out();
  ASSERT_TRUE(runner->WaitForOut("Completed job job-ok with result SUCCESS")) << runner->Out();
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;

  for (const std::string& id : ids) {
    EXPECT_THAT(exited->out, HasSubstr("msg=" + runner::logging::FormatValue(
                                                    "Ignoring invalid job assignment: invalid job "
                                                    "id " +
                                                    core::Quote(id))))
        << core::Quote(id);
  }
  // Only the good job was run and reported.
  for (const auto& c : service.Calls()) {
    if (c.call != Call::kPoll) {
      EXPECT_EQ(c.job_id, "job-ok") << testsupport::CallName(c.call);
    }
  }
  std::set<std::string> after = Names(dir.path());
  after.erase("varn-runner-log");
  // The good job's records, which stay for the next job.
  after.erase(std::string(runner::workdir::kJobRecordFileName));
  after.erase(std::string(runner::workdir::kStepRecordFileName));
  EXPECT_EQ(after, before);
  EXPECT_TRUE(fs::exists(e2e::LogFile(dir)));
  EXPECT_FALSE(fs::exists(dir.path() / "ran.txt"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "job"));
}

// A runner killed in the middle of a job (an out-of-memory kill, a power
// loss) leaves its step running and its directory behind; the next `run`
// ends the one and removes the other before it takes work, so the job
// handed out again starts afresh.
TEST(KilledRunner, NextRunRecoversTheJobAndTheResentJobStartsAfresh) {
  testsupport::TempDir dir;
  testsupport::TempDir tmp;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  const fs::path pid_file = dir.path() / "step.pid";
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(
      service, "job-k",
      "echo killed-run > \"$TOLLMARSH_OUTPUT\"; echo some output; echo $$ > " + pid_file.string() +
          "; exec sleep 600")));

  auto killed = e2e::StartRun(dir.str(), {}, {{"TMPDIR", tmp.str()}});
  const pid_t step = WaitForPid(pid_file);
  ASSERT_GT(step, 0) << killed->Out();
  // The step's log is being spilled to disk before the kill.
  const std::string spill_prefix = tmp.str() + "/s3log-job-k-0-";
  ASSERT_TRUE(testsupport::Eventually([&] {
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(killed->Pid()) + "/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string().starts_with(spill_prefix)) return true;
    }
    return false;
  })) << killed->Out();
  killed->Signal(SIGKILL);
  ASSERT_TRUE(killed->Wait(kLong));

  // What the kill left: the step, its directory; but no spill file.
  EXPECT_TRUE(Running(step));
  EXPECT_TRUE(fs::exists(dir.path() / "job-k/tollmarsh/output"));
  EXPECT_TRUE(fs::exists(dir.path() / runner::workdir::kJobRecordFileName));
  EXPECT_EQ(Names(tmp.path()), std::set<std::string>{});

  // A job's cgroup holds its step, where the runner may make one (the tests
  // run as root); else the step's group is killed.
  const std::string ended = RecordedCgroup(dir)
                                ? "ended the 1 process left in its cgroup"
                                : "killed its step's process group " + std::to_string(step);

  // The service hands the job out again; this time its step writes nothing.
  // (Once the killed runner's poll is over: a reply to it would be lost.)
  ASSERT_TRUE(testsupport::Eventually([&] { return service.HeldPolls() == 0; }));
  fs::remove(pid_file);
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-k", "true")));
  auto next = e2e::StartRun(dir.str(), {}, {{"TMPDIR", tmp.str()}});
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << next->Out();
  ASSERT_TRUE(next->WaitForOut("Completed job job-k with result SUCCESS")) << next->Out();
  EXPECT_THAT(next->Out(),
              HasSubstr("msg=\"Recovered job job-k (native) of a runner that stopped without "
                        "finishing it: " +
                        ended + ", cleaned up after it\""));
  EXPECT_TRUE(testsupport::Eventually([&] { return !Running(step); }));
  auto done = service.Calls(Call::kCompleteJob);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].body.value("result", ""), "RESULT_SUCCESS");
  EXPECT_EQ(done[0].body.value("output", ""), "") << "the killed run's output was reported";
  next->Signal(SIGTERM);
  auto exited = next->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0);
  EXPECT_FALSE(fs::exists(dir.path() / "job-k"));
  EXPECT_FALSE(RecordsAJob(dir));
  ::kill(step, SIGKILL);
}

// A step whose first process has exited (`sleep 300 & echo $! > pidfile`)
// stays open while its background child holds the output; once the killed
// runner's shell has been reaped, only the rest of the step's group, or its
// cgroup, is left to find, and the next `run` ends it. Both ways a runner
// keeps a job's processes: in a cgroup of the job's where it may make one,
// else by the step's process group, whose leader is gone here.
TEST(KilledRunner, NextRunEndsAStepWhoseFirstProcessHadExited) {
  struct Case {
    const char* name;
    bool cgroups;
  };
  const Case cases[] = {{"where the runner may make cgroups", true}, {"without cgroups", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    auto start = [&] {
      return c.cgroups ? e2e::StartRun(dir.str(), {}, {})
                       : e2e::StartRunWithoutCgroups(dir.str(), {}, {});
    };
    testsupport::JobService service;
    testsupport::WriteRegisteredRunner(service, dir);
    const fs::path pid_file = dir.path() / "sleep.pid";
    const fs::path shell_file = dir.path() / "shell.pid";
    service.QueuePoll(PollReply::Job(testsupport::ShellJob(
        service, "job-l",
        "sleep 300 & echo $! > " + pid_file.string() + "; echo $$ > " + shell_file.string())));
    auto killed = start();
    const pid_t sleeper = WaitForPid(pid_file);
    const pid_t shell = WaitForPid(shell_file);
    ASSERT_GT(sleeper, 0) << killed->Out();
    ASSERT_GT(shell, 0) << killed->Out();
    // The shell has ended; the step is open as long as `sleep` holds its
    // output.
    ASSERT_TRUE(testsupport::EventuallyEnded(shell));
    // The shell can be done before the runner's job thread has had the
    // processor back to record it: the kill comes once it has.
    if (!c.cgroups) {
      ASSERT_TRUE(testsupport::Eventually([&] {
        auto read = runner::job::ReadJobRecord(dir.str());
        return read && read->has_value() && (*read)->process_group == shell;
      })) << killed->Out();
    }
    killed->Signal(SIGKILL);
    ASSERT_TRUE(killed->Wait(kLong));
    // Init has reaped the runner's shell: the group has no leader any more.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return !fs::exists("/proc/" + std::to_string(shell)); }, kLong));
    ASSERT_TRUE(Running(sleeper));
    if (!c.cgroups) {
      ASSERT_FALSE(RecordedCgroup(dir)) << "the runner made a cgroup all the same";
    }
    const std::string ended = RecordedCgroup(dir)
                                  ? "ended the 1 process left in its cgroup"
                                  : "killed its step's process group " + std::to_string(shell);

    ASSERT_TRUE(testsupport::Eventually([&] { return service.HeldPolls() == 0; }));
    auto next = start();
    ASSERT_TRUE(next->WaitForOut("Recovered job job-l", kLong)) << next->Out();
    EXPECT_THAT(next->Out(),
                HasSubstr("msg=\"Recovered job job-l (native) of a runner that stopped without "
                          "finishing it: " +
                          ended + ", cleaned up after it\""));
    EXPECT_TRUE(testsupport::EventuallyEnded(sleeper));
    next->Signal(SIGTERM);
    auto exited = next->Wait(kLong);
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->exit_status, 0);
    EXPECT_FALSE(fs::exists(dir.path() / "job-l"));
    if (Running(sleeper)) ::kill(sleeper, SIGKILL);
  }
}

// A workflow job of one step that needs the runtime tool of `tag`.
api::varn::VarnRunnerAssignedJob WorkflowJob(testsupport::JobService& service,
                                             const std::string& job_id, const std::string& tag) {
  auto job = testsupport::ShellJob(service, job_id, "true");
  auto& flags = *job.mutable_job()->mutable_execution_mode_flags();
  flags["IS_WORKFLOW"] = "true";
  flags["TOLLMARSH_RUNTIME_IMAGE"] = "quarrow:" + tag;
  return job;
}

// A runner killed while it copies a local build of the runtime tool into
// its cache leaves no half-written copy in the cache entry for good: once
// the next job has filled the entry, it holds the tool alone.
TEST(KilledRunner, CacheCopyCutOffLeavesNothingOnceTheNextFillHasRun) {
  testsupport::TempDir dir, tree;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  const fs::path local = tree.path() / "build/linux/amd64/quarrow-cli";
  fs::create_directories(local.parent_path());
  // A build that arrives slowly: the copy waits on it.
  ASSERT_EQ(::mkfifo(local.c_str(), 0600), 0);
  const fs::path entry = dir.path() / ".runtime-cache/dev-1.4.2";
  const std::map<std::string, std::string> env = {{"TOLLMARSH_RUNTIME_LOCAL_PATH", tree.str()}};
  service.QueuePoll(PollReply::Job(WorkflowJob(service, "job-w1", "1.4.2")));
  auto killed = e2e::StartRun(dir.str(), {}, env);
  int build = -1;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return (build = ::open(local.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
      kLong))
      << killed->Out();
  ASSERT_EQ(::write(build, std::string(4096, 'q').data(), 4096), 4096);
  ASSERT_TRUE(testsupport::Eventually([&] { return e2e::HoldsFileIn(killed->Pid(), entry); }))
      << killed->Out();
  killed->Signal(SIGKILL);
  ASSERT_TRUE(killed->Wait(kLong));
  ::close(build);

  fs::remove(local);
  tree.Write("build/linux/amd64/quarrow-cli", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(testsupport::Eventually([&] { return service.HeldPolls() == 0; }));
  service.QueuePoll(PollReply::Job(WorkflowJob(service, "job-w2", "1.4.2")));
  auto next = e2e::StartRun(dir.str(), {}, env);
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << next->Out();
  EXPECT_EQ(Names(entry), std::set<std::string>{"quarrow-cli"});
  EXPECT_EQ(e2e::ReadFile(entry / "quarrow-cli"), "#!/bin/sh\nexit 0\n");
  next->Signal(SIGTERM);
  auto exited = next->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;
}

// A job whose id names a directory that is there already (the operator's
// own) fails, and the directory is left as it was.
TEST(KilledRunner, AnExistingDirectoryIsNeverTakenOverByAJob) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  dir.Write("backups/important", "the operator's");
  service.QueuePoll(
      PollReply::Job(testsupport::ShellJob(service, "backups", "echo x > \"$TOLLMARSH_OUTPUT\"")));
  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, 1, kLong)) << runner->Out();
  auto done = service.Calls(Call::kCompleteJob);
  EXPECT_EQ(done[0].body.value("result", ""), "RESULT_ERRORED");
  EXPECT_EQ(done[0].body.value("message", ""), "failed to prepare job backups: job directory " +
                                                   (dir.path() / "backups").string() +
                                                   " already exists");
  runner->Signal(SIGTERM);
  ASSERT_TRUE(runner->Wait(kLong));
  EXPECT_EQ(Names(dir.path() / "backups"), std::set<std::string>{"important"});
  EXPECT_EQ(dir.Read("backups/important"), "the operator's");
}

// A closed terminal or a dropped SSH session stops the runner as Ctrl+C
// does: the running job is cleaned up and the runner says why it stopped.
TEST(Hangup, StopsTheRunnerGracefullyAndCleansUpItsJob) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  const fs::path pid_file = dir.path() / "step.pid";
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(
      service, "job-h", "echo $$ > " + pid_file.string() + "; exec sleep 600")));
  auto runner = e2e::StartRun(dir.str());
  const pid_t step = WaitForPid(pid_file);
  ASSERT_GT(step, 0) << runner->Out();
  runner->Signal(SIGHUP);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Received signal: hangup\""));
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
  EXPECT_FALSE(Running(step));
  EXPECT_FALSE(fs::exists(dir.path() / "job-h"));
  EXPECT_FALSE(RecordsAJob(dir));
  EXPECT_FALSE(fs::exists(dir.path() / ".runner.lock"));
  ::kill(step, SIGKILL);
}

// A runner started to outlive its terminal (nohup ignores SIGHUP for it)
// polls on through the hangup of the closing session, and stops on SIGTERM.
TEST(Hangup, IgnoredWhenTheRunnerStartedItPollsOn) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  testsupport::ChildProcess runner({"/usr/bin/nohup", e2e::kExe, "run"},
                                   {.cwd = dir.str(), .env = e2e::RunnerEnv(), .stdin_text = ""});
  ASSERT_TRUE(service.WaitForHeldPoll(kLong)) << runner.Out() << runner.Err();
  runner.Signal(SIGHUP);
  // A poll begun after the hangup is answered: the runner went on.
  const size_t polls = service.Calls(Call::kPoll).size();
  ASSERT_TRUE(service.WaitForCalls(Call::kPoll, polls + 2, kLong)) << runner.Out();
  runner.Signal(SIGTERM);
  auto exited = runner.Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Received signal: terminated\""));
  EXPECT_THAT(exited->out, testing::Not(HasSubstr("Received signal: hangup")));
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
}

}  // namespace
