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
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/random.h"
#include "tests/e2e.h"
#include "testsupport/eventually.h"
#include "testsupport/registered_runner.h"
#include "testsupport/release_server.h"
#include "testsupport/scratch_cgroup.h"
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
  EXPECT_THAT(exited->out, testing::Not(HasSubstr("ended before its first successful poll")));
}

// A correctly signed release that answers `version` as announced but
// cannot run: its `run` ends at once, before any poll.
const std::string kBrokenRelease =
    "#!/bin/sh\n[ \"$1\" = version ] || exit 1\n"
    "printf 'Version    : v2.0.0\\nBranch     : stable\\n'\n";

// `run` of `exe` in `work` started inside `cgroup`, its releases from
// `releases`: the shell moves itself into the cgroup and executes the runner
// in its own place, so the child is the runner's main process.
std::unique_ptr<testsupport::ChildProcess> StartInCgroup(const std::string& exe,
                                                         const testsupport::TempDir& work,
                                                         const testsupport::ReleaseServer& releases,
                                                         const testsupport::ScratchCgroup& cgroup) {
  std::map<std::string, std::string> env = e2e::RunnerEnv();
  env["http_proxy"] = releases.Url();
  return std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c",
                               "echo $$ > \"$0/cgroup.procs\" && echo in-cgroup && exec \"$@\"",
                               cgroup.path(), exe, "run"},
      testsupport::ProcessOptions{.cwd = work.str(), .env = env, .stdin_text = ""});
}

// Plays the unit a service manager runs the runner in (systemd's
// Restart=always with KillMode=mixed): `run` started in a cgroup of its
// own; whenever its main process exits, every process left in the cgroup
// is killed `kill_after` later (how late depends on the host's load and on
// how the manager learns of the exit), and `run` is started again.
class Supervisor {
 public:
  Supervisor(std::string exe, const testsupport::TempDir& work,
             const testsupport::ReleaseServer& releases, const testsupport::JobService& service,
             std::chrono::milliseconds kill_after)
      : exe_(std::move(exe)),
        work_(work),
        releases_(releases),
        service_(service),
        kill_after_(kill_after),
        cgroup_(testsupport::ScratchCgroup::Make()) {
    if (cgroup_) thread_ = std::thread([this] { Loop(); });
  }
  ~Supervisor() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    KillEverything();
    if (thread_.joinable()) thread_.join();
  }
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Why there is no cgroup to run in; empty when there is one.
  std::string Unavailable() const { return cgroup_ ? "" : cgroup_.error().Message(); }

  // Kills every process of the runner at once, its main one included (the
  // supervisor then starts it again).
  void KillEverything() {
    if (!cgroup_) return;
    // A start is not made while the cgroup is being emptied.
    std::lock_guard kill(kill_mu_);
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), kLong);
    auto killed = cgroup_->cgroup().KillAll(ctx);
    cancel();
    EXPECT_TRUE(killed) << killed.error().Message();
  }

  size_t Starts() const {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  // The `n`-th start (from 1) once it was made; null when it was not made
  // within the bound. Valid while the supervisor lives.
  testsupport::ChildProcess* Start(size_t n) {
    std::unique_lock lock(mu_);
    testsupport::WaitFor(cv_, lock, kLong, [&] { return starts_.size() >= n; });
    return starts_.size() >= n ? starts_[n - 1].process.get() : nullptr;
  }

  // Waits until the runner's latest start polls: a poll came after the
  // start, and no start came after it. The version of the build that
  // polled (from its user agent); empty when none polled within the bound.
  std::string PolledAs() {
    const std::string prefix = e2e::kName + "/";
    std::string version;
    testsupport::Eventually(
        [&] {
          std::lock_guard lock(mu_);
          if (starts_.empty()) return false;
          auto polls = service_.Calls(Call::kPoll);
          for (size_t i = starts_.back().polls_before; i < polls.size(); ++i) {
            const std::string agent = polls[i].http.Header("User-Agent").value_or("");
            if (!agent.starts_with(prefix)) continue;
            version = agent.substr(prefix.size(), agent.find(' ') - prefix.size());
            return true;
          }
          return false;
        },
        kLong);
    return version;
  }
  bool PollsAs(const std::string& version) { return PolledAs() == version; }
  // Process id of the latest start's main process.
  pid_t MainPid() const {
    std::lock_guard lock(mu_);
    return starts_.empty() ? -1 : starts_.back().process->Pid();
  }

 private:
  struct Started {
    std::unique_ptr<testsupport::ChildProcess> process;
    size_t polls_before;
  };

  void Loop() {
    for (;;) {
      testsupport::ChildProcess* main = nullptr;
      {
        std::lock_guard kill(kill_mu_);
        std::lock_guard lock(mu_);
        if (stopping_) return;
        const size_t polls = service_.Calls(Call::kPoll).size();
        starts_.push_back({StartInCgroup(exe_, work_, releases_, *cgroup_), polls});
        main = starts_.back().process.get();
        // In the cgroup before anyone may empty it.
        EXPECT_TRUE(main->WaitForOut("in-cgroup\n", kLong)) << main->Out();
      }
      cv_.notify_all();
      // The main process's exit; a supervisor that is going away ends it.
      while (!main->Wait(kLong)) {
      }
      (void)core::RealClock().SleepFor(core::Context::Background(), kill_after_);
      KillEverything();
    }
  }

  const std::string exe_;
  const testsupport::TempDir& work_;
  const testsupport::ReleaseServer& releases_;
  const testsupport::JobService& service_;
  const std::chrono::milliseconds kill_after_;
  core::Result<testsupport::ScratchCgroup> cgroup_;
  std::mutex kill_mu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Started> starts_;
  bool stopping_ = false;
  std::thread thread_;
};

// The executable the process `pid` runs.
std::string ExeOf(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A registered runner installed in a directory of its own, with v2.0.0
// published on its channel, `release` its executable.
struct Installed {
  explicit Installed(std::string release) {
    testsupport::WriteRegisteredRunner(service, work);
    releases.Put(kChannel + "/version.txt", "v2.0.0\n");
    releases.PutSigned(kBinaryPath, std::move(release), ReleaseKey());
  }
  testsupport::TempDir work, bin;
  testsupport::JobService service;
  const std::string exe = Install(bin);
  testsupport::ReleaseServer releases;
};

// A release that ends before its first poll, under a service manager that
// kills what is left of the unit at any instant after the main process
// exits (or during the install itself), then starts `run` again: the next
// starts end polling on the previous executable, which was never replaced;
// the release is not fetched or applied again, and each check says so.
TEST(SelfUpdate, ReleaseThatEndsBeforeItsFirstPollIsSkippedWheneverTheUnitIsKilled) {
  struct Case {
    std::string name;
    std::chrono::milliseconds kill_after;
    bool during_install;
  } cases[] = {
      {"at once", std::chrono::milliseconds(0), false},
      {"1 ms", std::chrono::milliseconds(1), false},
      {"10 ms", std::chrono::milliseconds(10), false},
      {"30 ms", std::chrono::milliseconds(30), false},
      {"100 ms", std::chrono::milliseconds(100), false},
      {"300 ms", std::chrono::milliseconds(300), false},
      {"1 s", std::chrono::milliseconds(1000), false},
      {"during the install", std::chrono::milliseconds(0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed m(kBrokenRelease);
    auto& [work, bin, service, exe, releases] = m;
    Supervisor unit(exe, work, releases, service, c.kill_after);
    if (!unit.Unavailable().empty()) GTEST_SKIP() << unit.Unavailable();
    if (c.during_install) {
      testsupport::ChildProcess* first = unit.Start(1);
      ASSERT_NE(first, nullptr);
      ASSERT_TRUE(first->WaitForOut("msg=\"Applying update\"", kLong)) << first->Out();
      unit.KillEverything();
    }

    ASSERT_TRUE(unit.PollsAs("v1.0.0")) << e2e::ReadFile(e2e::LogFile(work));
    EXPECT_EQ(ExeOf(unit.MainPid()), exe);
    const int fetched = releases.Count(kBinaryPath);
    // Killed during the install, the release may have been fetched again
    // once; it never ran but that once.
    EXPECT_LE(fetched, c.during_install ? 2 : 1);
    // Killed once more while it polls: the previous executable again, the
    // release not fetched again.
    const size_t starts = unit.Starts();
    unit.KillEverything();
    ASSERT_NE(unit.Start(starts + 1), nullptr);
    ASSERT_TRUE(unit.PollsAs("v1.0.0")) << e2e::ReadFile(e2e::LogFile(work));
    EXPECT_EQ(releases.Count(kBinaryPath), fetched);
    EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kReleaseExe));
    EXPECT_EQ(EntryNames(bin.path()), (std::set<std::string>{e2e::kName, e2e::kName + ".trial"}));
    const std::string log = e2e::ReadFile(e2e::LogFile(work));
    EXPECT_THAT(log, HasSubstr("msg=\"Not applying the update to v2.0.0: it ended before its first "
                               "successful poll; running v1.0.0 until a newer release is "
                               "announced\""));
    EXPECT_THAT(log, testing::Not(HasSubstr("Restarted into")));
  }
}

// A release that runs, under the same unit: once it has polled it is the
// executable, and a kill of everything then starts it again.
TEST(SelfUpdate, ReleaseThatPolledIsKeptWhenTheUnitIsKilled) {
  Installed m(e2e::ReadFile(kNextReleaseExe));
  auto& [work, bin, service, exe, releases] = m;
  Supervisor unit(exe, work, releases, service, std::chrono::milliseconds(0));
  if (!unit.Unavailable().empty()) GTEST_SKIP() << unit.Unavailable();
  ASSERT_TRUE(unit.PollsAs("v2.0.0")) << e2e::ReadFile(e2e::LogFile(work));
  // Its trial is over once a poll was answered.
  ASSERT_TRUE(testsupport::Eventually([&] { return !fs::exists(exe + ".trial"); }));
  EXPECT_EQ(unit.Starts(), 1u);
  EXPECT_EQ(ExeOf(unit.MainPid()), exe);
  unit.KillEverything();
  ASSERT_NE(unit.Start(2), nullptr);
  ASSERT_TRUE(unit.PollsAs("v2.0.0")) << e2e::ReadFile(e2e::LogFile(work));
  EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kNextReleaseExe));
  EXPECT_EQ(e2e::ReadFile(exe + ".bak"), e2e::ReadFile(kReleaseExe));
  EXPECT_EQ(releases.Count(kBinaryPath), 1);
}

// Everything killed at instants drawn from a seed, again and again, across
// a good update: the unit always ends polling on one release or the other,
// its executable one of the two whole.
TEST(SelfUpdate, KillsAtRandomInstantsEndOnOneReleaseOrTheOther) {
  core::PseudoRandom random(55);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Installed m(e2e::ReadFile(kNextReleaseExe));
    auto& [work, bin, service, exe, releases] = m;
    Supervisor unit(exe, work, releases, service, std::chrono::milliseconds(0));
    if (!unit.Unavailable().empty()) GTEST_SKIP() << unit.Unavailable();
    for (size_t kill = 1; kill <= 3; ++kill) {
      ASSERT_NE(unit.Start(kill), nullptr);
      const auto at = std::chrono::microseconds(static_cast<int64_t>(random.Fraction() * 400'000));
      (void)core::RealClock().SleepFor(core::Context::Background(), at);
      unit.KillEverything();
    }
    ASSERT_NE(unit.Start(4), nullptr);
    const std::string polled = unit.PolledAs();
    ASSERT_TRUE(polled == "v1.0.0" || polled == "v2.0.0") << polled << "\n"
                                                          << e2e::ReadFile(e2e::LogFile(work));
    if (polled == "v2.0.0") {
      ASSERT_TRUE(testsupport::Eventually([&] { return !fs::exists(exe + ".trial"); }));
      EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kNextReleaseExe));
    } else {
      // A trial that was killed before its first answered poll.
      EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kReleaseExe));
      EXPECT_EQ(e2e::ReadFile(exe + ".trial"), "v2.0.0 stable\n");
    }
    EXPECT_EQ(ExeOf(unit.MainPid()), exe);
  }
}

// Asked to stop while the update is installed: `run` ends as any stop
// does, within the stop grace and with no process of it left; the verified
// release waits beside the executable, and the next start restarts into it
// without fetching it again.
TEST(SelfUpdate, StopDuringTheInstallEndsTheRunnerAndKeepsTheReleaseReady) {
  Installed m(e2e::ReadFile(kNextReleaseExe));
  auto& [work, bin, service, exe, releases] = m;
  auto cgroup = testsupport::ScratchCgroup::Make();
  if (!cgroup) GTEST_SKIP() << cgroup.error().Message();
  auto runner = StartInCgroup(exe, work, releases, *cgroup);
  ASSERT_TRUE(runner->WaitForOut("msg=\"Applying update\"", kLong)) << runner->Out();
  runner->Signal(SIGTERM);
  auto exited = runner->Wait(std::chrono::seconds(30));
  ASSERT_TRUE(exited) << runner->Out();
  EXPECT_EQ(exited->exit_status, 0) << exited->out << exited->err;
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Runner stopped gracefully\""));
  EXPECT_THAT(exited->out, HasSubstr("msg=\"Not restarting into v2.0.0: the runner is stopping; "
                                     "the release stays ready for the next start\""));
  EXPECT_THAT(exited->out, testing::Not(HasSubstr("msg=\"Restarting into")));
  auto left = cgroup->cgroup().Processes();
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kReleaseExe));
  EXPECT_EQ(EntryNames(bin.path()), (std::set<std::string>{e2e::kName, e2e::kName + ".next"}));

  auto next = StartInstalled(exe, work, releases);
  ASSERT_TRUE(next->WaitForOut("msg=\"Starting Tollmarsh Vanto Varn Runner v2.0.0...\"", kLong))
      << next->Out();
  ASSERT_TRUE(testsupport::Eventually([&] { return !fs::exists(exe + ".trial"); }));
  next->Signal(SIGTERM);
  auto stopped = next->Wait(kLong);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_status, 0) << stopped->err;
  EXPECT_EQ(releases.Count(kBinaryPath), 1);
  EXPECT_EQ(e2e::ReadFile(exe), e2e::ReadFile(kNextReleaseExe));
}

}  // namespace
