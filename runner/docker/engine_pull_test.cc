// Image pulls end to end: ImagePuller and the registry credentials through
// the engine client against the fake engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "core/clock.h"
#include "core/sync.h"
#include "runner/docker/docker_config.h"
#include "runner/docker/engine_client.h"
#include "runner/docker/pull.h"
#include "runner/docker/registry_auth.h"
#include "runner/httpclient/curl_transport.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_docker_engine.h"
#include "testsupport/log_capture.h"
#include "testsupport/temp_dir.h"

namespace runner::docker {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeDockerEngine;
using testsupport::PullScript;

class NoAuth : public RegistryAuthProvider {
 public:
  std::string GetRegistryAuth(const core::Context&, const std::string&) override { return ""; }
};

class PullTest : public ::testing::Test {
 protected:
  std::shared_ptr<EngineClient> Client() {
    auto c = EngineClient::Create(engine_.Host(), httpclient::DefaultTransport());
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  ImagePuller Puller(std::string policy = "", std::chrono::nanoseconds timeout = 600s,
                     std::shared_ptr<RegistryAuthProvider> auth = std::make_shared<NoAuth>()) {
    return ImagePuller(Client(), std::move(policy), std::move(auth), timeout);
  }
  size_t Pulls() { return engine_.Requests("POST", "/images/create").size(); }
  size_t Inspections() { return engine_.Requests("GET", "/images/{name...}").size(); }

  FakeDockerEngine engine_;
};

TEST_F(PullTest, PolicyDecidesWhetherToPull) {
  const std::string digest = "sha256:" + std::string(64, 'd');
  struct Case {
    std::string name;
    std::string configured;
    std::string image;
    bool present;
    size_t want_inspections;
    size_t want_pulls;
    std::string want_error;
    std::string want_from_image = "";
    std::string want_tag = "";
  };
  const std::vector<Case> cases = {
      {"untagged always pulls", "", "ubuntu", true, 0, 1, "", "ubuntu", "latest"},
      {"latest always pulls", "", "ubuntu:latest", true, 0, 1, "", "ubuntu", "latest"},
      {"tag present: inspected only", "", "ubuntu:22.04", true, 1, 0, ""},
      {"tag missing: pulled", "", "ubuntu:22.04", false, 1, 1, "", "ubuntu", "22.04"},
      {"digest missing: pulled by digest", "", "ubuntu@" + digest, false, 1, 1, "", "ubuntu",
       digest},
      {"tag and digest: the digest is pulled", "", "ubuntu:22.04@" + digest, false, 1, 1, "",
       "ubuntu", digest},
      {"registry with a port", "", "localhost:5000/team/app:1.0", false, 1, 1, "",
       "localhost:5000/team/app", "1.0"},
      {"configured Always pulls a tag", "Always", "ubuntu:22.04", true, 0, 1, "", "ubuntu",
       "22.04"},
      {"Never with the image present", "Never", "ubuntu", true, 1, 0, ""},
      {"Never with the image missing", "Never", "ubuntu:22.04", false, 1, 0,
       "image ubuntu:22.04 not found locally and pull policy is Never"},
      {"unparsable reference fails its pull", "", "ubuntu::1", false, 0, 0,
       "image pull failed: ubuntu::1: invalid reference format"},
      {"unknown policy", "Sometimes", "ubuntu", false, 0, 0,
       "invalid image pull policy: \"Sometimes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerEngine engine;
    if (c.present) engine.AddImage(c.image);
    auto client = EngineClient::Create(engine.Host(), httpclient::DefaultTransport());
    ImagePuller puller(*client, c.configured, std::make_shared<NoAuth>(), 600s);
    testsupport::LogCapture logs;
    auto s = puller.PullImages(core::Context::Background(), {c.image});
    if (c.want_error.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.want_error);
    }
    EXPECT_EQ(engine.Requests("GET", "/images/{name...}").size(), c.want_inspections);
    auto pulls = engine.Requests("POST", "/images/create");
    ASSERT_EQ(pulls.size(), c.want_pulls);
    if (!pulls.empty()) {
      EXPECT_EQ(pulls[0].query.at("fromImage"), c.want_from_image);
      EXPECT_EQ(pulls[0].query.at("tag"), c.want_tag);
      EXPECT_TRUE(engine.HasImage(c.image));
      EXPECT_EQ(logs.Count("msg=\"Pulled image " + c.image + "\""), 1);
    }
  }
}

TEST_F(PullTest, FiveImagesOneFailingAtMostThreeAtOnce) {
  engine_.HoldPulls();
  const std::vector<std::string> images = {"a:1", "b:1", "c:1", "d:1", "e:1"};
  // The two pulls that keep running after the failure end by their time-out,
  // long after the failure was recorded: the tasks that wait for a slot can
  // only get the failed pull's slot, find the error and skip.
  ImagePuller puller = Puller("", 3s);
  core::Status result = core::Ok();
  std::thread run([&] { result = puller.PullImages(core::Context::Background(), images); });

  ASSERT_TRUE(engine_.WaitForPullsWaiting(3));
  std::string failing = engine_.PullsWaiting()[0];
  engine_.SetPull(failing, {.stream_error = "manifest unknown"});
  engine_.ReleasePull(failing);
  run.join();

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrImagePullFailed()));
  std::string ref = failing.substr(std::string("docker.io/library/").size());
  EXPECT_EQ(result.error().Message(), "image pull failed: " + ref + ": manifest unknown");
  EXPECT_EQ(engine_.MaxConcurrentPulls(), 3);
  EXPECT_EQ(engine_.PullsStarted().size(), 3u);
  EXPECT_EQ(Pulls(), 3u);
}

// At the system's thread limit the image whose pull cannot start fails the
// pulls, and the task started before it is joined.
TEST_F(PullTest, APullThatCannotStartFailsThePulls) {
  ASSERT_TRUE(core::StartRealClock());  // before the threads run out
  ImagePuller puller = Puller();
  core::FailThreadStartsForTest one_thread("Resource temporarily unavailable", 1);
  core::Status result = puller.PullImages(core::Context::Background(), {"a:1", "b:1", "c:1"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "failed to pull image b:1: failed to start thread: Resource temporarily unavailable");
  // a:1's task pulls only if it took its slot before the error.
  EXPECT_LE(Pulls(), 1u);
}

// However many tasks wait for a slot, the first error ends them all:
// the running pulls' slots alone would wake only as many.
TEST_F(PullTest, AFailureEndsEveryWaitingPull) {
  engine_.HoldPulls();
  ImagePuller puller = Puller();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  core::Status result = core::Ok();
  std::atomic<bool> returned{false};
  std::thread run([&, ctx = ctx] {
    result = puller.PullImages(ctx, {"a:1", "b:1", "c:1", "d:1", "e:1", "f:1", "g:1"});
    returned = true;
  });
  ASSERT_TRUE(engine_.WaitForPullsWaiting(3));
  // Each running pull fails, so a waiting task that took a freed slot could
  // only skip: none of them pulls, in any order.
  for (const std::string& image : engine_.PullsWaiting()) {
    engine_.SetPull(image, {.stream_error = "manifest unknown"});
    engine_.ReleasePull(image);
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return returned.load(); }));
  cancel();  // frees a pull left waiting, so the test ends either way
  run.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrImagePullFailed())) << result.error().Message();
  EXPECT_EQ(engine_.PullsStarted().size(), 3u);
}

TEST_F(PullTest, DistinctImagesArePulledOnce) {
  ImagePuller puller = Puller();
  ASSERT_TRUE(puller.PullImages(core::Context::Background(), {"a", "b", "a", "b", "a"}));
  EXPECT_EQ(Pulls(), 2u);
}

TEST_F(PullTest, CancelEndsWaitingAndRunningPulls) {
  engine_.HoldPulls();
  ImagePuller puller = Puller();
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return puller.PullImages(ctx, {"a:1", "b:1", "c:1", "d:1", "e:1"});
  });
  ASSERT_TRUE(engine_.WaitForPullsWaiting(3));
  cancel();
  // The held pulls are released only when the cancel did not end them.
  const bool ended = run.wait_for(testsupport::kEventuallyTimeout) == std::future_status::ready;
  if (!ended) engine_.ReleaseAllPulls();
  core::Status result = run.get();
  ASSERT_TRUE(ended) << "the pulls outlived the context";
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::Canceled())) << result.error().Message();
  EXPECT_EQ(engine_.PullsStarted().size(), 3u);
}

// A clock whose timers never fire: a context's deadline passes and the
// context ends only when asked, as when the clock's thread has not yet run.
class StalledTimersClock final : public core::Clock {
 public:
  core::SteadyTime Now() override {
    return core::SteadyTime(std::chrono::nanoseconds(now_.load()));
  }
  core::WallTime WallNow() override { return {}; }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, core::SteadyTime,
                 const std::function<bool()>& done) override {
    cv.wait(lock, done);
    return true;
  }
  core::Timer Schedule(core::SteadyTime, std::function<void()>) override { return {}; }
  void Pass(std::chrono::nanoseconds d) { now_ += d.count(); }

 private:
  std::atomic<int64_t> now_{0};  // ns
};

// A task that waits for a slot while the deadline passes takes the slot
// freed next and ends with the context, instead of locking itself out when
// it finds the context ended.
TEST_F(PullTest, AWaitingPullEndsWithAContextWhoseDeadlinePassedUnseen) {
  engine_.HoldPulls();
  StalledTimersClock clock;
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(clock), 1s);
  ImagePuller puller = Puller();
  auto run = std::async(std::launch::async, [&, ctx = ctx] {
    return puller.PullImages(ctx, {"a:1", "b:1", "c:1", "d:1"});
  });
  ASSERT_TRUE(engine_.WaitForPullsWaiting(3));
  clock.Pass(2s);
  // Its slot goes to the waiting task, which finds the deadline passed.
  engine_.ReleasePull(engine_.PullsWaiting()[0]);
  const bool ended = run.wait_for(testsupport::kEventuallyTimeout) == std::future_status::ready;
  if (!ended) engine_.ReleaseAllPulls();
  ASSERT_TRUE(ended) << "the pulls outlived their deadline";
  core::Status result = run.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(core::DeadlineExceeded())) << result.error().Message();
}

TEST_F(PullTest, PullFailures) {
  struct Case {
    std::string name;
    PullScript script;
    std::chrono::nanoseconds timeout;
    std::string want;
  };
  const Case cases[] = {
      // The decision: a failure inside the progress stream fails the pull, so
      // a stale local image is not run silently.
      {"error inside the progress",
       {.stream_error = "toomanyrequests: rate limit"},
       600s,
       "image pull failed: app:1: toomanyrequests: rate limit"},
      {"error answer",
       {.status = 404, .message = "pull access denied for app"},
       600s,
       "image pull failed: app:1: Error response from daemon: pull access denied for app"},
      {"pull time-out", {.hold = true}, 300ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerEngine engine;
    engine.SetPull("app:1", c.script);
    auto client = EngineClient::Create(engine.Host(), httpclient::DefaultTransport());
    ImagePuller puller(*client, "Always", std::make_shared<NoAuth>(), c.timeout);
    auto s = puller.DoPullImage(core::Context::Background(), "app:1");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrImagePullFailed()));
    EXPECT_FALSE(engine.HasImage("app:1"));
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().Message(), c.want);
    } else {
      // "image pull failed: app:1: <the time-out error>"
      EXPECT_TRUE(s.error().Is(core::DeadlineExceeded())) << s.error().Message();
      EXPECT_EQ(s.error().Message().rfind("image pull failed: app:1: ", 0), 0u);
      EXPECT_TRUE(s.error().Message().ends_with("context deadline exceeded"))
          << s.error().Message();
    }
  }
}

// Credentials as the engine receives them, for each form of the Docker CLI
// configuration, and the anonymous pull when they cannot be had. Helpers
// are scripts on PATH.
TEST_F(PullTest, RegistryCredentialsReachTheEngine) {
  testsupport::TempDir bin;
  auto helper = [&](const std::string& name, const std::string& user, const std::string& secret) {
    auto p =
        bin.Write("docker-credential-" + name,
                  "#!/bin/sh\nread server\necho '{\"ServerURL\":\"'$server'\",\"Username\":\"" +
                      user + "\",\"Secret\":\"" + secret + "\"}'\n");
    chmod(p.c_str(), 0755);
  };
  helper("ghcr", "helper-user", "helper-secret");
  helper("store", "store-user", "store-secret");
  std::string path = bin.str() + ":" + std::getenv("PATH");
  setenv("PATH", path.c_str(), 1);

  struct Case {
    std::string name;
    std::string config_json;
    std::string image;
    nlohmann::json want_auth;  // null: no header
    std::string warning = "";  // the one warning expected, if any
  };
  const Case cases[] = {
      {"auths",
       R"({"auths":{"https://index.docker.io/v1/":{"auth":"dXNlcjpzM2NyZXQ="}}})",
       "team/app:1",
       {{"username", "user"},
        {"password", "s3cret"},
        {"serveraddress", "https://index.docker.io/v1/"}}},
      {"credential helper",
       R"({"credsStore":"store","credHelpers":{"ghcr.io":"ghcr"}})",
       "ghcr.io/team/app:1",
       {{"username", "helper-user"}, {"password", "helper-secret"}, {"serveraddress", "ghcr.io"}}},
      {"credential store",
       R"({"credsStore":"store","credHelpers":{"ghcr.io":"ghcr"}})",
       "quay.io/team/app:1",
       {{"username", "store-user"}, {"password", "store-secret"}, {"serveraddress", "quay.io"}}},
      {"no entry for the registry", R"({"auths":{"ghcr.io":{"auth":"dXNlcjpzM2NyZXQ="}}})",
       "quay.io/team/app:1", nullptr},
      // Credential problems warn and pull anonymously.
      {"broken config.json", R"({"auths":{"ghcr.io":{"auth":"s3cret")", "ghcr.io/team/app:1",
       nullptr, "Failed to load docker config"},
      {"helper missing", R"({"credHelpers":{"ghcr.io":"not-installed"}})", "ghcr.io/team/app:1",
       nullptr, "Failed to retrieve auth token for image ghcr.io/team/app:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDockerEngine engine;
    testsupport::TempDir config;
    config.Write("config.json", c.config_json);
    auto client = EngineClient::Create(engine.Host(), httpclient::DefaultTransport());
    ImagePuller puller(*client, "Always", std::make_shared<DockerConfigAuthProvider>(config.str()),
                       600s);
    testsupport::LogCapture logs;
    ASSERT_TRUE(puller.PullImages(core::Context::Background(), {c.image}));
    auto pulls = engine.Requests("POST", "/images/create");
    ASSERT_EQ(pulls.size(), 1u);
    if (c.want_auth.is_null()) {
      EXPECT_FALSE(pulls[0].auth);
      EXPECT_EQ(pulls[0].raw_auth, "");
    } else {
      ASSERT_TRUE(pulls[0].auth) << pulls[0].raw_auth;
      EXPECT_EQ(*pulls[0].auth, c.want_auth);
    }
    EXPECT_EQ(logs.Count("level=warning"), c.warning.empty() ? 0 : 1) << logs.Text();
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.Count("level=warning msg=\"" + c.warning + "\""), 1) << logs.Text();
    }
    // The header and the secrets never reach the log.
    if (!pulls[0].raw_auth.empty()) {
      EXPECT_EQ(logs.Text().find(pulls[0].raw_auth), std::string::npos);
    }
    EXPECT_EQ(logs.Text().find("secret"), std::string::npos) << logs.Text();
    EXPECT_EQ(logs.Text().find("s3cret"), std::string::npos) << logs.Text();
  }
}

}  // namespace
}  // namespace runner::docker
