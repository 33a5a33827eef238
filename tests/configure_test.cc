// `configure` as an operator runs it: the built executable registering with
// the job-service double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "runner/httpclient/curl_transport.h"
#include "tests/e2e.h"
#include "testsupport/file_mode.h"
#include "testsupport/http_server.h"
#include "testsupport/registration_token.h"
#include "testsupport/small_filesystem.h"

namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testsupport::Call;

TEST(Configure, RegistersWithTheTokenFromStandardInput) {
  testsupport::TempDir dir;
  // The token names the service; make it after the service has its address.
  testsupport::JobService service;
  const std::string token = testsupport::RegistrationToken(service.Url(), "org-1");
  testsupport::ProcessResult r = e2e::Run({"configure", "--token-stdin", "--execution-mode",
                                           "native", "--labels", "a,b", "--name", "e2e-box"},
                                          dir.str(), "  " + token + " \r\nnot read\n");
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");

  auto calls = service.Calls(Call::kRegister);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].refused, "");
  EXPECT_EQ(calls[0].bearer, token);
  EXPECT_EQ(calls[0].http.path, "/v1/organizations/org-1/varn/runners");
  const std::string public_key = dir.Read("varn-runner.pub");
  EXPECT_EQ(calls[0].body, (json{{"name", "e2e-box"},
                                 {"public_key", public_key},
                                 {"labels", {"a", "b", "os:linux", "arch:amd64", "self-hosted"}},
                                 {"execution_modes", {"native"}}}));
  EXPECT_EQ(service.PublicKey("runner-1"), public_key);

  const std::string golden = e2e::ReadFile(e2e::kTestData + "/config_native.yaml");
  EXPECT_EQ(
      dir.Read("config.yaml"),
      e2e::ReplaceAll(e2e::ReplaceAll(golden, "{{server}}", service.Url()), "{{dir}}", dir.str()));
  EXPECT_EQ(testsupport::FileMode(dir.path() / "config.yaml"), 0600);
  EXPECT_EQ(testsupport::FileMode(dir.path() / "varn-runner.key"), 0600);
  EXPECT_EQ(testsupport::FileMode(dir.path() / "varn-runner.pub"), 0644);
  EXPECT_THAT(dir.Read("varn-runner.key"), HasSubstr("-----BEGIN RSA PRIVATE KEY-----"));

  EXPECT_THAT(r.out, HasSubstr("msg=\"Configuring Tollmarsh Vanto Varn Runner...\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"  Runner e2e-box registered successfully!\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"  Labels: a, b, os:linux, arch:amd64, self-hosted\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"  Config saved to: " + dir.str() + "/config.yaml\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"Run '" + e2e::kName +
                               " run' to start the Tollmarsh Vanto Varn Runner.\""));
  // The registration token is a secret: not on the screen, not in the log.
  EXPECT_THAT(r.out, Not(HasSubstr(token)));
  EXPECT_THAT(e2e::ReadFile(e2e::LogFile(dir)), Not(HasSubstr(token)));
  EXPECT_THAT(e2e::ReadFile(e2e::LogFile(dir)), HasSubstr("Configuration complete!"));
}

TEST(Configure, DebugLevelShowsTheDetailsButNeverTheToken) {
  testsupport::TempDir dir;
  testsupport::JobService service;
  const std::string token = testsupport::RegistrationToken(service.Url(), "org-9");
  testsupport::ProcessResult r =
      e2e::Run({"configure", "--token", token, "--execution-mode", "native", "--no-default-labels",
                "--log-level", "debug", "--labels", " x , y", "--name", "n"},
               dir.str());
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("msg=\"  Labels: [x y self-hosted]\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"  Default labels: disabled\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"  Runner ID: runner-1\""));
  EXPECT_THAT(r.out, HasSubstr("msg=\"  Organization ID: org-9\""));
  EXPECT_THAT(r.out, HasSubstr("Registration request body"));
  EXPECT_THAT(r.out, Not(HasSubstr(token)));
  // A level other than the default is kept for later runs.
  EXPECT_THAT(dir.Read("config.yaml"), HasSubstr("    level: debug\n"));
  EXPECT_THAT(dir.Read("config.yaml"), HasSubstr("organization_id: org-9\n"));
}

// Failures: what the operator sees, and that no config.yaml is left.
struct FailCase {
  std::string label;
  std::vector<std::string> args;  // {{token}} is the valid token
  std::string stdin_text;
  bool usage;
  std::string error;  // how the "Error:" line starts, {{dir}} the working directory
  bool keys_written = false;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class ConfigureFails : public testing::TestWithParam<FailCase> {};

TEST_P(ConfigureFails, WithTheMessageAndNoConfiguration) {
  const FailCase& c = GetParam();
  testsupport::TempDir dir;
  testsupport::JobService service({.registration_token = "expected-elsewhere"});
  const std::string token = testsupport::RegistrationToken(service.Url(), "org-1");
  std::vector<std::string> args;
  for (const std::string& a : c.args) {
    args.push_back(e2e::ReplaceAll(e2e::ReplaceAll(a, "{{token}}", token), "{{dir}}", dir.str()));
  }
  testsupport::ProcessResult r =
      e2e::Run(args, dir.str(), e2e::ReplaceAll(c.stdin_text, "{{token}}", token));
  EXPECT_EQ(r.exit_status, 1);
  const std::string error = "Error: " + e2e::ReplaceAll(c.error, "{{dir}}", dir.str());
  if (c.usage) {
    EXPECT_THAT(r.err, testing::StartsWith("Usage:\n  " + e2e::kName + " configure [flags]"));
    EXPECT_THAT(r.err, HasSubstr("\n\n" + error));
  } else {
    EXPECT_THAT(r.err, testing::StartsWith(error));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.yaml"));
  EXPECT_EQ(std::filesystem::exists(dir.path() / "varn-runner.key"), c.keys_written);
  EXPECT_THAT(r.out + r.err, Not(HasSubstr(token)));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigureFails,
    testing::Values(
        FailCase{"no_token", {"configure"}, "", true, "--token or --token-stdin flag is required"},
        FailCase{"both_token_forms",
                 {"configure", "--token", "{{token}}", "--token-stdin"},
                 "{{token}}\n",
                 true,
                 "--token and --token-stdin cannot be used together"},
        FailCase{"empty_stdin",
                 {"configure", "--token-stdin"},
                 " \nlater\n",
                 true,
                 "no token provided on stdin"},
        FailCase{"issuer_not_a_url",
                 {"configure", "--token-stdin"},
                 "not-a-jwt\n",
                 true,
                 "token must contain a valid server URL as issuer: failed to parse JWT: token is "
                 "malformed: token contains an invalid number of segments"},
        FailCase{"unknown_mode",
                 {"configure", "--token", "{{token}}", "--execution-mode", "Docker"},
                 "",
                 false,
                 "invalid execution mode: unknown execution mode \"Docker\" (valid: native, "
                 "docker)"},
        FailCase{
            "dead_socket",
            {"configure", "--token", "{{token}}", "--container-socket-path", "{{dir}}/none.sock"},
            "",
            false,
            "invalid execution mode: execution mode \"docker\" requested but container "
            "runtime validation failed: container socket \"{{dir}}/none.sock\" is not "
            "functional: failed to ping container runtime at {{dir}}/none.sock: "},
        FailCase{"refused_registration",
                 {"configure", "--token", "{{token}}", "--execution-mode", "native"},
                 "",
                 false,
                 "failed to register runner: registration failed (status 401): invalid "
                 "registration token",
                 true}),
    [](const testing::TestParamInfo<FailCase>& info) { return info.param.label; });

TEST(Configure, StandardInputThatCannotBeReadSaysWhy) {
  testsupport::TempDir dir;
  // A directory as standard input: every read of it fails.
  testsupport::ProcessResult r = testsupport::RunProcess(
      {"/bin/sh", "-c", "exec \"$0\" configure --token-stdin < \"$1\"", e2e::kExe, dir.str()},
      {.cwd = dir.str(), .env = e2e::RunnerEnv(), .stdin_text = ""});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Usage:\n"));
  EXPECT_THAT(r.err, testing::EndsWith("\nError: failed to read token from stdin: read /dev/stdin: "
                                       "is a directory\n"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.yaml"));
}

TEST(Configure, RefusesToOverwriteAnExistingConfiguration) {
  testsupport::TempDir dir;
  dir.Write("config.yaml", "server: https://ci.example\nrunner_id: r-1\n");
  testsupport::ProcessResult r = e2e::Run({"configure", "--token", "whatever"}, dir.str());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Usage:\n"));
  EXPECT_THAT(r.err, testing::EndsWith("\nError: configuration already exists at " + dir.str() +
                                       "/config.yaml\n"));
  EXPECT_EQ(dir.Read("config.yaml"), "server: https://ci.example\nrunner_id: r-1\n");

  dir.Write("config.yaml", "server: [unclosed\n");
  r = e2e::Run({"configure", "--token", "whatever"}, dir.str());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("\nError: failed to load existing configuration: failed to parse "
                               "config file: "));
}

// A forward proxy in front of the job-service double (which the runner
// reaches under a name that never resolves) that does `during` to the
// machine once the service has answered the registration, while the
// runner still waits for the answer.
class RegistrationInterlude {
 public:
  explicit RegistrationInterlude(std::function<void()> during) {
    auto transport =
        std::make_shared<runner::httpclient::CurlTransport>(runner::httpclient::NetworkSettings{});
    proxy_.Handle(
        "*", "/{target...}", [this, transport, during](const testsupport::HttpRequest& req) {
          const std::string prefix = service_.Url();
          runner::httpclient::Request out;
          out.method = req.method;
          out.url = "http://127.0.0.1:" + std::to_string(service_.Server().Port()) +
                    req.target.substr(prefix.size());
          for (const auto& [name, value] : req.headers) {
            // Only what the service reads goes on.
            for (const char* kept : {"Authorization", "Content-Type", "User-Agent"}) {
              if (strcasecmp(name.c_str(), kept) == 0) out.headers.emplace_back(name, value);
            }
          }
          out.body = req.body;
          out.timeout = std::chrono::seconds(60);
          auto reply = transport->RoundTrip(core::Context::Background(), out);
          if (!reply) return testsupport::HttpReply{.status = 502, .close = true};
          if (req.method == "POST" && req.target.ends_with("/varn/runners") &&
              !done_.exchange(true)) {
            during();
          }
          return testsupport::HttpReply{.status = reply->status, .body = std::move(reply->body)};
        });
  }

  testsupport::JobService& service() { return service_; }

  // `configure` in `dir` through the proxy, the token on standard input.
  testsupport::ProcessResult Configure(const std::string& dir) {
    const std::string token = testsupport::RegistrationToken(service_.Url(), "org-1");
    std::map<std::string, std::string> env = e2e::RunnerEnv();
    env["http_proxy"] = proxy_.Url();
    return testsupport::RunProcess(
        {e2e::kExe, "configure", "--token-stdin", "--execution-mode", "native", "--name", "box"},
        {.cwd = dir, .env = env, .stdin_text = token + "\n"});
  }

 private:
  testsupport::JobService service_{{.host_name = "jobs.example.test"}};
  testsupport::HttpServer proxy_;
  std::atomic<bool> done_{false};
};

// The working directory's file system fills while the service registers the
// runner: the room for config.yaml was taken before, so the configuration
// is saved and the one registration is the runner's.
TEST(Configure, FileSystemThatFillsDuringTheRegistrationStillGetsTheConfiguration) {
  auto small = testsupport::SmallFilesystem::Mount(size_t{512} * 1024);
  if (!small) GTEST_SKIP() << small.error().Message();
  const std::string dir = (*small)->path();
  RegistrationInterlude registration([&] { (*small)->Fill(); });
  testsupport::ProcessResult r = registration.Configure(dir);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(e2e::ReadFile(dir + "/config.yaml"), HasSubstr("runner_id: runner-1\n"));
  EXPECT_TRUE(registration.service().HasRunner("runner-1"));
  EXPECT_EQ(registration.service().Calls(Call::kRegister).size(), 1u);
}

// config.yaml cannot be saved after the registration (its place taken by a
// directory meanwhile): the registration is deleted again with the new key,
// the error names it, and once the place is free a second configure
// succeeds with a registration of its own, the only live one.
TEST(Configure, ConfigurationThatCannotBeSavedDeletesItsRegistration) {
  testsupport::TempDir dir;
  const std::filesystem::path config = dir.path() / "config.yaml";
  RegistrationInterlude registration([&] { std::filesystem::create_directories(config / "x"); });
  testsupport::ProcessResult r = registration.Configure(dir.str());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Error: failed to save configuration: "));
  EXPECT_THAT(r.err, HasSubstr(" (runner runner-1 was registered and has been deleted again)\n"));
  testsupport::JobService& service = registration.service();
  EXPECT_FALSE(service.HasRunner("runner-1"));
  ASSERT_EQ(service.Calls(Call::kRemoveRunner).size(), 1u);
  EXPECT_EQ(service.Calls(Call::kRemoveRunner)[0].refused, "");

  std::filesystem::remove_all(config);
  r = registration.Configure(dir.str());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_THAT(dir.Read("config.yaml"), HasSubstr("runner_id: runner-2\n"));
  EXPECT_TRUE(service.HasRunner("runner-2"));
  EXPECT_FALSE(service.HasRunner("runner-1"));
}

// The service refuses to delete the registration: the error says which
// runner is left there, for the operator to delete.
TEST(Configure, RegistrationThatCannotBeDeletedIsNamedInTheError) {
  testsupport::TempDir dir;
  const std::filesystem::path config = dir.path() / "config.yaml";
  RegistrationInterlude* self = nullptr;
  RegistrationInterlude registration([&] {
    std::filesystem::create_directories(config / "x");
    self->service().QueueReply(Call::kRemoveRunner, {.status = 500, .body = "down"});
  });
  self = &registration;
  testsupport::ProcessResult r = registration.Configure(dir.str());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, testing::StartsWith("Error: failed to save configuration: "));
  EXPECT_THAT(r.err, HasSubstr(" (runner runner-1 was registered and could not be deleted: "));
  EXPECT_THAT(r.err, testing::EndsWith("; delete it on the server)\n"));
  EXPECT_TRUE(registration.service().HasRunner("runner-1"));
}

}  // namespace
