// The real restart: a helper built as "v1.0.0" finds "v2.0.0" on the
// release-server double, verifies it, puts it in its own place and execs
// it; the new process records what it inherited.
#include "runner/update/restart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/update/updater.h"
#include "testsupport/process.h"
#include "testsupport/release_server.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

std::string ReadAll(const std::string& path) {
  auto content = core::ReadFile(path);
  EXPECT_TRUE(content) << path;
  return content ? *content : "";
}

// The record's values by key, in order.
std::multimap<std::string, std::string> ParseRecord(const std::string& text) {
  std::multimap<std::string, std::string> record;
  for (const std::string& line : core::SplitString(text, '\n')) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    record.emplace(line.substr(0, tab), line.substr(tab + 1));
  }
  return record;
}

std::vector<std::string> Values(const std::multimap<std::string, std::string>& record,
                                const std::string& key) {
  std::vector<std::string> values;
  auto [from, to] = record.equal_range(key);
  for (auto it = from; it != to; ++it) values.push_back(it->second);
  return values;
}

TEST(Restart, HelperReplacesItselfAndExecsTheNewVersion) {
  testsupport::TempDir dir;
  testsupport::TestKey key = testsupport::TestKey::Rsa();
  testsupport::ReleaseServer releases;
  const std::string v1 = ReadAll(HELPER_V1);
  const std::string v2 = ReadAll(HELPER_V2);
  ASSERT_NE(v1, v2);
  const std::string channel = std::string(kReleasesPath) + "/stable";
  releases.Put(channel + "/version.txt", "v2.0.0\n");
  releases.PutSigned(channel + "/linux/amd64/tollmarsh-runner", v2, key);

  // Installed under opt/, started through a symbolic link in bin/.
  const fs::path installed = dir.Write("opt/runner/tollmarsh-runner", v1);
  fs::permissions(installed, fs::perms(0755));
  fs::create_directories(dir.path() / "bin");
  const fs::path link = dir.path() / "bin" / "tollmarsh-runner";
  fs::create_symlink("../opt/runner/tollmarsh-runner", link);
  const std::string key_file = dir.Write("update.pub", key.PublicPem()).string();
  const std::string work = (dir.path() / "work").string();
  fs::create_directories(work);
  const std::string record = (dir.path() / "record").string();

  const std::vector<std::string> argv = {link.string(),  "--record",  record,   "--server",
                                         releases.Url(), "--key",     key_file, "--lock-dir",
                                         work,           "two words", ""};
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"MARK", "kept across exec"}, {"EMPTY", ""}};
  testsupport::ProcessOptions options;
  options.env = env;
  // Started as an operator starts a runner that outlives its terminal.
  std::vector<std::string> nohup = {"/usr/bin/nohup"};
  nohup.insert(nohup.end(), argv.begin(), argv.end());
  auto result = testsupport::RunProcess(nohup, options);
  ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_THAT(result.err, HasSubstr("Restarting into v2.0.0")) << result.err;
  EXPECT_THAT(result.err, HasSubstr("Already up to date")) << result.err;

  auto rec = ParseRecord(ReadAll(record));
  // The old process took the lock, the new one took it again, found
  // itself current.
  EXPECT_THAT(Values(rec, "acquire"), ElementsAre("ok v1.0.0", "ok v2.0.0"));
  EXPECT_THAT(Values(rec, "check"), ElementsAre("ok"));
  // The same arguments, program name included, in the same process.
  EXPECT_THAT(Values(rec, "argv"), ::testing::ElementsAreArray(argv));
  EXPECT_THAT(Values(rec, "pid"), ElementsAre(core::TrimSpace(ReadAll(record + ".v1pid"))));
  // The current environment, with what the old process added to it and
  // the release it applied.
  std::vector<std::string> want_env = {"PATH=/usr/bin:/bin", "MARK=kept across exec",
                                       "EMPTY=", "ADDED_BY_V1=yes",
                                       std::string(kAppliedUpdateEnv) + "=v2.0.0 stable"};
  EXPECT_THAT(Values(rec, "env"), UnorderedElementsAreArray(want_env));
  // A clean signal state: nothing blocked, nothing ignored but the SIGHUP
  // that nohup ignored before the old process started.
  EXPECT_THAT(Values(rec, "sigblk"), ElementsAre("0000000000000000"));
  EXPECT_THAT(Values(rec, "sigign"), ElementsAre("0000000000000001"));
  // Only the standard descriptors came across.
  EXPECT_THAT(Values(rec, "fd"), UnorderedElementsAreArray({"0", "1", "2"}));
  // The lock was released (its file removed) before the exec, not merely
  // dropped by it.
  EXPECT_THAT(Values(rec, "lockfile"), ElementsAre("absent"));

  // The new version is in place behind the link, the old one beside it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(installed.string()), v2);
  EXPECT_EQ(ReadAll(installed.string() + ".bak"), v1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(installed.parent_path())) {
    names.push_back(e.path().filename());
  }
  EXPECT_THAT(names, UnorderedElementsAreArray({"tollmarsh-runner", "tollmarsh-runner.bak"}));
  EXPECT_EQ(releases.Count(channel + "/linux/amd64/tollmarsh-runner"), 1);
}

// The old build installed in a directory of its own, "v2.0.0" published
// for it; Run starts it with more arguments.
class TrialRig {
 public:
  TrialRig() {
    v1_ = ReadAll(HELPER_V1);
    v2_ = ReadAll(HELPER_V2);
    releases_.Put(std::string(kReleasesPath) + "/stable/version.txt", "v2.0.0\n");
    releases_.PutSigned(kBinary, v2_, key_);
    installed_ = dir_.Write("bin/tollmarsh-runner", v1_).string();
    fs::permissions(installed_, fs::perms(0755));
    key_file_ = dir_.Write("update.pub", key_.PublicPem()).string();
    work_ = (dir_.path() / "work").string();
    fs::create_directories(work_);
    record_ = (dir_.path() / "record").string();
  }

  testsupport::ProcessResult Run(const std::vector<std::string>& more) {
    std::vector<std::string> argv = {installed_, "--record",      record_,
                                     "--server", releases_.Url(), "--key",
                                     key_file_,  "--lock-dir",    work_};
    argv.insert(argv.end(), more.begin(), more.end());
    testsupport::ProcessOptions options;
    options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    // Until the restarted image and all it left behind are done: they
    // write to the same pipes.
    return testsupport::RunProcess(argv, options);
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "bin")) {
      names.push_back(e.path().filename());
    }
    return names;
  }

  static constexpr char kBinary[] =
      "/pub/vanto-varn-runner/releases/stable/linux/amd64/tollmarsh-runner";
  testsupport::TempDir dir_;
  testsupport::TestKey key_ = testsupport::TestKey::Rsa();
  testsupport::ReleaseServer releases_;
  std::string v1_, v2_, installed_, key_file_, work_, record_;
};

// A release whose image ends before it has shown that it runs (a broken
// build, a library the machine lacks) never took the executable's place:
// started again, as a service manager does, the old build runs, says at its
// check that it skips that release, and does not fetch it again.
TEST(Trial, ReleaseThatEndsBeforeItRunsIsNotAppliedAgain) {
  TrialRig rig;
  auto result = rig.Run({"--end-on-trial"});
  EXPECT_EQ(result.exit_status, 7) << result.out << result.err;
  EXPECT_EQ(ReadAll(rig.installed_), rig.v1_);
  EXPECT_EQ(ReadAll(rig.installed_ + ".trial"), "v2.0.0 stable\n");

  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto again = rig.Run({});
    EXPECT_EQ(again.exit_status, 6) << again.out << again.err;
    const std::string warning =
        "Not applying the update to v2.0.0: it ended before its first successful poll; running "
        "v1.0.0 until a newer release is announced";
    EXPECT_THAT(again.err, HasSubstr(warning));
    EXPECT_EQ(again.err.find(warning), again.err.rfind(warning));
  }
  auto rec = ParseRecord(ReadAll(rig.record_));
  EXPECT_THAT(Values(rec, "acquire"),
              ElementsAre("ok v1.0.0", "ok v2.0.0", "ok v1.0.0", "ok v1.0.0"));
  EXPECT_EQ(ReadAll(rig.installed_), rig.v1_);
  EXPECT_THAT(rig.Names(),
              UnorderedElementsAreArray({"tollmarsh-runner", "tollmarsh-runner.trial"}));
  EXPECT_EQ(rig.releases_.Count(TrialRig::kBinary), 1);

  // A newer release is applied.
  rig.releases_.Put(std::string(kReleasesPath) + "/stable/version.txt", "v2.0.1\n");
  auto newer = rig.Run({});
  EXPECT_THAT(newer.err, HasSubstr("Newer version available: v2.0.1 (current v1.0.0)"));
  EXPECT_THAT(newer.err, Not(HasSubstr("Not applying")));
}

// Kept: a release that shows that it runs takes the executable's place.
TEST(Trial, ReleaseThatRunsIsKept) {
  TrialRig rig;
  auto result = rig.Run({});
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  auto rec = ParseRecord(ReadAll(rig.record_));
  EXPECT_THAT(Values(rec, "acquire"), ElementsAre("ok v1.0.0", "ok v2.0.0"));
  EXPECT_THAT(result.err, Not(HasSubstr("Not applying")));
  EXPECT_EQ(ReadAll(rig.installed_), rig.v2_);
  EXPECT_EQ(ReadAll(rig.installed_ + ".bak"), rig.v1_);
  EXPECT_THAT(rig.Names(), UnorderedElementsAreArray({"tollmarsh-runner", "tollmarsh-runner.bak"}));
}

// A channel whose version file names a newer release while its executable
// is still the running build: nothing is installed, the process goes on
// (before, it restarted into the same build again and again).
TEST(Restart, ReleaseWhoseExecutableIsNotTheAnnouncedOneIsNotInstalled) {
  testsupport::TempDir dir;
  testsupport::TestKey key = testsupport::TestKey::Rsa();
  testsupport::ReleaseServer releases;
  const std::string v1 = ReadAll(HELPER_V1);
  const std::string channel = std::string(kReleasesPath) + "/stable";
  const std::string binary = channel + "/linux/amd64/tollmarsh-runner";
  releases.Put(channel + "/version.txt", "v2.0.0\n");
  releases.PutSigned(binary, v1, key);
  // Served once, so that a runner that swapped it in and restarted would
  // find nothing the second time instead of going round for ever.
  std::atomic<int> served{0};
  releases.server().Handle("GET", binary, [&](const testsupport::HttpRequest&) {
    return served++ == 0 ? testsupport::HttpReply{.status = 200, .body = v1}
                         : testsupport::HttpReply{.status = 404};
  });

  const fs::path installed = dir.Write("tollmarsh-runner", v1);
  fs::permissions(installed, fs::perms(0755));
  const std::string key_file = dir.Write("update.pub", key.PublicPem()).string();
  const std::string work = (dir.path() / "work").string();
  fs::create_directories(work);
  const std::string record = (dir.path() / "record").string();
  testsupport::ProcessOptions options;
  options.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
  auto result = testsupport::RunProcess({installed.string(), "--record", record, "--server",
                                         releases.Url(), "--key", key_file, "--lock-dir", work},
                                        options);
  // The old build's own end: it went on after the check.
  EXPECT_EQ(result.exit_status, 6) << result.out << result.err;
  EXPECT_THAT(result.err,
              HasSubstr("downloaded executable reports version v1.0.0, expected v2.0.0"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("Restarting into")));
  auto rec = ParseRecord(ReadAll(record));
  EXPECT_THAT(Values(rec, "acquire"), ElementsAre("ok v1.0.0"));
  EXPECT_THAT(Values(rec, "check"), ElementsAre("ok"));
  EXPECT_EQ(served.load(), 1);
  EXPECT_EQ(ReadAll(installed.string()), v1);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_THAT(names, UnorderedElementsAreArray(
                         {"tollmarsh-runner", "update.pub", "work", "record", "record.v1pid"}));
}

TEST(Restart, FailedExecLeavesTheProcessAsItWas) {
  testsupport::TempDir dir;
  const std::string not_executable = dir.Write("plain", "data").string();
  sigset_t usr1, before, after;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &before);
  struct sigaction pipe_before {
  }, pipe_after{};
  ::sigaction(SIGPIPE, nullptr, &pipe_before);
  ::signal(SIGPIPE, SIG_IGN);

  auto s = Restart(not_executable);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "exec " + not_executable + ": permission denied");
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::sigaction(SIGPIPE, nullptr, &pipe_after);
  EXPECT_EQ(pipe_after.sa_handler, SIG_IGN);
  ::sigaction(SIGPIPE, &pipe_before, nullptr);
}

TEST(Restart, ExecutablePathResolvesLinksAndArgumentsAreTheProcessOwn) {
  auto exe = ResolveExecutablePath();
  ASSERT_TRUE(exe) << exe.error().Message();
  EXPECT_EQ(fs::path(*exe), fs::canonical("/proc/self/exe"));
  auto args = ProcessArguments();
  ASSERT_TRUE(args) << args.error().Message();
  ASSERT_FALSE(args->empty());
  // The program name as this test was started.
  EXPECT_EQ(fs::canonical(args->front()), fs::canonical("/proc/self/exe"));
}

}  // namespace
}  // namespace runner::update
