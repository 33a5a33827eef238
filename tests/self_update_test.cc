// Self-update as an operator meets it: the built runner, as release v1.0.0
// of the channel "stable", installed in a directory of its own, checks a
// release-server double that it reaches through a proxy (its release
// server's name never resolves) and verifies against the test key it was
// built with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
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
const std::string kChannel = "/pub/vanto-varn-runner/releases/stable";
const std::string kBinaryPath = kChannel + "/linux/amd64/" + e2e::kName;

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

}  // namespace
