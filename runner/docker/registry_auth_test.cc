// The Docker CLI configuration reader and the credential-helper protocol.
// The end-to-end form (credentials arriving at the engine) is in
// engine_pull_test.cc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runner/docker/credential_helper.h"
#include "runner/docker/docker_config.h"
#include "runner/spawn/spawn.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/temp_dir.h"

namespace runner::docker {
namespace {

using namespace std::chrono_literals;

// "user:s3cret" in base64.
constexpr char kUserSecret[] = "dXPvrjmhM5NsYBI=";

// One configuration file and one lookup in it. With want_error set, loading must fail and the
// credential fields are not compared; otherwise both load and lookup must succeed, and a registry
// without an entry expects empty fields.
struct ConfigCase {
  std::string name;
  std::string config_json;  // "-" for no file at all
  std::string registry;
  std::string want_user;
  std::string want_password;
  std::string want_identity_token;
  std::string want_server;
  std::string want_error;  // a load failure's text starts with the path and contains this
};

TEST(DockerCliConfig, ReadsStoredCredentials) {
  const std::string docker_io = std::string(kDefaultRegistryAuthKey);
  const std::vector<ConfigCase> cases = {
      {"no file", "-", "ghcr.io", "", "", "", "", ""},
      {"empty file", "", "ghcr.io", "", "", "", "", ""},
      {"auth field decoded", R"({"auths":{"ghcr.io":{"auth":"dXNlcjpzM2NyZXQ="}}})", "ghcr.io",
       "user", "s3cret", "", "ghcr.io", ""},
      {"docker.io under its index key",
       R"({"auths":{"https://index.docker.io/v1/":{"auth":"dXNlcjpzM2NyZXQ="}}})", docker_io,
       "user", "s3cret", "", docker_io, ""},
      {"entry stored under a URL found by host",
       R"({"auths":{"https://ghcr.io/v1/":{"username":"u","password":"p"}}})", "ghcr.io", "u", "p",
       "", "https://ghcr.io/v1/", ""},
      {"identity token kept", R"({"auths":{"reg:5000":{"identitytoken":"tok"}}})", "reg:5000", "",
       "", "tok", "reg:5000", ""},
      {"other registry gets nothing", R"({"auths":{"ghcr.io":{"auth":"dXNlcjpzM2NyZXQ="}}})",
       "quay.io", "", "", "", "", ""},
      {"auth not base64", R"({"auths":{"ghcr.io":{"auth":"!!s3cret!!"}}})", "ghcr.io", "", "", "",
       "", "auths.ghcr.io.auth is not valid base64"},
      {"auth without a colon", R"({"auths":{"ghcr.io":{"auth":"czNjcmV0"}}})", "ghcr.io", "", "",
       "", "", "auths.ghcr.io.auth is not user:password"},
      {"broken JSON", R"({"auths":{"ghcr.io":{"auth":"s3cret" oops}}})", "ghcr.io", "", "", "", "",
       "invalid JSON near byte"},
      {"wrong types", R"({"auths":{"ghcr.io":{"password":7}}})", "ghcr.io", "", "", "", "",
       "cannot unmarshal number into auths.ghcr.io.password of type string"},
      {"number too large", R"({"auths":{"ghcr.io":{"password":"s3cret","email":1e999}}})",
       "ghcr.io", "", "", "", "", "invalid JSON: number out of range"},
      {"not an object", R"(["s3cret"])", "ghcr.io", "", "", "", "",
       "cannot unmarshal array into config of type object"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    // A missing file and an empty one are separate rows, and both load as a configuration without
    // credentials.
    if (c.config_json != "-") dir.Write("config.json", c.config_json);
    auto config = DockerCliConfig::Load(dir.str());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(config);
      const std::string& msg = config.error().Message();
      EXPECT_EQ(msg.find(dir.str() + "/config.json: "), 0u) << msg;
      EXPECT_NE(msg.find(c.want_error), std::string::npos) << msg;
      // Several broken files contain this text where parsing stops. The message may name the place
      // but not quote the content, because the auth provider writes it to the debug log.
      EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
      continue;
    }
    ASSERT_TRUE(config) << config.error().Message();
    auto auth = config->GetAuthConfig(core::Context::Background(), c.registry);
    ASSERT_TRUE(auth) << auth.error().Message();
    EXPECT_EQ(auth->username, c.want_user);
    EXPECT_EQ(auth->password, c.want_password);
    EXPECT_EQ(auth->identity_token, c.want_identity_token);
    EXPECT_EQ(auth->server_address, c.want_server);
  }
}

// Fields that are not set, here the email and the identity token, are left out of the JSON instead
// of being written empty, and the base64 keeps its "=" padding.
TEST(DockerCliConfig, EncodesAsBase64UrlJson) {
  AuthConfig a{.username = "u", .password = "p>?", .server_address = "ghcr.io"};
  // {"username":"u","password":"p>?","serveraddress":"ghcr.io"}: the "?"
  // and ">" land on the URL-safe characters.
  EXPECT_EQ(EncodeAuthConfig(a),
            "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6InA-PyIsInNlcnZlcmFkZHJlc3MiOiJnaGNyLmlvIn0=");
  // An address alone is no credential, so the provider treats such a result as an anonymous pull.
  EXPECT_TRUE(AuthConfig{.server_address = "ghcr.io"}.Empty());
}

// DOCKER_CONFIG is the directory itself and is used unchanged, while ".docker" is appended to
// HOME.
TEST(DockerCliConfig, DefaultDirectoryFollowsDockerConfig) {
  setenv("DOCKER_CONFIG", "/etc/custom-docker", 1);
  EXPECT_EQ(DefaultDockerConfigDir(), "/etc/custom-docker");
  // DOCKER_CONFIG takes precedence over HOME, so it has to go before the fallback can be seen.
  unsetenv("DOCKER_CONFIG");
  setenv("HOME", "/home/ci", 1);
  EXPECT_EQ(DefaultDockerConfigDir(), "/home/ci/.docker");
}

// Credential helpers are small scripts on PATH.
class CredentialHelperTest : public ::testing::Test {
 protected:
  // The scripts' directory goes in front of the existing PATH: the helpers are found by name, and
  // the commands they use, such as cat and sleep, still resolve.
  void SetUp() override {
    std::string path =
        bin_.str() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
  }
  // The file name carries the "docker-credential-" prefix, so tests pass the same short name here
  // and to GetHelperCredentials.
  void Helper(const std::string& name, const std::string& body) {
    auto p = bin_.Write("docker-credential-" + name, "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
  }
  // Holds the scripts; work_ holds what they record and the config.json that names them.
  testsupport::TempDir bin_;
  testsupport::TempDir work_;
};

TEST_F(CredentialHelperTest, Protocol) {
  // The helper records how it was called: argument and standard input.
  Helper("rec",
         "echo \"$@\" > " + work_.str() + "/args\ncat > " + work_.str() +
             "/stdin\necho '{\"ServerURL\":\"x\",\"Username\":\"bob\",\"Secret\":\"pw\"}'\n");
  Helper("token", "echo '{\"Username\":\"<token>\",\"Secret\":\"idtok\"}'\n");
  // Exit status 1 with this text is the protocol's way to say that nothing is stored, unlike the
  // exit status 3 of the next helper.
  Helper("none", "echo 'credentials not found in native keychain'; exit 1\n");
  Helper("broken", "echo 'leaked-s3cret'; exit 3\n");
  Helper("garbage", "echo 'not json s3cret'\n");

  auto rec = GetHelperCredentials(core::Context::Background(), "rec", "ghcr.io");
  ASSERT_TRUE(rec) << rec.error().Message();
  // Two levels of result: the outer one says whether the helper worked, the inner one whether it
  // had credentials.
  ASSERT_TRUE(*rec);
  EXPECT_EQ((*rec)->username, "bob");
  EXPECT_EQ((*rec)->secret, "pw");
  EXPECT_EQ(work_.Read("args"), "get\n");
  // The registry arrives without a line end, since cat copies its input exactly; the newline in
  // args comes from echo.
  EXPECT_EQ(work_.Read("stdin"), "ghcr.io");

  // Through the configuration: a per-registry helper wins over the store,
  // and "<token>" makes the secret an identity token.
  work_.Write("config.json", R"({"credsStore":"token","credHelpers":{"ghcr.io":"rec"},
                                 "auths":{"ghcr.io":{"email":"bob@example.com","password":"old"}}})");
  auto config = DockerCliConfig::Load(work_.str());
  ASSERT_TRUE(config) << config.error().Message();
  auto by_helper = config->GetAuthConfig(core::Context::Background(), "ghcr.io");
  ASSERT_TRUE(by_helper);
  EXPECT_EQ(by_helper->username, "bob");
  EXPECT_EQ(by_helper->password, "pw");
  // The stored entry is merged with the helper's answer: its email stays, while its password "old"
  // gives way to "pw".
  EXPECT_EQ(by_helper->email, "bob@example.com");
  // No helper is named for quay.io, so the store answers. The "<token>" marker does not come
  // through as a user name, and the address is the registry asked for.
  auto by_store = config->GetAuthConfig(core::Context::Background(), "quay.io");
  ASSERT_TRUE(by_store);
  EXPECT_EQ(by_store->username, "");
  EXPECT_EQ(by_store->identity_token, "idtok");
  EXPECT_EQ(by_store->server_address, "quay.io");

  auto none = GetHelperCredentials(core::Context::Background(), "none", "ghcr.io");
  ASSERT_TRUE(none) << none.error().Message();
  // Nothing stored is a success with an empty inner result, not an error.
  EXPECT_FALSE(*none);

  // Three ways to fail: a bad exit status, output that is not JSON, and a program that does not
  // exist. The first two print s3cret, which must stay out of the message.
  for (const char* name : {"broken", "garbage", "missing"}) {
    SCOPED_TRACE(name);
    auto r = GetHelperCredentials(core::Context::Background(), name, "ghcr.io");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().find(std::string("docker-credential-") + name + " get: "), 0u)
        << r.error().Message();
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
  }
}

// A name with a slash, or an empty one, is refused by the check of the name itself, as the error
// text shows.
TEST_F(CredentialHelperTest, NameCannotBeAPath) {
  auto marker = work_.path() / "ran";
  auto evil = bin_.Write("sub/docker-credential-x", "#!/bin/sh\ntouch " + marker.string() + "\n");
  chmod(evil.c_str(), 0755);
  chmod((bin_.path() / "sub").c_str(), 0755);
  for (const std::string name : {"../sub/docker-credential-x", "/bin/true", ""}) {
    auto r = GetHelperCredentials(core::Context::Background(), name, "ghcr.io");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().find("invalid credential helper name"), 0u);
  }
  // The script would create this file, so its absence shows that it did not run.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The runner ignores SIGPIPE and blocks signals for its watcher; a helper
// (often a shell script piping into others) must not start that way.
TEST_F(CredentialHelperTest, HelperStartsWithoutTheRunnersSignalSettings) {
  // grep reads its own status; ignored and blocked signals pass through fork and exec, so it shows
  // what the helper was started with.
  Helper("signals", "grep -E '^Sig(Ign|Blk)' /proc/self/status > " + work_.str() +
                        "/signals\necho '{\"Username\":\"u\",\"Secret\":\"s\"}'\n");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // The mask belongs to the calling thread, so GetHelperCredentials is called from this same
  // thread.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto got = GetHelperCredentials(core::Context::Background(), "signals", "ghcr.io");
  // Both settings are restored before the first check of the result, because a failed ASSERT
  // returns at once and would leave them in force for later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  // The kernel lists SigBlk before SigIgn; a mask of zeros means that no signal is in it.
  EXPECT_EQ(work_.Read("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A helper that hangs ends with the context: one that holds its output, one
// that closed it first (only the process is left to wait for), one whose
// child holds it on after the helper was killed.
TEST_F(CredentialHelperTest, HangingHelperEndsWithTheContext) {
  // Created just before the script hangs, so the test cancels a helper that is already running.
  const std::string started = "touch " + work_.str() + "/started\n";
  // exec puts sleep in the shell's place, so killing the helper ends the sleep too and leaves no
  // child behind.
  Helper("hang", started + "exec sleep 120\n");
  Helper("quiet", "exec >&-\n" + started + "exec sleep 120\n");
  // The background sleep inherits the helper's output and survives its kill. Its process id is
  // recorded so that the test can end it afterwards.
  Helper("wedge",
         "sleep 120 &\necho $! > " + work_.str() + "/wedged\n" + started + "exec sleep 120\n");
  for (const std::string name : {"hang", "quiet", "wedge"}) {
    SCOPED_TRACE(name);
    // A marker left by the previous helper would trigger the cancel before this one had started.
    std::filesystem::remove(work_.path() / "started");
    testsupport::FakeClock clock;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background(clock));
    // EXPECT does not return on failure, so cancel() still runs when the marker never appears and
    // the call is not left waiting.
    std::thread canceller([&] {
      EXPECT_TRUE(testsupport::Eventually(
          [&] { return std::filesystem::exists(work_.path() / "started"); }));
      cancel();
    });
    // Runs on another thread so that this one can move the fake clock and limit the wait.
    auto call = std::async(std::launch::async,
                           [&, ctx = ctx] { return GetHelperCredentials(ctx, name, "ghcr.io"); });
    if (name == "wedge") {
      // The drain after the kill passes on the context's clock.
      ASSERT_TRUE(clock.WaitForScheduled(1));
      // The clock moves only once the drain's timer is scheduled; an earlier advance would not
      // count towards it.
      clock.Advance(spawn::kDrainAfterKill);
    }
    const bool ended = call.wait_for(testsupport::kEventuallyTimeout) == std::future_status::ready;
    // Joined before the ASSERT that follows, since destroying a thread that is still joinable
    // terminates the process.
    canceller.join();
    ASSERT_TRUE(ended) << "the helper outlived the context";
    auto r = call.get();
    ASSERT_FALSE(r);
    // The error must still be recognised as a cancellation after the helper's name has been put in
    // front of its text.
    EXPECT_TRUE(r.error().Is(core::Canceled())) << r.error().Message();
    EXPECT_EQ(r.error().Message(), "docker-credential-" + name + " get: context canceled");
  }
  ::kill(std::stoi(work_.Read("wedged")), SIGKILL);
}

}  // namespace
}  // namespace runner::docker
