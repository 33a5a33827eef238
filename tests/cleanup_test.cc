// What a native job leaves in its directory, as the built executable
// removes it: a tree deeper than any stack or limit of open files, a mount
// a step run as root did not undo, a tree without write bits of a runner
// run as an ordinary user. The runner survives each, removes nothing
// outside the job, and what it cannot remove at the job's end it removes
// once it can.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/text.h"
#include "runner/workdir/workdir.h"
#include "tests/e2e.h"
#include "testsupport/eventually.h"
#include "testsupport/registered_runner.h"
#include "testsupport/sample_job.h"
#include "testsupport/small_filesystem.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::Call;
using testsupport::PollReply;

using e2e::kLong;

constexpr uid_t kNobody = 65534;

// A step that leaves a chain of `levels` directories in its directory.
std::string DeepTree(int levels) {
  return "/usr/bin/python3 -c \"import os\nfor _ in range(" + std::to_string(levels) +
         "): os.mkdir('d'); os.chdir('d')\"";
}

// `run` in `dir` through `prefix` (a program that ends by executing the
// rest of its arguments in place), so that the child is the runner itself.
std::unique_ptr<testsupport::ChildProcess> StartRunThrough(std::vector<std::string> prefix,
                                                           const testsupport::TempDir& dir) {
  prefix.insert(prefix.end(), {e2e::kExe, "run"});
  return std::make_unique<testsupport::ChildProcess>(
      prefix,
      testsupport::ProcessOptions{.cwd = dir.str(), .env = e2e::RunnerEnv(), .stdin_text = ""});
}

void Stop(std::unique_ptr<testsupport::ChildProcess>& runner) {
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->out << exited->err;
}

// A step leaves 30,000 levels of directories: the job is reported, its
// directory goes and `run` takes the next job. A runner killed while it
// removes such a tree leaves it to the next `run`, which removes it and
// polls. (The jobs' directories are in memory where the test may mount
// one: a disk that others keep busy takes minutes for such trees.)
TEST(JobCleanup, ATreeOfAnyDepthGoesAndRunGoesOn) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  auto memory = testsupport::SmallFilesystem::Mount(size_t{1} << 30);
  const fs::path jobs = memory ? fs::path((*memory)->path()) : dir.path();
  if (memory) {
    // The key pair is read from the working directory.
    for (const char* key : {"varn-runner.key", "varn-runner.pub"}) {
      fs::copy_file(dir.path() / key, jobs / key);
    }
    dir.Write("config.yaml",
              e2e::ReplaceAll(dir.Read("config.yaml"), "working_directory: " + dir.str() + "\n",
                              "working_directory: " + jobs.string() + "\n"));
  }
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-deep", DeepTree(30000))));
  auto runner = e2e::StartRun(dir.str());
  ASSERT_TRUE(runner->WaitForOut("Completed job job-deep with result SUCCESS", kLong))
      << runner->Out();
  // A job that arrives while one runs cancels that: the next one is sent
  // once this one has been reported.
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-next", "true")));
  ASSERT_TRUE(runner->WaitForOut("Completed job job-next with result SUCCESS", kLong))
      << runner->Out();
  EXPECT_FALSE(fs::exists(jobs / "job-deep"));
  EXPECT_THAT(runner->Out(), testing::Not(HasSubstr("Cleanup failed")));
  Stop(runner);

  // Killed as soon as the job is reported, while it removes the tree.
  ASSERT_TRUE(testsupport::Eventually([&] { return service.HeldPolls() == 0; }));
  const size_t completed = service.Calls(Call::kCompleteJob).size();
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-cut", DeepTree(30000))));
  auto killed = e2e::StartRun(dir.str());
  ASSERT_TRUE(service.WaitForCalls(Call::kCompleteJob, completed + 1, kLong)) << killed->Out();
  killed->Signal(SIGKILL);
  ASSERT_TRUE(killed->Wait(kLong));

  ASSERT_TRUE(testsupport::Eventually([&] { return service.HeldPolls() == 0; }));
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-after", "true")));
  auto next = e2e::StartRun(dir.str());
  ASSERT_TRUE(next->WaitForOut("Completed job job-after with result SUCCESS", kLong))
      << next->Out();
  EXPECT_FALSE(fs::exists(jobs / "job-cut"));
  EXPECT_FALSE(fs::exists(jobs / runner::workdir::kLeftoverJobsFileName));
  Stop(next);
}

// A step of a runner run as root bind-mounts a directory from outside into
// a chroot in its directory and ends without unmounting it: the clean-up
// detaches the mount and removes the job's directory, and the outside
// directory keeps every file. (The runner runs in a mount namespace of its
// own, so that nothing the test mounts can outlive it.)
TEST(JobCleanup, AMountAStepLeftIsDetachedAndWhatItShowedStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may mount";
  testsupport::TempDir dir;
  testsupport::TempDir outside;
  outside.Write("keep/file", "not the job's");
  outside.Write("file", "not the job's either");
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  service.QueuePoll(
      PollReply::Job(testsupport::ShellJob(service, "job-m",
                                           "mkdir -p chroot/srv && mount --bind " + outside.str() +
                                               " chroot/srv && test -f chroot/srv/keep/file")));
  auto runner = StartRunThrough({"/usr/bin/unshare", "--mount", "--propagation", "private"}, dir);
  ASSERT_TRUE(runner->WaitForOut("Completed job job-m with result SUCCESS", kLong))
      << runner->Out();
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-next", "true")));
  ASSERT_TRUE(runner->WaitForOut("Completed job job-next with result SUCCESS", kLong))
      << runner->Out();
  EXPECT_FALSE(fs::exists(dir.path() / "job-m")) << runner->Out();
  EXPECT_EQ(outside.Read("keep/file"), "not the job's");
  EXPECT_EQ(outside.Read("file"), "not the job's either");
  EXPECT_THAT(e2e::ReadFile("/proc/" + std::to_string(runner->Pid()) + "/mountinfo"),
              testing::Not(HasSubstr(dir.str() + "/job-m")));
  Stop(runner);
}

// A runner run as an ordinary user: a step leaves a module cache without
// write bits, which goes with the job. A directory of another user's that
// the runner may not empty keeps the job among the leftover jobs, with a
// warning; the next job's start removes it once it may.
TEST(JobCleanup, AnOrdinaryUsersRunRemovesAReadOnlyTreeAndFinishesWhatStayed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run the runner as another user and to plant a directory of "
                    "another user's in its job";
  }
  testsupport::TempDir dir;
  testsupport::TempDir shared;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, dir);
  fs::permissions(shared.path(), fs::perms(0777));
  const fs::path release = shared.path() / "release";
  ASSERT_EQ(::mkfifo(release.c_str(), 0666), 0);
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
  ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);

  service.QueuePoll(PollReply::Job(testsupport::ShellJob(
      service, "job-ro",
      "mkdir -p gomod/cache/mod/example.com/m@v1.0.0/sub && echo x > "
      "gomod/cache/mod/example.com/m@v1.0.0/a.go && chmod -R a-w gomod && mkdir locked && "
      "chmod 000 locked")));
  auto runner = StartRunThrough(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, dir);
  ASSERT_TRUE(runner->WaitForOut("Completed job job-ro with result SUCCESS", kLong))
      << runner->Out();
  service.QueuePoll(PollReply::Job(
      testsupport::ShellJob(service, "job-stuck", "mkdir stuck && cat " + release.string())));
  ASSERT_TRUE(
      testsupport::Eventually([&] { return fs::exists(dir.path() / "job-stuck/stuck"); }, kLong))
      << runner->Out();
  EXPECT_FALSE(fs::exists(dir.path() / "job-ro"));

  // Root's directory in the job's: the runner may not empty it.
  const fs::path roots = dir.path() / "job-stuck/stuck/roots";
  fs::create_directories(roots);
  std::ofstream(roots / "file") << "root's";
  int writer = -1;
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return (writer = ::open(release.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
      kLong));
  ::close(writer);
  ASSERT_TRUE(runner->WaitForOut("Completed job job-stuck with result SUCCESS", kLong))
      << runner->Out();
  ASSERT_TRUE(runner->WaitForOut("Cleanup failed for job job-stuck: unlinkat " +
                                     (roots / "file").string() + ": permission denied",
                                 kLong))
      << runner->Out();
  EXPECT_TRUE(fs::exists(dir.path() / runner::workdir::kLeftoverJobsFileName));
  EXPECT_EQ(e2e::ReadFile(roots / "file"), "root's");

  // Once it may, the next job's start finishes it.
  ASSERT_EQ(::chown(roots.c_str(), kNobody, kNobody), 0);
  service.QueuePoll(PollReply::Job(testsupport::ShellJob(service, "job-next", "true")));
  ASSERT_TRUE(runner->WaitForOut("Completed job job-next with result SUCCESS", kLong))
      << runner->Out();
  EXPECT_THAT(runner->Out(),
              HasSubstr("msg=\"Finished cleaning up after job job-stuck (native)\""));
  EXPECT_FALSE(fs::exists(dir.path() / "job-stuck"));
  EXPECT_FALSE(fs::exists(dir.path() / runner::workdir::kLeftoverJobsFileName));
  Stop(runner);
}

}  // namespace
