// A Docker Engine double for unit tests: the part of the Engine API that the
// runner uses, served on a Unix socket in a temporary directory by the test
// HTTP server.
//
//   testsupport::FakeDockerEngine engine;
//   engine.AddImage("busybox:1.38.0");
//   engine.SetContainer("busybox:1.38.0", {.frames = {{1, "hi\n"}}, .exit_code = 3});
//   auto client = runner::docker::EngineClient::Create(engine.Host(), transport);
//   ... run the code under test ...
//   EXPECT_EQ(engine.Requests("POST", "/containers/create").size(), 1u);
//
// It answers /_ping with its API version and refuses (400) every other path
// that lacks a "/v<version>" prefix. It records every request (method,
// version, path, query, JSON body, decoded X-Registry-Auth), and keeps
// images, networks, volumes and containers with their states:
// - a container's behaviour comes from the script of its image: the output
//   frames that its logs play (and whether the connection then drops, the
//   follow stream leaves out a tail or stays open after the exit), its
//   exit code, an error message for its wait answer, or a hang (it runs until
//   stopped or force-removed);
// - a network create can be made to hang and make the network only once the
//   client has gone, as an engine that hung and resumed after the runner
//   gave up;
// - a pull follows the script of its image: success (the image appears), an
//   HTTP error, an error inside the progress after the 200, or a hold until
//   the test releases it. Every pull is counted, so a test can see how many
//   ran at the same time.
// Long answers (logs with follow, wait, held pulls) end early when the
// client goes away. Images are compared in normalised form ("ubuntu" is
// docker.io/library/ubuntu:latest).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

// The engine's normalised form of an image reference, worked out here and
// not by the runner's parser, so that a fault there shows: a name without a
// registry host (a first component with a dot or a port, or "localhost") is
// on docker.io, a docker.io name of one component is in "library", no tag
// means "latest", and a digest names the image whatever tag goes with it.
std::string NormalizeImage(std::string_view image);

// One request as the fake engine saw it.
struct EngineRequest {
  std::string method{};
  std::string version{};  // "1.41" from the "/v1.41" prefix; empty without one
  std::string path{};     // below the prefix, percent-decoded: "/containers/abc/start"
  std::map<std::string, std::string> query{};  // decoded; the first of repeated names
  std::optional<nlohmann::json> body{};        // a JSON body
  std::optional<nlohmann::json> auth{};        // the decoded X-Registry-Auth
  std::string raw_auth{};                      // the header as sent
};

struct LogFrame {
  uint8_t kind = 1;  // 1 stdout, 2 stderr, 3 engine error, others invalid
  std::string payload{};
};

// How a container behaves once started.
struct ContainerScript {
  std::vector<LogFrame> frames{};
  int64_t exit_code = 0;
  // Runs (and its follow logs and waits stay open) until stopped or removed.
  bool hang = false;
  // Sent as the wait answer's Error.Message.
  std::string wait_error{};
  // The engine's connection drops after the frames, in the middle of the logs.
  bool drop_logs = false;
  // The follow stream leaves out this many bytes at the end of the output
  // and then ends as usual, as engines that close it before a last partial
  // line, or before lines still buffered at the exit, do; a read without
  // follow has them all.
  size_t follow_drops_tail = 0;
  // The follow stream stays open after the exit, until the client goes
  // away: an engine that missed the exit.
  bool follow_never_closes = false;
};

struct PullScript {
  // Not 200: the pull is refused with this status and message.
  int status = 200;
  std::string message{};
  // After the 200: the engine reports this error inside the progress.
  std::string stream_error{};
  // Waits for ReleasePull (or the client going away) before it answers.
  bool hold = false;
};

class FakeDockerEngine {
 public:
  struct Container {
    std::string id{};
    std::string name{};
    std::string image{};  // as the create request named it
    std::map<std::string, std::string> labels{};
    nlohmann::json config{};  // the create request's body
    std::string state{};      // "created", "running", "exited"
    int64_t exit_code = 0;
    ContainerScript script{};
  };
  struct Network {
    std::string id{};
    std::string name{};
    std::string driver{};
    std::map<std::string, std::string> labels{};
  };
  struct Volume {
    std::string name{};
    std::map<std::string, std::string> labels{};
  };

  FakeDockerEngine();
  ~FakeDockerEngine();
  FakeDockerEngine(const FakeDockerEngine&) = delete;
  FakeDockerEngine& operator=(const FakeDockerEngine&) = delete;

  // "unix://<socket>"
  std::string Host() const;
  const std::string& Socket() const { return socket_; }
  // Routes of its own override the engine's (the route added last wins).
  HttpServer& server() { return *server_; }

  // The "Api-Version" header of /_ping; empty leaves the header out.
  void SetApiVersion(std::string version);
  // Every call of `method` on the pattern (below the version prefix, route
  // style: "/containers/{id}/start") answers `status` with `message`.
  void FailCall(const std::string& method, const std::string& pattern, int status,
                const std::string& message);

  void AddImage(const std::string& image);
  bool HasImage(const std::string& image) const;
  void SetPull(const std::string& image, PullScript script);
  void SetContainer(const std::string& image, ContainerScript script);

  // Network creates answer nothing; each makes its network once its client
  // has gone.
  void MakeNetworksLate();

  // Pulls that are waiting now make every later pull hold too, until released.
  void HoldPulls();
  // The images whose pulls wait now (normalised), in arrival order.
  std::vector<std::string> PullsWaiting() const;
  bool WaitForPullsWaiting(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(30));
  // Lets the waiting pull of `image` answer as its script says.
  void ReleasePull(const std::string& image);
  // Lets every waiting and later pull go.
  void ReleaseAllPulls();
  // Images pulled so far (normalised), in the order their pulls arrived.
  std::vector<std::string> PullsStarted() const;
  // The most pulls in progress at one moment.
  int MaxConcurrentPulls() const;

  std::vector<EngineRequest> Requests() const;
  // Those of `method` ("*" any) whose path matches a route-style pattern.
  std::vector<EngineRequest> Requests(std::string_view method, std::string_view pattern) const;

  std::vector<Container> Containers() const;
  std::optional<Container> FindContainer(const std::string& id_or_name) const;
  std::vector<Network> Networks() const;
  std::vector<Volume> Volumes() const;
  // Adds a container directly, in the given state ("running" ones hang).
  std::string AddContainer(const std::string& name, const std::string& image,
                           std::map<std::string, std::string> labels, const std::string& state);

 private:
  HttpReply Error(int status, const std::string& message) const;
  bool VersionOk(const HttpRequest& r, HttpReply* reply) const;
  Container* Lookup(const std::string& id_or_name);
  // Routes every call of the Engine API the double answers to its handler.
  void Install();
  HttpReply Unrouted(const HttpRequest& r);
  HttpReply Ping(const HttpRequest& r);
  HttpReply CreateContainer(const HttpRequest& r);
  HttpReply ListContainers(const HttpRequest& r);
  HttpReply StartContainer(const HttpRequest& r);
  HttpReply StopContainer(const HttpRequest& r);
  HttpReply RemoveContainer(const HttpRequest& r);
  void HandleWait(const HttpRequest& r, HttpStream& out);
  void HandleLogs(const HttpRequest& r, HttpStream& out);
  HttpReply InspectImage(const HttpRequest& r);
  void HandlePull(const HttpRequest& r, HttpStream& out);
  void HandleNetworkCreate(const HttpRequest& r, HttpStream& out);
  HttpReply CreateNetwork(const HttpRequest& r);
  HttpReply ListNetworks(const HttpRequest& r);
  HttpReply RemoveNetwork(const HttpRequest& r);
  HttpReply CreateVolume(const HttpRequest& r);
  HttpReply InspectVolume(const HttpRequest& r);
  HttpReply ListVolumes(const HttpRequest& r);
  HttpReply RemoveVolume(const HttpRequest& r);
  std::string NewId();

  TempDir dir_;
  std::string socket_;
  std::unique_ptr<HttpServer> server_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string api_version_ = "1.41";
  std::set<std::string> images_;
  std::map<std::string, PullScript> pull_scripts_;
  std::map<std::string, ContainerScript> container_scripts_;
  std::vector<Container> containers_;
  std::vector<Network> networks_;
  std::map<std::string, Volume> volumes_;
  uint64_t next_id_ = 1;
  bool hold_all_pulls_ = false;
  bool networks_late_ = false;
  std::vector<std::string> pulls_waiting_;
  std::multiset<std::string> pulls_released_;
  std::vector<std::string> pulls_started_;
  int pulls_in_progress_ = 0;
  int max_pulls_ = 0;
};

}  // namespace testsupport
