// The engine client against the fake engine: negotiation, error mapping,
// the request forms of each call, and prompt cancellation of long calls.
#include "runner/docker/engine_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runner/docker/log_stream.h"
#include "runner/httpclient/curl_transport.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_clock.h"
#include "testsupport/fake_docker_engine.h"

namespace runner::docker {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::ContainerScript;
using testsupport::FakeDockerEngine;

// Creating a client sends no request, so each test starts with no negotiated version and with an
// engine whose request log is still empty. Tests that count requests depend on this.
std::shared_ptr<EngineClient> Connect(const FakeDockerEngine& engine) {
  auto client = EngineClient::Create(engine.Host(), httpclient::DefaultTransport());
  EXPECT_TRUE(client) << client.error().Message();
  return *client;
}

// The version is kept by the client, so each case needs a fresh engine and client. The first call
// pings and later ones reuse the result, even after a call that ended in an engine error.
TEST(EngineClientTest, NegotiatesTheLowerVersionOnce) {
  struct Case {
    std::string engine_says;
    std::string used;
  };
  // An engine at 1.45 is addressed as 1.41, our maximum, while one at 1.30 is addressed as 1.30.
  // An absent or unparsable version gives the fallback 1.24, not our maximum.
  const Case cases[] = {
      {"1.41", "1.41"}, {"1.45", "1.41"},  // too new: ours
      {"1.30", "1.30"}, {"1.4", "1.4"},    // older: the engine's (1.4 < 1.41)
      {"", "1.24"},     {"one.two", "1.24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("engine " + c.engine_says);
    FakeDockerEngine engine;
    engine.SetApiVersion(c.engine_says);
    auto client = Connect(engine);
    EXPECT_EQ(client->ApiVersion(), "");
    ASSERT_TRUE(client->ContainerList(core::Context::Background(), {}));
    EXPECT_TRUE(IsNotFound(client->NetworkRemove(core::Context::Background(), "missing").error()));
    EXPECT_EQ(client->ApiVersion(), c.used);
    auto requests = engine.Requests();
    // One ping, one list and one remove make three; a second negotiation would make four.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/_ping");
    // The ping carries no version prefix, because its answer is what decides the prefix.
    EXPECT_EQ(requests[0].version, "");
    for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].version, c.used);
  }
}

// The ping result keeps the engine's own version, 1.43, while the calls after it use the
// negotiated 1.41. Since an explicit Ping already negotiates, the list call sends no ping of its
// own and the count stays at one.
TEST(EngineClientTest, PingNegotiatesAndReportsTheEngine) {
  FakeDockerEngine engine;
  engine.SetApiVersion("1.43");
  auto client = Connect(engine);
  auto ping = client->Ping(core::Context::Background());
  ASSERT_TRUE(ping) << ping.error().Message();
  EXPECT_EQ(ping->api_version, "1.43");
  EXPECT_EQ(ping->os_type, "linux");
  ASSERT_TRUE(client->ContainerList(core::Context::Background(), {}));
  EXPECT_EQ(engine.Requests("GET", "/_ping").size(), 1u);
  EXPECT_EQ(engine.Requests("GET", "/containers/json").at(0).version, "1.41");
}

TEST(EngineClientTest, FailedPingFailsTheCallAndIsTriedAgain) {
  FakeDockerEngine engine;
  // The first ping gets the 500 and the second the 200, in this order. A failed ping must leave
  // the version unset; otherwise the second list call would not ping again.
  engine.server().ReplySequence("GET", "/_ping",
                                {{.status = 500, .body = R"({"message":"daemon is starting"})"},
                                 {.status = 200, .headers = {{"Api-Version", "1.41"}}}});
  auto client = Connect(engine);
  auto first = client->ContainerList(core::Context::Background(), {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "Error response from daemon: daemon is starting");
  // With no version agreed there is no path to send to, so the list call stops at the ping's
  // error.
  EXPECT_TRUE(engine.Requests("GET", "/containers/json").empty());
  ASSERT_TRUE(client->ContainerList(core::Context::Background(), {}));
  EXPECT_EQ(engine.Requests("GET", "/_ping").size(), 2u);
}

TEST(EngineClientTest, ErrorsCarryTheEngineMessageAndNotFoundIsRecognisable) {
  FakeDockerEngine engine;
  engine.AddImage("busybox:1.38.0");
  // These scripted replies cover the two bodies that hold no engine message: text that is not
  // JSON, and nothing at all.
  engine.server().Reply("POST", "/{version}/volumes/create",
                        {.status = 500, .body = "plain text failure\n"});
  engine.server().Reply("DELETE", "/{version}/volumes/{name}", {.status = 503});
  auto client = Connect(engine);
  auto ctx = core::Context::Background();

  auto missing = client->ImageInspectWithRaw(ctx, "ubuntu:22.04");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "Error response from daemon: No such image: ubuntu:22.04");
  EXPECT_TRUE(IsNotFound(missing.error()));
  // Callers wrap errors with context, so the check has to find the engine's status beneath the
  // added text.
  EXPECT_TRUE(IsNotFound(core::Wrap(missing.error(), "failed to inspect image ubuntu:22.04")));
  ASSERT_NE(missing.error().As<EngineErrorDetail>(), nullptr);
  EXPECT_EQ(missing.error().As<EngineErrorDetail>()->status, 404);

  auto found = client->ImageInspectWithRaw(ctx, "busybox:1.38.0");
  ASSERT_TRUE(found) << found.error().Message();
  // The raw field holds the engine's JSON as received, which is why a key name can be searched for
  // in it.
  EXPECT_NE(found->raw.find("RepoTags"), std::string::npos);

  EXPECT_TRUE(IsNotFound(client->ContainerStart(ctx, "nope").error()));
  // Waiting and log streaming turn an error status into the same recognisable error as the short
  // calls do.
  EXPECT_TRUE(IsNotFound(client->ContainerWait(ctx, "nope", kWaitConditionNotRunning).error()));
  EXPECT_TRUE(IsNotFound(
      client->ContainerLogs(ctx, "nope", {.show_stdout = true}, [](auto) { return core::Ok(); })
          .error()));

  // Two creates under one name: the second gets a 409, which is an engine error with its status
  // kept but must not pass for a 404.
  ASSERT_TRUE(client->ContainerCreate(ctx, {.image = "busybox:1.38.0"}, {}, "dup"));
  auto conflict = client->ContainerCreate(ctx, {.image = "busybox:1.38.0"}, {}, "dup");
  ASSERT_FALSE(conflict);
  EXPECT_FALSE(IsNotFound(conflict.error()));
  EXPECT_EQ(conflict.error().As<EngineErrorDetail>()->status, 409);
  // A find result of 0 means that the message starts with this text; the rest of it is left open.
  EXPECT_EQ(conflict.error().Message().find("Error response from daemon: Conflict."), 0u);

  auto plain = client->VolumeCreate(ctx, {.name = "v"});
  ASSERT_FALSE(plain);
  // A body that is not JSON becomes the message itself, with its trailing newline trimmed. When
  // the body is empty, as below, the status number takes its place.
  EXPECT_EQ(plain.error().Message(), "Error response from daemon: plain text failure");
  auto empty = client->VolumeRemove(ctx, "v", true);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "Error response from daemon: HTTP status 503");
}

TEST(EngineClientTest, AlreadyStartedOrStoppedIsSuccess) {
  FakeDockerEngine engine;
  engine.AddImage("busybox:1.38.0");
  // The container has to keep running, so that the second start meets one that is already started.
  engine.SetContainer("busybox:1.38.0", {.hang = true});
  auto client = Connect(engine);
  auto ctx = core::Context::Background();
  auto created = client->ContainerCreate(ctx, {.image = "busybox:1.38.0"}, {}, "c");
  ASSERT_TRUE(created);
  ASSERT_TRUE(client->ContainerStart(ctx, created->id));
  auto again = client->ContainerStart(ctx, created->id);
  EXPECT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(client->ContainerStop(ctx, created->id, {.timeout_seconds = 10}));
  auto stopped = client->ContainerStop(ctx, created->id, {.timeout_seconds = 10});
  EXPECT_TRUE(stopped) << stopped.error().Message();
  // Both stops reach the engine: the client does not remember container states, it accepts the
  // engine's answer to the repeated call. The timeout travels as text in seconds, and a signal
  // that was not set is left out.
  auto stops = engine.Requests("POST", "/containers/{id}/stop");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0].query.at("t"), "10");
  EXPECT_FALSE(stops[0].query.contains("signal"));
}

// Takes one container through create, start, logs, wait, list and remove, checking at each step
// both the request that the engine received and what the client read from the reply. The steps
// build on each other through the id from the first create.
TEST(EngineClientTest, ContainerCallsSendWhatTheEngineExpects) {
  FakeDockerEngine engine;
  engine.AddImage("busybox:1.38.0");
  // The number in each frame is its stream, 1 for stdout and 2 for stderr. The exit code and the
  // error text both come back through the wait call further down.
  engine.SetContainer("busybox:1.38.0", {.frames = {{1, "out\n"}, {2, "err\n"}},
                                         .exit_code = 3,
                                         .wait_error = "OCI runtime failure"});
  auto client = Connect(engine);
  auto ctx = core::Context::Background();
  ASSERT_TRUE(client->NetworkCreate(ctx, "job-net", {.driver = "bridge", .labels = {{"k", "v"}}}));

  ContainerConfig config{.image = "busybox:1.38.0",
                         .env = {"A=1"},
                         .working_dir = "/w",
                         .labels = {{"example.com/varn-job-id", "j1"}},
                         .cmd = std::vector<std::string>{"-c", "echo"},
                         .user = "1000:50"};
  // The last value of a mount is its read-only flag, so the bind mount is writable and the volume
  // is not.
  HostConfig host{.mounts = {{"bind", "/host/out", "/tollmarsh/output", false},
                             {"volume", "vol", "/data", true}},
                  .network_mode = "job-net",
                  .cap_drop = {"NET_RAW"},
                  .security_opt = {"no-new-privileges:true"},
                  .pids_limit = 4096,
                  .extra_hosts = {"dev.example:host-gateway"}};
  auto created = client->ContainerCreate(ctx, config, host, "varn-job-j1-step-0");
  ASSERT_TRUE(created) << created.error().Message();
  // The index counts the create calls of this test in order: 0 is this one, 1 is "other" and 2 is
  // "third". A create added between them shifts the later indexes.
  auto create = engine.Requests("POST", "/containers/create").at(0);
  EXPECT_EQ(create.query.at("name"), "varn-job-j1-step-0");
  const nlohmann::json& b = *create.body;
  EXPECT_EQ(b["Image"], "busybox:1.38.0");
  EXPECT_EQ(b["Env"], nlohmann::json({"A=1"}));
  EXPECT_EQ(b["WorkingDir"], "/w");
  EXPECT_EQ(b["User"], "1000:50");
  EXPECT_EQ(b["Cmd"], nlohmann::json({"-c", "echo"}));
  // Not set means absent: an empty list would clear the image's entry point.
  EXPECT_FALSE(b.contains("Entrypoint"));
  EXPECT_EQ(b["Labels"]["example.com/varn-job-id"], "j1");
  const nlohmann::json& h = b["HostConfig"];
  EXPECT_EQ(h["NetworkMode"], "job-net");
  EXPECT_EQ(h["PidsLimit"], 4096);
  // The flag is sent even when it is false, whereas an empty list such as GroupAdd is left out.
  EXPECT_EQ(h["Privileged"], false);
  EXPECT_EQ(h["CapDrop"], nlohmann::json({"NET_RAW"}));
  EXPECT_EQ(h["SecurityOpt"], nlohmann::json({"no-new-privileges:true"}));
  EXPECT_EQ(h["ExtraHosts"], nlohmann::json({"dev.example:host-gateway"}));
  EXPECT_FALSE(h.contains("GroupAdd"));
  // Comparing the whole object also proves that a writable mount has no ReadOnly key; the
  // read-only one below does.
  EXPECT_EQ(
      h["Mounts"][0],
      nlohmann::json({{"Type", "bind"}, {"Source", "/host/out"}, {"Target", "/tollmarsh/output"}}));
  EXPECT_EQ(h["Mounts"][1]["ReadOnly"], true);

  // An entry point set to nothing is sent as an empty list.
  ASSERT_TRUE(client->ContainerCreate(
      ctx, {.image = "busybox:1.38.0", .entrypoint = std::vector<std::string>{}}, {}, "other"));
  EXPECT_EQ((*engine.Requests("POST", "/containers/create").at(1).body)["Entrypoint"],
            nlohmann::json::array());
  // A text that is not UTF-8 (a host path from the configuration) goes with
  // its faults replaced, never as an exception out of the call.
  ASSERT_TRUE(
      client->ContainerCreate(ctx, {.image = "busybox:1.38.0", .env = {"A=\xff"}}, {}, "third"));
  // The byte 0xFF never occurs in valid UTF-8, so it alone is replaced by U+FFFD and the "A="
  // before it survives.
  EXPECT_EQ((*engine.Requests("POST", "/containers/create").at(2).body)["Env"][0], "A=\uFFFD");

  ASSERT_TRUE(client->ContainerStart(ctx, created->id));
  std::string out, err;
  // The log call hands over the multiplexed bytes as they come, and the decoder sorts them by
  // stream. Appending makes the result independent of how many pieces arrive.
  LogStreamDecoder decoder(
      [&](std::string_view p) {
        out += p;
        return core::Ok();
      },
      [&](std::string_view p) {
        err += p;
        return core::Ok();
      });
  auto logs = client->ContainerLogs(ctx, created->id,
                                    {.show_stdout = true, .show_stderr = true, .follow = true},
                                    [&](std::string_view p) { return decoder.Feed(p); });
  ASSERT_TRUE(logs) << logs.error().Message();
  ASSERT_TRUE(decoder.Finish());
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
  // The whole map is compared, so an option that was not set has to be absent from the query.
  auto logs_query = engine.Requests("GET", "/containers/{id}/logs").at(0).query;
  EXPECT_EQ(logs_query, (std::map<std::string, std::string>{
                            {"follow", "1"}, {"stderr", "1"}, {"stdout", "1"}}));

  auto waited = client->ContainerWait(ctx, created->id, kWaitConditionNotRunning);
  // A container that failed is still a successful wait: the exit code and the error text are data
  // in the result, not an error of the call.
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->status_code, 3);
  EXPECT_EQ(waited->error_message, "OCI runtime failure");
  EXPECT_EQ(engine.Requests("POST", "/containers/{id}/wait").at(0).query.at("condition"),
            "not-running");

  // Three containers exist by now and only the first has the label, so a single result shows that
  // the filter works. The engine lists only running containers unless all is set, and this one has
  // exited.
  auto listed = client->ContainerList(ctx, {.all = true, .labels = {"example.com/varn-job-id=j1"}});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, created->id);
  // The engine reports names with a leading slash that was not part of the name given at creation.
  EXPECT_EQ((*listed)[0].names, std::vector<std::string>{"/varn-job-j1-step-0"});
  auto list_query = engine.Requests("GET", "/containers/json").back().query;
  EXPECT_EQ(list_query.at("all"), "1");
  // The filters travel as JSON text inside one query value, here
  // {"label":{"example.com/varn-job-id=j1":true}}. Parsing it first keeps key order and spacing
  // out of the comparison.
  EXPECT_EQ(nlohmann::json::parse(list_query.at("filters")),
            nlohmann::json({{"label", {{"example.com/varn-job-id=j1", true}}}}));

  ASSERT_TRUE(client->ContainerRemove(ctx, created->id, {.force = true}));
  EXPECT_EQ(engine.Requests("DELETE", "/containers/{id}").at(0).query,
            (std::map<std::string, std::string>{{"force", "1"}}));
  EXPECT_FALSE(engine.FindContainer(created->id));
}

TEST(EngineClientTest, NetworksAndVolumes) {
  FakeDockerEngine engine;
  auto client = Connect(engine);
  auto ctx = core::Context::Background();
  auto net = client->NetworkCreate(
      ctx, "varn-job-net-j1", {.driver = "bridge", .labels = {{"example.com/varn-job-id", "j1"}}});
  ASSERT_TRUE(net) << net.error().Message();
  EXPECT_FALSE(net->id.empty());
  // Equality with the full body means that options left unset add no keys.
  EXPECT_EQ(*engine.Requests("POST", "/networks/create").at(0).body,
            nlohmann::json({{"Name", "varn-job-net-j1"},
                            {"Driver", "bridge"},
                            {"Labels", {{"example.com/varn-job-id", "j1"}}}}));
  auto vol = client->VolumeCreate(ctx, {.name = "varn-job-vol-j1-data", .labels = {{"a", "b"}}});
  ASSERT_TRUE(vol) << vol.error().Message();
  EXPECT_EQ(vol->name, "varn-job-vol-j1-data");
  EXPECT_EQ(vol->labels, (Labels{{"a", "b"}}));
  // With no driver given the key is omitted, which leaves the choice to the engine.
  EXPECT_FALSE(engine.Requests("POST", "/volumes/create").at(0).body->contains("Driver"));

  ASSERT_TRUE(client->NetworkRemove(ctx, net->id));
  ASSERT_TRUE(client->VolumeRemove(ctx, vol->name, true));
  EXPECT_EQ(engine.Requests("DELETE", "/volumes/{name}").at(0).query.at("force"), "1");
  EXPECT_TRUE(engine.Networks().empty());
  EXPECT_TRUE(engine.Volumes().empty());
  // Removing something already gone is an error that callers can recognise, unlike a repeated
  // start or stop, which counts as success.
  EXPECT_TRUE(IsNotFound(client->NetworkRemove(ctx, net->id).error()));
}

// Long calls end promptly with the context, whichever way it ends.
TEST(EngineClientTest, CancelEndsHangingWaitAndLogs) {
  FakeDockerEngine engine;
  engine.AddImage("busybox:1.38.0");
  // One frame is written and then the container never exits, so both a wait and a followed log
  // block until their context ends.
  engine.SetContainer("busybox:1.38.0", {.frames = {{1, "started\n"}}, .hang = true});
  auto client = Connect(engine);
  auto id =
      client->ContainerCreate(core::Context::Background(), {.image = "busybox:1.38.0"}, {}, "hang")
          ->id;
  ASSERT_TRUE(client->ContainerStart(core::Context::Background(), id));

  struct Call {
    std::string name;
    std::function<core::Status(const core::Context&)> run;
  };
  // Collects the raw bytes of both log runs and is not cleared between them, so the final check
  // expects the frame twice.
  std::string got;
  // What the logs call has received so far: the test ends it only once the
  // container's first frame is in, which it must keep.
  std::atomic<size_t> received{0};
  const Call calls[] = {
      {"wait",
       [&](const core::Context& ctx) -> core::Status {
         auto r = client->ContainerWait(ctx, id, kWaitConditionNotRunning);
         if (!r) return core::Fail(r.error());
         return core::Ok();
       }},
      {"logs",
       [&](const core::Context& ctx) {
         return client->ContainerLogs(ctx, id, {.show_stdout = true, .follow = true},
                                      [&](std::string_view p) {
                                        got += p;
                                        // The ender thread reads this counter while the call is
                                        // still running, so it is atomic. The text itself is read
                                        // only after the last call has returned.
                                        received += p.size();
                                        return core::Ok();
                                      });
       }},
  };
  // Deadlines run on this clock, so the 200 ms pass only when the test advances it and no real
  // waiting is involved.
  testsupport::FakeClock clock;
  for (const Call& call : calls) {
    for (bool by_deadline : {false, true}) {
      SCOPED_TRACE(call.name + (by_deadline ? " deadline" : " cancel"));
      const core::Context root = core::Context::Background(clock);
      core::CancelableContext c =
          by_deadline ? core::WithTimeout(root, 200ms) : core::WithCancel(root);
      // Once the call is at the engine, its deadline passes on the test's
      // clock or it is cancelled; nothing else ends a hanging call.
      const size_t before = engine.server().Requests().size();
      // The counter grows across runs, so each run needs its own starting point. One frame is 16
      // bytes, 8 of header and 8 of text, so the second log run has to get beyond 16.
      const size_t received_before = received;
      // The call blocks the test's thread, so it has to be ended from another one.
      std::thread ender([&] {
        // One more request is enough because the create call above has already negotiated the
        // version. Without that, the ping would be the request counted here.
        EXPECT_TRUE(engine.server().WaitForRequests(before + 1));
        if (call.name == "logs") {
          EXPECT_TRUE(testsupport::Eventually([&] { return received > received_before; }));
        }
        if (by_deadline) {
          clock.Advance(200ms);
        } else {
          c.cancel();
        }
      });
      core::Status s = call.run(c.ctx);
      // The join has to come before the assertions: a failed ASSERT returns from the test, and
      // destroying a thread that is still joinable terminates the program.
      ender.join();
      c.cancel();
      ASSERT_FALSE(s);
      // The caller can tell the two endings apart: a passed deadline and a cancellation give
      // different errors.
      EXPECT_TRUE(s.error().Is(by_deadline ? core::DeadlineExceeded() : core::Canceled()))
          << s.error().Message();
    }
  }
  // Each frame has an 8-byte header: the stream number 1, three zero bytes and the length as four
  // big-endian bytes, here 8 for "started\n". The s suffix is needed because a plain C string
  // would end at the first zero byte.
  EXPECT_EQ(got, "\x01\0\0\0\0\0\0\x08started\n\x01\0\0\0\0\0\0\x08started\n"s);
  // Ending a call only abandons the request; the container itself goes on running.
  EXPECT_EQ(engine.FindContainer(id)->state, "running");
}

TEST(EngineClientTest, HostAddresses) {
  struct Case {
    std::string host;
    std::string error;  // empty: accepted
  };
  // The refused hosts cover an address with no scheme, a known scheme with an empty path, and an
  // unknown scheme, which gets its own message naming it.
  const Case cases[] = {
      {"unix:///var/run/docker.sock", ""},
      {"tcp://127.0.0.1:2375", ""},
      {"http://engine.example:2375/", ""},
      {"https://engine.example:2376", ""},
      {"/var/run/docker.sock", "unable to parse docker host \"/var/run/docker.sock\""},
      {"unix://", "unable to parse docker host \"unix://\""},
      {"npipe:////./pipe/docker_engine", "unsupported docker host protocol \"npipe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // Only the form of the address decides here, since no request is made to it.
    auto client = EngineClient::Create(c.host, httpclient::DefaultTransport());
    if (c.error.empty()) {
      EXPECT_TRUE(client) << client.error().Message();
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
}

// Closing comes before any ping, so the refusal cannot depend on a negotiated version. The empty
// request log shows that the call is turned down before anything is sent.
TEST(EngineClientTest, ClosedClientRefusesCalls) {
  FakeDockerEngine engine;
  auto client = Connect(engine);
  ASSERT_TRUE(client->Close());
  auto r = client->Ping(core::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "docker client is closed");
  EXPECT_TRUE(engine.Requests().empty());
}

}  // namespace
}  // namespace runner::docker
