// Self-update as an operator meets it: the built runner, as release v1.0.0
// of the channel "stable" (and v2.0.0 to update to), installed in a
// directory of its own, checks a
// release-server double that it reaches through a proxy (its release
// server's name never resolves) and verifies against the test key it was
// built with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "tests/e2e.h"
#include "testsupport/eventually.h"
#include "testsupport/registered_runner.h"
#include "testsupport/release_server.h"
#include "testsupport/signing.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::Call;

using e2e::kLong;

const std::string kReleaseExe = RELEASE_RUNNER_EXE;
const std::string kNextReleaseExe = NEXT_RELEASE_RUNNER_EXE;
const std::string kChannel = "/pub/vanto-varn-runner/releases/stable";
const std::string kBinaryPath = kChannel + "/linux/amd64/" + e2e::kName;

// The key whose public half the release build trusts.
const testsupport::TestKey& ReleaseKey() {
  static const testsupport::TestKey key = testsupport::TestKey::FromPrivatePem(
      e2e::ReadFile(e2e::kTestData + "/release-signing.key.pem"));
  return key;
}

// A process the runner started in its own place (not the test's child),
// held by a pidfd so that no other process is ever signalled by mistake;
// killed when the test ends before it did.
class Adopted {
 public:
  explicit Adopted(pid_t pid)
      : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U))) {}
  ~Adopted() {
    if (fd_ >= 0 && !Ended(std::chrono::seconds(0))) Signal(SIGKILL);
    if (fd_ >= 0) ::close(fd_);
  }
  Adopted(const Adopted&) = delete;
  Adopted& operator=(const Adopted&) = delete;

  bool ok() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const { ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0U); }
  // Whether it has ended, waiting up to `timeout` for it.
  bool Ended(std::chrono::milliseconds timeout) const {
    pollfd ended{fd_, POLLIN, 0};
    return ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  pid_t pid_;
  int fd_;
};

// The entries of a directory, by name.
std::set<std::string> EntryNames(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

// The release build installed in `bin`; its path.
std::string Install(const testsupport::TempDir& bin) {
  const fs::path exe = bin.path() / e2e::kName;
  fs::copy_file(kReleaseExe, exe);
  fs::permissions(exe, fs::perms(0755));
  return exe.string();
}

// `run` of the installed executable in `work`, its releases from `releases`.
std::unique_ptr<testsupport::ChildProcess> StartInstalled(
    const std::string& exe, const testsupport::TempDir& work,
    const testsupport::ReleaseServer& releases) {
  std::map<std::string, std::string> env = e2e::RunnerEnv();
  env["http_proxy"] = releases.Url();
  return std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{exe, "run"},
      testsupport::ProcessOptions{.cwd = work.str(), .env = env, .stdin_text = ""});
}

// A runner killed while it downloads an update (an out-of-memory kill, a
// restart loop during a slow download) leaves no part of the download
// beside its executable, however often it happens.
TEST(SelfUpdate, KilledDownloadsLeaveNothingBehindOnceTheNextCheckHasRun) {
  testsupport::TempDir work, bin;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, work);
  const std::string exe = Install(bin);
  testsupport::ReleaseServer releases;
  releases.Put(kChannel + "/version.txt", "v2.0.0\n");
  // The executable's first bytes come, the rest never does.
  releases.server().HandleStream("GET", kBinaryPath,
                                 [](const testsupport::HttpRequest&, testsupport::HttpStream& out) {
                                   out.Write(std::string(size_t{64} * 1024, 'x'));
                                   out.WaitClientGone(std::chrono::minutes(2));
                                 });
  for (int kill = 1; kill <= 2; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto runner = StartInstalled(exe, work, releases);
    ASSERT_TRUE(testsupport::Eventually([&] {
      return e2e::HoldsFileIn(runner->Pid(), bin.path());
    })) << runner->Out();
    runner->Signal(SIGKILL);
    ASSERT_TRUE(runner->Wait(kLong));
  }

  // The next check fetches the release again, which this time does not
  // verify (it has no bundle): the runner goes on with what it has.
  releases.Put(kBinaryPath, "#!/bin/sh\n");
  auto runner = StartInstalled(exe, work, releases);
  ASSERT_TRUE(service.WaitForHeldPoll(kLong)) << runner->Out();
  EXPECT_EQ(releases.Count(kBinaryPath), 3);
  EXPECT_EQ(EntryNames(bin.path()), std::set<std::string>{e2e::kName});
  EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kReleaseExe));
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;
  EXPECT_THAT(exited->out, HasSubstr("Update check failed, continuing with current version: "
                                     "signature verification failed"));
}

// A release that runs is kept: the process restarted into it polls, and
// stopped soon after (within the trial's bound) nothing is put back.
TEST(SelfUpdate, ReleaseThatPollsIsKeptThoughItStopsSoonAfter) {
  testsupport::TempDir work, bin;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, work);
  const std::string exe = Install(bin);
  testsupport::ReleaseServer releases;
  releases.Put(kChannel + "/version.txt", "v2.0.0\n");
  releases.PutSigned(kBinaryPath, e2e::ReadFile(kNextReleaseExe), ReleaseKey());
  auto runner = StartInstalled(exe, work, releases);
  ASSERT_TRUE(runner->WaitForOut("msg=\"Starting Tollmarsh Vanto Varn Runner v2.0.0...\"", kLong))
      << runner->Out();
  ASSERT_TRUE(service.WaitForCalls(Call::kPoll, 1, kLong)) << runner->Out();
  // Its trial is over once the service has answered a poll.
  ASSERT_TRUE(testsupport::Eventually([&] { return !fs::exists(exe + ".trial"); }));
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(kLong);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_status, 0) << exited->err;
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
  EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kNextReleaseExe));
  EXPECT_EQ(e2e::ReadFile(exe + ".bak"), e2e::ReadFile(kReleaseExe));
  EXPECT_EQ(EntryNames(bin.path()), (std::set<std::string>{e2e::kName, e2e::kName + ".bak"}));
  EXPECT_THAT(exited->out, testing::Not(HasSubstr("Rolled back")));
}

// A correctly signed release that answers `version` as announced but
// cannot run (its `run` ends at once) is rolled back: the previous
// executable is back in its place and polls again, the log says so once,
// and its start-up check does not apply that release again.
TEST(SelfUpdate, ReleaseThatCannotRunIsRolledBackAndThePreviousPollsAgain) {
  testsupport::TempDir work, bin;
  testsupport::JobService service;
  testsupport::WriteRegisteredRunner(service, work);
  const std::string exe = Install(bin);
  testsupport::ReleaseServer releases;
  releases.Put(kChannel + "/version.txt", "v2.0.0\n");
  releases.PutSigned(kBinaryPath,
                     "#!/bin/sh\n[ \"$1\" = version ] || exit 1\n"
                     "printf 'Version    : v2.0.0\\nBranch     : stable\\n'\n",
                     ReleaseKey());
  auto runner = StartInstalled(exe, work, releases);
  // Restarted into the release, the process ended at once.
  auto restarted = runner->Wait(kLong);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->exit_status, 1) << restarted->out << restarted->err;
  EXPECT_THAT(restarted->out, HasSubstr("msg=\"Restarting into v2.0.0\""));

  // The previous executable, started in its place, polls.
  ASSERT_TRUE(service.WaitForHeldPoll(kLong)) << e2e::ReadFile(e2e::LogFile(work));
  Adopted previous(std::stoi(work.Read(".runner.lock")));
  ASSERT_TRUE(previous.ok());
  EXPECT_NE(previous.pid(), runner->Pid());
  EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kReleaseExe));
  EXPECT_EQ(EntryNames(bin.path()), std::set<std::string>{e2e::kName});
  EXPECT_EQ(releases.Count(kBinaryPath), 1);
  EXPECT_EQ(releases.Count(kChannel + "/version.txt"), 2);

  previous.Signal(SIGTERM);
  ASSERT_TRUE(previous.Ended(kLong));
  const std::string log = e2e::ReadFile(e2e::LogFile(work));
  const std::string warning =
      "msg=\"Rolled back the update to v2.0.0: it ended before its first successful poll; "
      "running v1.0.0 and not applying it again before the next check\"";
  EXPECT_THAT(log, HasSubstr(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning));
  EXPECT_THAT(log, HasSubstr("msg=\"Runner stopped gracefully\""));
}

}  // namespace
