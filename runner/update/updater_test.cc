/*
 * Runs whole updates against a local release server and real files in a temporary directory, with
 * small shell scripts as the published executables. The fixture's Make builds an Updater whose
 * lock and process replacement are stubs that append to one shared event list, so an apply that
 * succeeds returns to the test instead of ending the process. A typical test publishes a release,
 * calls CheckAndApply or KeepRelease, and then compares the directory's names and contents, the
 * events, the request counts and the log. A later start or the process on trial is played by a
 * second Updater over the same directory. The periodic checker runs on its own task, stepped by a
 * fake clock that holds each wait until the test lets it pass.
 */
#include "runner/update/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "core/sync.h"
#include "core/text.h"
#include "runner/httpclient/user_agent.h"
#include "runner/signature/release_settings.h"
#include "runner/version/build_settings.h"
#include "testsupport/fake_clock.h"
#include "testsupport/log_capture.h"
#include "testsupport/recording_disk_sync.h"
#include "testsupport/release_server.h"
#include "testsupport/signing.h"
#include "testsupport/temp_dir.h"

namespace runner::update {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpReply;
using testsupport::TestKey;

// The tests below also spell this name out in literal paths such as "bin/tollmarsh-runner.next",
// so the literals and this constant must change together.
constexpr char kBinaryName[] = "tollmarsh-runner";
// The text by which the tests recognize the previous release, whether it still stands as the
// executable or has moved on to ".next" or ".bak".
constexpr char kOldBinary[] = "#!/bin/sh\necho old\n";

// Records what the updater releases and restarts, in order.
struct Events {
  // The lock and the restart stub share this one list, so a single ElementsAre proves both that
  // each was called and that the unlock came before the restart.
  std::vector<std::string> list;
};

// Notes the attempt before it answers, so an unlock that is refused still leaves "unlock" in the
// list. It keeps a reference to the events, which must outlive it.
class RecordingLock final : public LockReleaser {
 public:
  explicit RecordingLock(Events& events) : events_(events) {}
  core::Status Unlock() override {
    events_.list.push_back("unlock");
    return result;
  }
  // What Unlock answers. A test assigns a failure here to play a lock that cannot be released.
  core::Status result = core::Ok();

 private:
  Events& events_;
};

// Each test gets a new directory, server, clock and event list; only the signing keys are shared
// by the suite. Member order matters: disk_sync_ is built from dir_ and lock_ from events_, so
// those two have to be declared first. An Updater from Make points at clock_, disk_sync_ and
// lock_, and its stubs capture `this`, so it must not outlive the fixture.
class UpdaterTest : public ::testing::Test {
 protected:
  // Make hands the updater the public half of key_, so a bundle signed with other_key_ is a real
  // signature that still does not verify.
  static void SetUpTestSuite() {
    key_ = new TestKey(TestKey::Rsa());
    other_key_ = new TestKey(TestKey::Rsa());
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // Leaves "bin" with the executable as its one file. Tests that expect no leftovers rely on this
  // when they compare Names() with that single name.
  void SetUp() override {
    exe_ = dir_.Write("bin/" + std::string(kBinaryName), kOldBinary).string();
    fs::permissions(exe_, fs::perms(0755));
  }

  std::string Base() const { return releases_.Url() + std::string(kReleasesPath); }

  // The defaults describe a v1.0.0 build on "stable" with no forced channel, for which a published
  // v1.1.0 is an update. Each call gives an independent Updater over the same directory, server
  // and event list.
  std::unique_ptr<Updater> Make(std::string version = "v1.0.0", std::string branch = "stable",
                                std::string forced = "", bool check_only = false,
                                std::optional<AppliedUpdate> just_applied = std::nullopt) {
    Settings s;
    s.current_version = std::move(version);
    s.current_branch = std::move(branch);
    s.forced_branch = std::move(forced);
    s.binary_name = kBinaryName;
    s.base_url = Base();
    s.public_key_pem = key_->PublicPem();
    s.disk_sync = &disk_sync_;
    s.check_only = check_only;
    s.release_lock = &lock_;
    s.just_applied = std::move(just_applied);
    auto u = std::make_unique<Updater>(clock_, std::move(s));
    // The process that runs here is the test program, so without this seam the updater would work
    // on the files beside that program. exe_ takes its place.
    u->SetResolveExeForTest([this]() -> core::Result<std::string> { return exe_; });
    // Joins the path and the release into one string, for example "restart
    // <dir>/bin/tollmarsh-runner.next as v1.1.0 stable", so one matcher checks both which file is
    // started and what the new image is told. restart_result_ is read at the call, so a test may
    // change it after Make.
    u->SetRestartForTest(
        [this](const std::string& path, const AppliedUpdate& applied) -> core::Status {
          events_.list.push_back("restart " + path + " as " + applied.Text());
          return restart_result_;
        });
    return u;
  }

  // An executable that answers `version` as a runner build of `version` on
  // `branch` does (and sees no environment).
  static std::string Build(const std::string& version, const std::string& branch = "stable") {
    // Each way of asking wrongly has its own exit status: 2 for an argument other than "version",
    // 3 for any variable in the environment. PWD is filtered out because the shell sets it by
    // itself. Either status makes the probe fail, so every test that applies such a build also
    // checks how the updater runs it.
    return "#!/bin/sh\n[ \"$1\" = version ] || exit 2\n"
           "[ -z \"$(env | grep -v '^PWD=')\" ] || exit 3\n"
           "echo 'tollmarsh-runner: Connecting your infrastructure to Tollmarsh Vanto'\necho\n"
           "echo 'Version    : " +
           version + "'\necho 'Branch     : " + branch + "'\necho 'Commit SHA : 0123abc'\n";
  }

  // Publishes `version` on `channel`, its executable signed by `key`.
  void Publish(const std::string& channel, const std::string& version, const std::string& binary,
               const TestKey* key = nullptr, testsupport::Headers headers = {}) {
    // The newline makes the file look like a published one and has to be trimmed by the updater.
    // Leaving `key` null signs with key_, the key that the updater accepts.
    releases_.Put(std::string(kReleasesPath) + "/" + channel + "/version.txt", version + "\n",
                  std::move(headers));
    releases_.PutSigned(BinaryPath(channel), binary, key ? *key : *key_);
  }
  static std::string BinaryPath(const std::string& channel) {
    return std::string(kReleasesPath) + "/" + channel + "/linux/amd64/" + kBinaryName;
  }

  // Names in the executable's directory.
  std::vector<std::string> Names() const {
    // Holds every name in the directory, so an exact match also catches a forgotten temporary
    // file. Directory iteration has no defined order, hence the sort before comparing.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path() / "bin")) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static TestKey* key_;
  static TestKey* other_key_;
  testsupport::ReleaseServer releases_;
  testsupport::TempDir dir_;
  testsupport::FakeClock clock_;
  std::string exe_;
  // Watches the executable's own path: besides the flushed file, each record carries what the
  // executable held at that moment. That is how a test can tell a directory flush after the swap
  // from one before it.
  testsupport::RecordingDiskSync disk_sync_{dir_.path() / "bin" / kBinaryName};
  Events events_;
  RecordingLock lock_{events_};
  core::Status restart_result_ = core::Ok();
};

TestKey* UpdaterTest::key_ = nullptr;
TestKey* UpdaterTest::other_key_ = nullptr;

TEST_F(UpdaterTest, AlreadyCurrentWithAndWithoutForcedChannel) {
  struct Case {
    std::string current, branch, forced, remote;
    bool current_already;
  };
  // Two rows need the parts compared as numbers. As text "v1.2.10" sorts before "v1.2.9", and
  // "v1.10.0" before "v1.9.0", so a string comparison would miss the first update and take the
  // second, a downgrade, for one.
  const Case cases[] = {
      // The build's own channel: only a newer release is an update.
      {"v1.2.3", "stable", "", "v1.2.3", true},
      {"v1.2.3", "stable", "", "v1.2.2", true},
      {"v1.2.3", "stable", "", "v1.2.4", false},
      {"v1.2.9", "stable", "", "v1.2.10", false},
      {"v1.10.0", "stable", "", "v1.9.0", true},
      {"v1.2.3", "stable", "", "v2.0.0", false},
      // A forced channel other than the build's: every version moves the
      // runner onto it, the same one included.
      {"v1.2.3", "stable", "beta", "v1.2.3", false},
      {"v1.2.3", "stable", "beta", "v1.2.2", false},
      {"v1.2.3", "stable", "beta", "v1.3.0", false},
      // Forced onto the build's own channel: only the same version is current.
      {"v1.2.3", "beta", "beta", "v1.2.3", true},
      {"v1.2.3", "beta", "beta", "v1.2.2", false},
      // A development build on a forced channel.
      {"dev", "dev", "main", "v1.0.0", false},
  };
  for (const Case& c : cases) {
    auto u = Make(c.current, c.branch, c.forced);
    EXPECT_EQ(u->AlreadyCurrent(c.remote), c.current_already)
        << c.current << " on " << c.branch << " forced " << core::Quote(c.forced) << " remote "
        << c.remote;
  }
}

TEST_F(UpdaterTest, ChannelCheckIntervalAndWhetherToCheck) {
  struct Case {
    std::string version, branch, forced;
    std::string channel;
    std::chrono::nanoseconds interval;
    bool checks;
  };
  // The interval goes by the channel followed, not by the build's own: a "main" build forced onto
  // "stable" waits 12 hours. "mainline" shows that the 4 hours need the exact name "main" and not
  // just that prefix. "v1.2.3-rc.1" is not a release version, so like "dev" it is not checked
  // unless a channel is forced.
  const Case cases[] = {
      {"v1.0.0", "main", "", "main", std::chrono::hours(4), true},
      {"v1.0.0", "stable", "", "stable", std::chrono::hours(12), true},
      {"v1.0.0", "mainline", "", "mainline", std::chrono::hours(12), true},
      {"v1.0.0", "stable", "main", "main", std::chrono::hours(4), true},
      {"v1.0.0", "main", "stable", "stable", std::chrono::hours(12), true},
      {"dev", "dev", "", "dev", std::chrono::hours(12), false},
      {"v1.2.3-rc.1", "main", "", "main", std::chrono::hours(4), false},
      {"dev", "dev", "stable", "stable", std::chrono::hours(12), true},
  };
  for (const Case& c : cases) {
    auto u = Make(c.version, c.branch, c.forced);
    EXPECT_EQ(u->branch(), c.channel) << c.branch << "/" << c.forced;
    EXPECT_EQ(u->CheckInterval(), c.interval) << c.branch << "/" << c.forced;
    EXPECT_EQ(u->ShouldCheck(), c.checks) << c.version << "/" << c.forced;
  }
  auto u = Make("v1.0.0", "stable");
  EXPECT_EQ(u->VersionUrl(), Base() + "/stable/version.txt");
  EXPECT_EQ(u->BinaryUrl(), Base() + "/stable/linux/amd64/tollmarsh-runner");
}

TEST_F(UpdaterTest, DevelopmentBuildFetchesNothing) {
  testsupport::LogCapture logs;
  auto u = Make("dev", "dev");
  ASSERT_TRUE(u->CheckAndApply(core::Context::Background()));
  // The log writes the message between quotes, so the quotes around the version are escaped in the
  // captured text and the backslashes have to be matched too. Skipping counts as success and comes
  // before any request is sent.
  EXPECT_EQ(logs.Count("Skipping update check for version \\\"dev\\\""), 1) << logs.Text();
  EXPECT_EQ(releases_.Total(), 0);
  EXPECT_TRUE(events_.list.empty());
}

TEST_F(UpdaterTest, VersionFileReading) {
  const std::string version_path = std::string(kReleasesPath) + "/stable/version.txt";
  const std::string url = Base() + "/stable/version.txt";
  struct Case {
    std::string name;
    HttpReply reply;
    std::string error;  // empty: "Already up to date"
  };
  // The limit counts the bytes as served, before white space is trimmed: "v1.0.0" is 6 bytes, so
  // 4090 newlines make exactly 4096 and pass, while 4091 make 4097 and are refused, although both
  // would trim to the same version.
  const Case cases[] = {
      {"same version and a newline", {.body = "v1.0.0\n"}, ""},
      {"white space around", {.body = " \t\nv1.0.0\r\n "}, ""},
      {"older", {.body = "v0.9.9"}, ""},
      {"exactly 4096 bytes", {.body = "v1.0.0" + std::string(4090, '\n')}, ""},
      {"4097 bytes",
       {.body = "v1.0.0" + std::string(4091, '\n')},
       "version.txt exceeds maximum size (4096 bytes)"},
      {"two parts", {.body = "v1.1\n"}, "published version \"v1.1\" is not a release version"},
      {"pre-release",
       {.body = "v1.1.0-beta.1\n"},
       "published version \"v1.1.0-beta.1\" is not a release version"},
      {"empty", {.body = ""}, "published version \"\" is not a release version"},
      {"not found",
       {.status = 404, .body = "nope"},
       "failed to fetch version from " + url + ": HTTP 404"},
      {"server error", {.status = 500}, "failed to fetch version from " + url + ": HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    releases_.Script(version_path, c.reply);
    testsupport::LogCapture logs;
    auto u = Make("v1.0.0", "stable");
    auto s = u->CheckAndApply(core::Context::Background());
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Message();
      EXPECT_EQ(logs.Count("Already up to date"), 1) << logs.Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
    }
    EXPECT_EQ(logs.Count("Checking for updates (stable channel)"), 1) << logs.Text();
    // Whether the version file is current, older or refused, the check ends before it asks for the
    // executable.
    EXPECT_EQ(releases_.Count(BinaryPath("stable")), 0);
  }
  EXPECT_TRUE(events_.list.empty());
  EXPECT_THAT(Names(), ElementsAre(kBinaryName));
}

TEST_F(UpdaterTest, UnreachableServerIsAFetchError) {
  // Settings are filled in by hand to point at a loopback port where no server is expected, so the
  // connection fails without any outside network. The message has no "from <url>" part here,
  // unlike the one for an HTTP status. The check ends at its first request, so no executable seam
  // is needed.
  Settings s;
  s.current_version = "v1.0.0";
  s.current_branch = "stable";
  s.binary_name = kBinaryName;
  s.base_url = "http://127.0.0.1:1" + std::string(kReleasesPath);
  Updater u(clock_, std::move(s));
  auto status = u.CheckAndApply(core::Context::Background());
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), StartsWith("failed to fetch version: "));
}

// The verified release waits beside the executable and runs its trial from
// there: the executable a service manager starts is untouched until the
// release has polled, and then takes its place.
TEST_F(UpdaterTest, ReleaseRunsItsTrialBesideTheExecutableThenTakesItsPlace) {
  // A backup from an earlier update is already there. The end of the test needs it to show that
  // the name is reused for the release just replaced and does not stand in the way.
  dir_.Write("bin/" + std::string(kBinaryName) + ".bak", "older backup");
  const std::string build = Build("v1.1.0");
  Publish("stable", "v1.1.0", build);
  testsupport::LogCapture logs;
  auto u = Make("v1.0.0", "stable");

  ASSERT_TRUE(u->CheckAndApply(core::Context::Background()));

  const std::string next = exe_ + ".next";
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), kOldBinary);
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.next"), build);
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.trial"), "v1.1.0 stable\n");
  EXPECT_EQ(fs::status(next).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_THAT(events_.list, ElementsAre("unlock", "restart " + next + " as v1.1.0 stable"));
  EXPECT_TRUE(u->LockReleased());
  // The release reached the disk before it took its name, and the
  // directory after.
  auto flushes = disk_sync_.Flushes();
  // The first flush is of the temporary "<exe>.update." file, and by then its content and its 0755
  // mode are final. The rename to ".next" therefore only names data already on disk, and the
  // directory flush makes that name durable. In the other order a power loss could leave the name
  // with an empty file behind it.
  ASSERT_EQ(flushes.size(), 2u);
  EXPECT_THAT(flushes[0].path, StartsWith(exe_ + ".update."));
  EXPECT_EQ(flushes[0].content, build);
  EXPECT_EQ(flushes[0].mode, 0755u);
  EXPECT_EQ(flushes[1].path, (dir_.path() / "bin").string());
  for (const std::string& line :
       std::vector<std::string>{"Newer version available: v1.1.0 (current v1.0.0), downloading",
                                "Downloading and verifying binary from " + u->BinaryUrl(),
                                "Applying update", "Restarting into v1.1.0"}) {
    EXPECT_EQ(logs.Count(line), 1) << line << "\n" << logs.Text();
  }
  // Every request to the release server carries the runner's user agent.
  auto requests = releases_.server().Requests();
  // One request each for the version file, the executable and its signature bundle.
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) EXPECT_EQ(r.Header("User-Agent"), httpclient::UserAgent());

  // The process on trial, at its first answered poll.
  auto trial = Make("v1.1.0", "stable");
  // A second Updater plays the new image: it has the version of the release, and its executable
  // resolves to the ".next" file, which is what makes it a process on trial.
  trial->SetResolveExeForTest([next]() -> core::Result<std::string> { return next; });
  const size_t before = disk_sync_.Flushes().size();
  trial->KeepRelease();
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), build);
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.bak"), kOldBinary);
  EXPECT_THAT(Names(), ElementsAre("tollmarsh-runner", "tollmarsh-runner.bak"));
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, fs::perms(0755));
  // The directory flushed once the release holds the executable's name
  // (the release itself was flushed before it got its own).
  flushes = disk_sync_.Flushes();
  // `before` is the number of flushes made ahead of KeepRelease, so flushes[before] is the first
  // one it made itself. Had that flush come before the swap, `watched` would still hold
  // kOldBinary.
  ASSERT_GE(flushes.size(), before + 1);
  EXPECT_EQ(flushes[before].path, (dir_.path() / "bin").string());
  EXPECT_EQ(flushes[before].watched, build);
}

// Asked to stop while the update is applied: no restart, the verified
// release stays ready, and the next start restarts into it without
// fetching it again.
TEST_F(UpdaterTest, StopBeforeTheRestartKeepsTheVerifiedReleaseReady) {
  const std::string build = Build("v1.1.0");
  Publish("stable", "v1.1.0", build);
  // Cancelling from inside a flush puts the stop at an exact step, with no timing involved.
  core::CancelableContext stop = core::WithCancel(core::Context::Background());
  // The stop comes while the release is put beside the executable.
  struct StopAtDirectory : core::DiskSync {
    core::Status Sync(const std::string& path) override {
      // The release's own file is flushed first, while it still has its temporary name, and a stop
      // there would come too early for this test. The directory is flushed once the release is
      // called ".next", which is the state the test wants to keep. The real flush still follows,
      // so the updater sees an ordinary success.
      if (fs::is_directory(path)) cancel();
      return core::SystemDiskSync().Sync(path);
    }
    core::CancelFunc cancel;
  } stopping;
  stopping.cancel = stop.cancel;
  // Make would pass disk_sync_, so the settings are repeated here with the stopping one.
  Settings s;
  s.current_version = "v1.0.0";
  s.current_branch = "stable";
  s.binary_name = kBinaryName;
  s.base_url = Base();
  s.public_key_pem = key_->PublicPem();
  s.disk_sync = &stopping;
  s.release_lock = &lock_;
  Updater u(clock_, std::move(s));
  u.SetResolveExeForTest([this]() -> core::Result<std::string> { return exe_; });
  u.SetRestartForTest([this](const std::string& path, const AppliedUpdate&) -> core::Status {
    events_.list.push_back("restart " + path);
    return core::Ok();
  });
  testsupport::LogCapture logs;
  ASSERT_TRUE(u.CheckAndApply(stop.ctx));
  // The stop is noticed before the lock is given up, so the runner still holds its lock while it
  // shuts down, and being stopped is not an error.
  EXPECT_TRUE(events_.list.empty());
  EXPECT_FALSE(u.LockReleased());
  EXPECT_EQ(logs.Count("Not restarting into v1.1.0: the runner is stopping; the release stays "
                       "ready for the next start"),
            1)
      << logs.Text();
  EXPECT_THAT(Names(), ElementsAre("tollmarsh-runner", "tollmarsh-runner.next"));

  // The next start, as the same v1.0.0 build with a context that does not end.
  ASSERT_TRUE(Make()->CheckAndApply(core::Context::Background()));
  EXPECT_THAT(events_.list, ElementsAre("unlock", "restart " + exe_ + ".next as v1.1.0 stable"));
  // One fetch over both starts: the second one took the release left at ".next".
  EXPECT_EQ(releases_.Count(BinaryPath("stable")), 1);
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.next"), build);
}

// The signature covers the bytes, not the version: a channel whose version
// file and executable disagree (published out of order, a stale cache, or an
// older signed build served on purpose) installs nothing.
TEST_F(UpdaterTest, DownloadThatReportsAnotherVersionIsNotInstalled) {
  struct Case {
    std::string name;
    std::string forced;
    std::string announced;
    std::string build;
    std::string warning;
  };
  // Publish signs each of these with key_, so the signature verifies and only the reported build
  // can cause the refusal. In the last case the versions are equal and just the channels differ,
  // which is why the warning shows the branch as well.
  const Case cases[] = {
      {"older executable", "", "v1.1.0", Build("v1.0.0"),
       "downloaded executable reports version v1.0.0, expected v1.1.0"},
      {"newer executable", "", "v1.1.0", Build("v1.2.0"),
       "downloaded executable reports version v1.2.0, expected v1.1.0"},
      {"forced channel, another channel's build", "beta", "v1.0.0", Build("v1.0.0", "stable"),
       "downloaded executable reports version v1.0.0 (stable), expected v1.0.0 (beta)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string channel = c.forced.empty() ? "stable" : c.forced;
    Publish(channel, c.announced, c.build);
    testsupport::LogCapture logs;
    // Two cases share the "stable" path, so each one compares with the count at its own start.
    const int before = releases_.Count(BinaryPath(channel));
    auto u = Make("v1.0.0", "stable", c.forced);
    // A disagreeing release is a warning and a success, so the runner goes on with its current
    // version. An executable that gives no usable answer is an error instead, as the next test
    // shows.
    ASSERT_TRUE(u->CheckAndApply(core::Context::Background()));
    EXPECT_EQ(logs.Count("level=warning msg=\"" + c.warning + "\""), 1) << logs.Text();
    EXPECT_EQ(logs.Count("Restarting into"), 0);
    EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), kOldBinary);
    EXPECT_THAT(Names(), ElementsAre(kBinaryName));  // no ".bak", no temporary file
    EXPECT_TRUE(events_.list.empty());
    EXPECT_FALSE(u->LockReleased());
    EXPECT_EQ(releases_.Count(BinaryPath(channel)), before + 1);
  }
}

TEST_F(UpdaterTest, DownloadThatCannotTellItsVersionIsNotInstalled) {
  const std::string failed = "failed to ask the downloaded executable for its version: ";
  struct Case {
    std::string name;
    std::string build;
    std::string error;
  };
  // The first script prints the announced version and is still refused, because a failing exit
  // status outweighs the output. The third uses exec so that sleep takes over the shell's process,
  // and ending that process leaves no child behind. The last has no "#!" line and no binary
  // format, so it cannot even be started.
  const Case cases[] = {
      {"fails", "#!/bin/sh\necho 'Version    : v1.1.0'\nexit 1\n", failed + "exit status 1"},
      {"says nothing", "#!/bin/sh\nexit 0\n", failed + "no version in its output"},
      {"never answers", "#!/bin/sh\nexec sleep 60\n", failed + "no answer within 200ms"},
      {"not a program", "just bytes", failed + "failed to start command: exec "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Publish("stable", "v1.1.0", c.build);
    auto u = Make();
    // Keeps the script that never answers from holding the test for the default 10 seconds. The
    // "no answer within 200ms" text above is made from this value.
    u->SetVersionProbeTimeoutForTest(std::chrono::milliseconds(200));
    auto s = u->CheckAndApply(core::Context::Background());
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith(c.error));
    EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), kOldBinary);
    EXPECT_THAT(Names(), ElementsAre(kBinaryName));
    EXPECT_TRUE(events_.list.empty());
  }
}

// A process restarted into a release finds out whether it is that release;
// when it is not, applying the same announcement again would only restart
// it again.
TEST_F(UpdaterTest, RestartedProcessDoesNotApplyWhatItWasJustRestartedInto) {
  struct Case {
    std::string name;
    std::string current;
    std::string forced;
    std::string announced;
    AppliedUpdate applied;
    std::string logged;
    bool installs;
  };
  // What is compared is version and channel together. In the second row all versions are v1.0.0,
  // and only "beta" against "stable" tells that the restart did not take. In the third row the
  // announcement, v1.2.0, is no longer the v1.1.0 that was applied, so it is treated as any new
  // release.
  const Case cases[] = {
      {"still the old build",
       "v1.0.0",
       "",
       "v1.1.0",
       {"v1.1.0", "stable"},
       "Restarted into v1.1.0 but running v1.0.0; not applying it again before the next check",
       false},
      {"still the old channel",
       "v1.0.0",
       "beta",
       "v1.0.0",
       {"v1.0.0", "beta"},
       "Restarted into v1.0.0 (beta) but running v1.0.0 (stable); not applying it again before "
       "the next check",
       false},
      {"the release moved on meanwhile",
       "v1.0.0",
       "",
       "v1.2.0",
       {"v1.1.0", "stable"},
       "Restarting into v1.2.0",
       true},
      {"the new build, current",
       "v1.1.0",
       "",
       "v1.1.0",
       {"v1.1.0", "stable"},
       "Already up to date",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through all cases, so events left by one would be counted in the next.
    events_.list.clear();
    const std::string channel = c.forced.empty() ? "stable" : c.forced;
    Publish(channel, c.announced, Build(c.announced, channel));
    const int before = releases_.Count(BinaryPath(channel));
    testsupport::LogCapture logs;
    auto u = Make(c.current, "stable", c.forced, false, c.applied);
    ASSERT_TRUE(u->CheckAndApply(core::Context::Background()));
    EXPECT_EQ(logs.Count(c.logged), 1) << logs.Text();
    EXPECT_EQ(releases_.Count(BinaryPath(channel)), before + (c.installs ? 1 : 0));
    // An apply that reaches its end leaves two events, the unlock and the restart.
    EXPECT_EQ(events_.list.size(), c.installs ? 2u : 0u);
  }
}

TEST(AppliedUpdate, TravelsInTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> parsed;  // as Text() gives it
  };
  // Both parts must be there with a space between them: "v1.2.3 " has an empty branch and "
  // stable" an empty version, and both give nothing. The branch may hold a slash.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"v1.2.3 stable", "v1.2.3 stable"},
      {"v1.2.3 feature/x", "v1.2.3 feature/x"},
      {"v1.2.3", std::nullopt},
      {"v1.2.3 ", std::nullopt},
      {" stable", std::nullopt},
      {"", std::nullopt},
  };
  // A string_view need not end in a null byte, and setenv needs one, hence the copy.
  const std::string name(kAppliedUpdateEnv);
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv(name.c_str(), c.value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    auto applied = AppliedUpdateFromEnvironment();
    // Reads the variable a second time and expects the same answer, so the first read has to leave
    // it in place. It is removed only after both, since the environment belongs to the whole
    // process and would reach later tests.
    auto from_settings = BuildSettings().just_applied;
    ::unsetenv(name.c_str());
    EXPECT_EQ(applied ? std::optional(applied->Text()) : std::nullopt, c.parsed)
        << c.value.value_or("<unset>");
    EXPECT_EQ(from_settings ? std::optional(from_settings->Text()) : std::nullopt, c.parsed);
  }
}

// A trial's note that outlived its trial names a release that ended before
// its first answered poll: whoever starts next (a service manager starts
// the executable, which is still the previous build) skips that release at
// each check, start-up and periodic, saying so each time, until a newer
// one is announced. A note that names this build outlived a trial that
// ended well, and goes.
TEST_F(UpdaterTest, FailedTrialIsSkippedAtEachCheckUntilANewerRelease) {
  // Expected word for word: this line is how an operator learns why an announced release is not
  // being applied.
  const std::string warning =
      "Not applying the update to v1.1.0: it ended before its first successful poll; running "
      "v1.0.0 until a newer release is announced";
  struct Case {
    std::string name;
    std::string note;
    std::string announced;
    bool warns;
    bool installs;
    std::optional<std::string> note_after;
  } cases[] = {
      {"the failed release", "v1.1.0 stable\n", "v1.1.0", true, false, "v1.1.0 stable\n"},
      {"a newer release", "v1.1.0 stable\n", "v1.2.0", false, true, "v1.2.0 stable\n"},
      {"this build, kept", "v1.0.0 stable\n", "v1.0.0", false, false, std::nullopt},
      {"another channel's", "v1.1.0 beta\n", "v1.1.0", false, true, "v1.1.0 stable\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_.list.clear();
    // An apply in the previous case leaves its release here. Removing it lets each case start from
    // the note alone; a missing file is no error.
    fs::remove(exe_ + ".next");
    dir_.Write("bin/tollmarsh-runner.trial", c.note);
    Publish("stable", c.announced, Build(c.announced));
    testsupport::LogCapture logs;
    // This is v1.0.0 on "stable", so the third note names the build that runs and is removed. The
    // fourth has the announced version but another channel, so it does not block v1.1.0 on
    // "stable", and the apply replaces it with its own note.
    auto u = Make();
    ASSERT_TRUE(u->CheckAndApply(core::Context::Background()));
    EXPECT_EQ(logs.Count(warning), c.warns ? 1 : 0) << logs.Text();
    EXPECT_EQ(events_.list.size(), c.installs ? 2u : 0u);
    const fs::path note = exe_ + ".trial";
    // An apply leaves a note because the stubbed restart reports success and no process then
    // reaches its first poll. That is the state a real trial starts from.
    EXPECT_EQ(
        fs::exists(note) ? std::optional(dir_.Read("bin/tollmarsh-runner.trial")) : std::nullopt,
        c.note_after);
    EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), kOldBinary);
  }

  // Killed after the swap that installed this build, before the note went:
  // the previous executable, left as ".next", becomes the ".bak".
  dir_.Write("bin/tollmarsh-runner.trial", "v1.0.0 stable\n");
  dir_.Write("bin/tollmarsh-runner.next", "previous");
  Publish("stable", "v1.0.0", Build("v1.0.0"));
  // Nothing newer is announced, yet the files are put in order, so this cleaning up does not
  // depend on an update being found.
  ASSERT_TRUE(Make()->CheckAndApply(core::Context::Background()));
  EXPECT_THAT(Names(), ElementsAre("tollmarsh-runner", "tollmarsh-runner.bak"));
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.bak"), "previous");
  // The next check compares the whole directory, so this backup has to go first.
  fs::remove(exe_ + ".bak");

  // The failed release's executable goes at the start.
  dir_.Write("bin/tollmarsh-runner.trial", "v1.1.0 stable\n");
  dir_.Write("bin/tollmarsh-runner.next", Build("v1.1.0"));
  Publish("stable", "v1.1.0", Build("v1.1.0"));
  ASSERT_TRUE(Make()->CheckAndApply(core::Context::Background()));
  // The executable goes but the note stays, because the note is what keeps later checks from
  // applying v1.1.0 again.
  EXPECT_THAT(Names(), ElementsAre("tollmarsh-runner", "tollmarsh-runner.trial"));
}

// The process on trial, at its first answered poll, puts its release in the
// executable's place, once. A note that names another build, or a planted
// one, is left alone, as is every file when this process is not on trial.
TEST_F(UpdaterTest, KeepReleaseInstallsOnlyTheReleaseOnTrialThatRuns) {
  struct Case {
    std::string name;
    std::string note;
    bool on_trial;
    bool installs;
  } cases[] = {
      {"this build on trial", "v1.1.0 stable\n", true, true},
      {"another build", "v1.2.0 stable\n", true, false},
      {"another channel", "v1.1.0 beta\n", true, false},
      {"not a release", "garbage", true, false},
      {"not on trial", "v1.1.0 stable\n", false, false},
  };
  const std::string next = exe_ + ".next";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that installs moves all of these files, so each case sets them up again. The backup
    // is removed so that none is carried over.
    fs::remove(exe_ + ".bak");
    dir_.Write("bin/tollmarsh-runner", kOldBinary);
    dir_.Write("bin/tollmarsh-runner.next", Build("v1.1.0"));
    dir_.Write("bin/tollmarsh-runner.trial", c.note);
    auto u = Make("v1.1.0");
    // The path alone decides whether the process is on trial. In the last case the note does name
    // this build, but the process runs from the executable's own name, so nothing may move.
    const std::string running = c.on_trial ? next : exe_;
    u->SetResolveExeForTest([running]() -> core::Result<std::string> { return running; });
    u->KeepRelease();
    EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), c.installs ? Build("v1.1.0") : kOldBinary);
    EXPECT_EQ(fs::exists(exe_ + ".trial"), !c.installs);
    EXPECT_EQ(fs::exists(next), !c.installs);
    // Once: a later trial is another process's.
    dir_.Write("bin/tollmarsh-runner.next", "later");
    dir_.Write("bin/tollmarsh-runner.trial", "v1.1.0 stable\n");
    // The note now names this build, so for a process on trial only the earlier call can be the
    // reason that nothing moves. This holds for the wrong notes as well: a first call that
    // installed nothing has still used up the one time.
    u->KeepRelease();
    EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.next"), "later");
  }
  // Not through a link.
  testsupport::TempDir elsewhere;
  // The linked file is a note that would be accepted in a regular file, so the refusal can only
  // come from its being a symbolic link.
  const fs::path target = elsewhere.Write("target", "v1.1.0 stable\n");
  fs::remove(exe_ + ".trial");
  fs::create_symlink(target, exe_ + ".trial");
  auto u = Make("v1.1.0");
  u->SetResolveExeForTest([next]() -> core::Result<std::string> { return next; });
  // A new Updater is needed here, since each earlier one has spent its single call. The last case
  // left the old executable in place, which the check below relies on.
  u->KeepRelease();
  EXPECT_TRUE(fs::is_symlink(exe_ + ".trial"));
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), kOldBinary);
}

TEST_F(UpdaterTest, BundleThatDoesNotVerifyLeavesExecutableAlone) {
  Publish("stable", "v1.1.0", "#!/bin/sh\necho evil\n", other_key_);
  auto u = Make("v1.0.0", "stable");
  auto s = u->CheckAndApply(core::Context::Background());
  ASSERT_FALSE(s);
  // This script would not report a version either, so getting the signature error shows that the
  // signature is verified before the downloaded file is run.
  EXPECT_THAT(s.error().Message(), StartsWith("signature verification failed: "));
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), kOldBinary);
  EXPECT_THAT(Names(), ElementsAre(kBinaryName));  // no ".bak", no temporary file
  EXPECT_TRUE(events_.list.empty());
  EXPECT_FALSE(u->LockReleased());
}

TEST_F(UpdaterTest, MissingBinaryLeavesNothingBehind) {
  // Puts only the version file, so the release is announced but its executable answers 404.
  releases_.Put(std::string(kReleasesPath) + "/stable/version.txt", "v1.1.0\n");
  auto u = Make("v1.0.0", "stable");
  auto s = u->CheckAndApply(core::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to download " + u->BinaryUrl() + ": HTTP 404");
  EXPECT_THAT(Names(), ElementsAre(kBinaryName));
}

TEST_F(UpdaterTest, FailedInstallLeavesTheExecutable) {
  // The backup succeeds, moving the new file in does not (it is gone).
  auto s = InstallRelease(exe_, (dir_.path() / "bin" / "tollmarsh-runner.next").string());
  // With no new file there is nothing to swap with, and the executable must keep its name and
  // content. This calls InstallRelease directly, without an Updater or a trial.
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Message(), StartsWith("failed to install update: "));
  EXPECT_THAT(s.error().Message(), HasSubstr("no such file or directory"));
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), kOldBinary);

  // A directory in the way of the backup name: installed all the same, the
  // previous executable left where the new one was.
  fs::create_directories(dir_.path() / "bin" / "tollmarsh-runner.bak" / "x");
  std::string next = dir_.Write("bin/tollmarsh-runner.next", "new").string();
  testsupport::LogCapture logs;
  // A file cannot be renamed over a directory, so moving the old executable to ".bak" fails. By
  // then the swap is done and the new release is in place, so this is logged as a warning and the
  // call succeeds.
  ASSERT_TRUE(InstallRelease(exe_, next));
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), "new");
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.next"), kOldBinary);
  EXPECT_EQ(logs.Count("level=warning msg=\"failed to back up current binary: rename "), 1)
      << logs.Text();
}

TEST_F(UpdaterTest, CheckOnlyReportsAndChangesNothing) {
  Publish("stable", "v1.1.0", "#!/bin/sh\necho new\n", nullptr,
          {{"Last-Modified", "Tue, 03 Jun 2025 10:00:00 GMT"}});
  testsupport::LogCapture logs;
  auto u = Make("v1.0.0", "stable", "", /*check_only=*/true);
  ASSERT_TRUE(u->CheckAndApply(core::Context::Background()));
  // The Last-Modified text is shown just as the server sent it. The test after next but several
  // expects the same of a header that is no valid HTTP date.
  EXPECT_EQ(logs.Count("level=warning msg=\"Newer version available: v1.1.0 (released Tue, 03 "
                       "Jun 2025 10:00:00 GMT) (current v1.0.0). Remove --disable-updates to "
                       "enable automatic updates.\""),
            1)
      << logs.Text();
  EXPECT_EQ(releases_.Count(BinaryPath("stable")), 0);
  EXPECT_THAT(Names(), ElementsAre(kBinaryName));
  EXPECT_TRUE(events_.list.empty());
  EXPECT_FALSE(u->LockReleased());
}

TEST_F(UpdaterTest, ForcedChannelInstallsSameVersionFromThatChannel) {
  Publish("beta", "v1.0.0", Build("v1.0.0", "beta"));
  auto u = Make("v1.0.0", "stable", "beta");
  ASSERT_TRUE(u->CheckAndApply(core::Context::Background()));
  // The version equals the running one, so without the forced channel this would not be an update;
  // the move is from "stable" to "beta".
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.next"), Build("v1.0.0", "beta"));
  EXPECT_THAT(events_.list, ElementsAre("unlock", "restart " + exe_ + ".next as v1.0.0 beta"));
  EXPECT_EQ(releases_.Count(BinaryPath("beta")), 1);
  // After the restart into the channel's build, that build is current.
  auto after = Make("v1.0.0", "beta", "beta");
  // If this were false, a runner with a forced channel would download and restart into the same
  // build at every start.
  EXPECT_TRUE(after->AlreadyCurrent("v1.0.0"));
}

TEST_F(UpdaterTest, LockThatWillNotReleaseStopsTheRestart) {
  Publish("stable", "v1.1.0", Build("v1.1.0"));
  lock_.result = core::Fail("flock refused");
  auto u = Make();
  auto s = u->CheckAndApply(core::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to release runner lock before restart: flock refused");
  EXPECT_FALSE(u->LockReleased());
  // The attempt is on record, and no restart follows it: a new image that cannot take the lock
  // must not be started.
  EXPECT_THAT(events_.list, ElementsAre("unlock"));
  // The release stays ready beside the executable; no trial began.
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.next"), Build("v1.1.0"));
  // Without a ".trial" note the next start does not take v1.1.0 for a release that failed, and can
  // use the one left ready.
  EXPECT_THAT(Names(), ElementsAre("tollmarsh-runner", "tollmarsh-runner.next"));
}

TEST_F(UpdaterTest, FailedRestartIsReturnedWithLockReleased) {
  Publish("stable", "v1.1.0", Build("v1.1.0"));
  restart_result_ = core::Fail("exec /x: permission denied");
  auto u = Make();
  auto s = u->CheckAndApply(core::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "exec /x: permission denied");
  // The lock was given up before the restart failed, so the caller has to learn that it must take
  // the lock again before it goes on.
  EXPECT_TRUE(u->LockReleased());
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.next"), Build("v1.1.0"));
  // A restart that did not happen is no trial. The note is gone, so v1.1.0 is not skipped at later
  // checks, while the verified release stays ready.
  EXPECT_THAT(Names(), ElementsAre("tollmarsh-runner", "tollmarsh-runner.next"));
}

TEST_F(UpdaterTest, UnexpectedFailureWhileApplyingIsCaught) {
  Publish("stable", "v1.1.0", Build("v1.1.0"));
  testsupport::LogCapture logs;
  auto u = Make();
  // Replaces the stub from Make with one that throws, at the last step of an apply. The exception
  // must come back as an error status, so that the runner keeps working on its current version.
  u->SetRestartForTest([](const std::string&, const AppliedUpdate&) -> core::Status {
    throw std::runtime_error("boom");
  });
  auto s = u->CheckAndApply(core::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "apply pending update panicked: boom");
  EXPECT_EQ(logs.Count("Applying update panicked, continuing with current version: boom"), 1);
}

TEST_F(UpdaterTest, UnresolvableExecutableIsAnError) {
  Publish("stable", "v1.1.0", "new");
  auto u = Make();
  u->SetResolveExeForTest(
      []() -> core::Result<std::string> { return core::Fail("readlink: gone"); });
  auto s = u->CheckAndApply(core::Context::Background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "failed to resolve executable path: readlink: gone");
  // The path is needed before the download, since the release is staged in the executable's
  // directory; when it cannot be found, nothing is fetched.
  EXPECT_EQ(releases_.Count(BinaryPath("stable")), 0);
}

// Runs the periodic checker on its own task, one tick at a time.
class PeriodicChecks {
 public:
  PeriodicChecks(Updater& u, testsupport::FakeClock& clock) : clock_(clock) {
    // Must come before the task starts. Otherwise the checker's first wait could pass at once and
    // a check could run before the test has published anything.
    clock_.set_hold_sleeps(true);
    // The task uses `u` by reference until Stop has joined it, so this object has to be destroyed
    // before the Updater. The tests do so with an inner block or by declaring it after the
    // Updater.
    task_ = core::Task::Start([this, &u] { u.RunPeriodicChecks(life_.ctx); }).value();
  }
  // Some tests call Stop themselves first, so stopping twice has to be harmless.
  ~PeriodicChecks() { Stop(); }

  // Waits until the checker has asked for its n-th wait.
  bool WaitForWaits(size_t n) { return clock_.WaitForSleeps(n); }
  // Lets the pending wait pass and waits for the check after it to finish.
  void Tick() {
    // The count is taken before the wait is released. Taken afterwards, it might already include
    // the checker's next wait, and Tick would then wait for one more that does not come. With one
    // wait so far, n is 1, and the second wait marks the end of the check between them.
    size_t n = clock_.Sleeps().size();
    clock_.FinishSleeps();
    // In a helper a failed ASSERT leaves only the helper; the test is marked as failed but goes
    // on.
    ASSERT_TRUE(WaitForWaits(n + 1));
  }
  void Stop() {
    // The checker's loop ends only with its context, so joining before cancelling would hang.
    life_.cancel();
    task_.Join();
  }

 private:
  testsupport::FakeClock& clock_;
  core::CancelableContext life_ = core::WithCancel(core::Context::Background());
  core::Task task_;
};

TEST_F(UpdaterTest, PeriodicChecksApplyOnlyTheLatestPendingRelease) {
  testsupport::LogCapture logs;
  auto u = Make("v1.0.0", "main");
  {
    PeriodicChecks checks(*u, clock_);
    // Once the first wait is on record the checker is held there, so the zero requests below do
    // not depend on how fast the task runs.
    ASSERT_TRUE(checks.WaitForWaits(1));
    // Nothing is checked before the first interval has passed.
    EXPECT_EQ(releases_.Total(), 0);
    EXPECT_FALSE(u->HasPending());

    Publish("main", "v1.1.0", Build("v1.1.0", "main"), nullptr,
            {{"Last-Modified", "Mon, 01 Jan 2029"}});
    checks.Tick();
    EXPECT_TRUE(u->HasPending());
    // Published while v1.1.0 is still pending. The second check replaces the pending release, so
    // v1.1.0 is never fetched.
    Publish("main", "v1.2.0", Build("v1.2.0", "main"));
    checks.Tick();
    checks.Stop();
  }
  // Three waits for two checks: one before the first check, one between the two, and the one the
  // checker was in when it was stopped.
  EXPECT_THAT(clock_.Sleeps(),
              ElementsAre(std::chrono::hours(4), std::chrono::hours(4), std::chrono::hours(4)));
  EXPECT_EQ(
      logs.Count("Newer version available: v1.1.0 (released Mon, 01 Jan 2029) (current v1.0.0)"),
      1);
  EXPECT_EQ(logs.Count("Newer version available: v1.2.0 (current v1.0.0)"), 1) << logs.Text();
  // The periodic checker only records; nothing was fetched or changed.
  EXPECT_EQ(releases_.Count(BinaryPath("main")), 0);
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner"), kOldBinary);

  ASSERT_TRUE(u->TryApplyPending(core::Context::Background()));
  EXPECT_EQ(dir_.Read("bin/tollmarsh-runner.next"), Build("v1.2.0", "main"));
  EXPECT_FALSE(u->HasPending());
  // The first call took the pending release out, so this one finds nothing and succeeds without a
  // download; the events and the request count below still show a single apply.
  ASSERT_TRUE(u->TryApplyPending(core::Context::Background()));
  EXPECT_THAT(events_.list, ElementsAre("unlock", "restart " + exe_ + ".next as v1.2.0 main"));
  EXPECT_EQ(releases_.Count(BinaryPath("main")), 1);
}

TEST_F(UpdaterTest, FailedPeriodicCheckIsLoggedAtDebugOnly) {
  releases_.Script(std::string(kReleasesPath) + "/stable/version.txt", {.status = 503});
  testsupport::LogCapture logs;
  auto u = Make("v1.0.0", "stable");
  {
    PeriodicChecks checks(*u, clock_);
    ASSERT_TRUE(checks.WaitForWaits(1));
    // Returns only when the checker has asked for its next wait, which also shows that a failed
    // check does not end the loop.
    checks.Tick();
  }
  EXPECT_EQ(clock_.Sleeps().front(), std::chrono::hours(12));
  EXPECT_EQ(logs.Count("level=debug msg=\"Periodic update check failed\" error=\"failed to fetch "
                       "version from " +
                       u->VersionUrl() + ": HTTP 503\""),
            1)
      << logs.Text();
  EXPECT_EQ(logs.Count("level=warning"), 0);
  EXPECT_FALSE(u->HasPending());
  // A failed check leaves nothing pending, and that is a success for the idle callback.
  ASSERT_TRUE(u->TryApplyPending(core::Context::Background()));
  EXPECT_TRUE(events_.list.empty());
}

// A refused announcement found by the periodic checker is gone with the
// attempt; only the next check can bring it back.
TEST_F(UpdaterTest, RefusedPendingUpdateWaitsForTheNextPeriodicCheck) {
  // Announced as v1.1.0, but the signed executable reports v1.0.0. The periodic check reads only
  // the version file, so it records the release, and the refusal comes when it is applied.
  Publish("stable", "v1.1.0", Build("v1.0.0"));
  auto u = Make("v1.0.0", "stable");
  PeriodicChecks checks(*u, clock_);
  ASSERT_TRUE(checks.WaitForWaits(1));
  checks.Tick();
  ASSERT_TRUE(u->HasPending());
  // The checker's task is still alive here, held in its wait, as in the runner, where the polling
  // loop applies what another thread recorded.
  ASSERT_TRUE(u->TryApplyPending(core::Context::Background()));
  EXPECT_FALSE(u->HasPending());
  ASSERT_TRUE(u->TryApplyPending(core::Context::Background()));
  // The second call did not fetch again. Without taking the release out first, an idle runner
  // would download the refused executable over and over.
  EXPECT_EQ(releases_.Count(BinaryPath("stable")), 1);
  checks.Tick();
  EXPECT_TRUE(u->HasPending());
  EXPECT_TRUE(events_.list.empty());
}

TEST_F(UpdaterTest, PendingUpdateThatFailsToApplyIsGone) {
  Publish("stable", "v1.1.0", "new", other_key_);
  auto u = Make("v1.0.0", "stable");
  {
    PeriodicChecks checks(*u, clock_);
    ASSERT_TRUE(checks.WaitForWaits(1));
    checks.Tick();
  }
  ASSERT_TRUE(u->HasPending());
  // A bad signature is returned as an error, unlike a release that reports another version, but
  // the pending release is gone in both cases.
  EXPECT_FALSE(u->TryApplyPending(core::Context::Background()));
  EXPECT_FALSE(u->HasPending());
  EXPECT_THAT(Names(), ElementsAre(kBinaryName));
}

TEST(UpdaterBuildSettings, FollowTheBuildAndTheForcedChannel) {
  ::unsetenv(std::string(kForceBranchEnv).c_str());
  // BuildSettings reads the environment when it is called, so each Updater keeps the channel set
  // at that moment, and the checks below may run after the variable is removed. The real clock
  // serves here because no check is started.
  auto plain = std::make_unique<Updater>(core::RealClock(), BuildSettings());
  ::setenv(std::string(kForceBranchEnv).c_str(), "", 1);
  auto empty = std::make_unique<Updater>(core::RealClock(), BuildSettings());
  ::setenv(std::string(kForceBranchEnv).c_str(), "edge", 1);
  auto forced = std::make_unique<Updater>(core::RealClock(), BuildSettings());
  ::unsetenv(std::string(kForceBranchEnv).c_str());

  EXPECT_EQ(plain->branch(), std::string(version::kAppBranch));
  // A variable that is set but empty forces nothing, just like one that is not set.
  EXPECT_EQ(empty->branch(), std::string(version::kAppBranch));
  EXPECT_EQ(forced->branch(), "edge");
  EXPECT_EQ(forced->VersionUrl(), std::string(signature::kReleaseServer) +
                                      "/pub/vanto-varn-runner/releases/edge/version.txt");
  EXPECT_EQ(forced->BinaryUrl(), std::string(signature::kReleaseServer) +
                                     "/pub/vanto-varn-runner/releases/edge/linux/amd64/" +
                                     std::string(version::kBinaryName));
}

// The periodic check skips a release whose trial failed as the start-up
// check does, and records nothing.
TEST_F(UpdaterTest, PeriodicCheckSkipsTheReleaseOfAFailedTrial) {
  // The note lies there before the checker starts, as after a restart by a service manager, and no
  // start-up check has run to deal with it.
  dir_.Write("bin/tollmarsh-runner.trial", "v1.1.0 stable\n");
  Publish("stable", "v1.1.0", Build("v1.1.0"));
  testsupport::LogCapture logs;
  auto u = Make();
  {
    PeriodicChecks checks(*u, clock_);
    ASSERT_TRUE(checks.WaitForWaits(1));
    checks.Tick();
  }
  EXPECT_EQ(logs.Count("Not applying the update to v1.1.0: it ended before its first successful "
                       "poll; running v1.0.0 until a newer release is announced"),
            1)
      << logs.Text();
  // A pending release would be applied at the next idle poll, so recording this one would start
  // the failed trial again.
  EXPECT_FALSE(u->HasPending());
}

}  // namespace
}  // namespace runner::update
