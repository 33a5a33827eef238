// The part of the Docker Engine API that the container executor uses.
//
// DockerClient is the seam between the executor and the engine: the run
// command connects an EngineClient (engine_client.h) and hands it over as this
// interface; tests use the fake engine of testsupport/ or a private dockerd.
//
// Every call takes a Context and returns promptly when it ends; long calls
// (logs with follow, wait, pull) are interrupted too. Errors carry the
// engine's own message; an engine's "no such object" answer is recognisable
// with IsNotFound, whatever context later wraps it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace runner::docker {

// The sentinel inside every not-found answer of the engine (HTTP 404).
const core::Error& ErrNotFound();
bool IsNotFound(const core::Error& err);

// An error answer of the engine: its HTTP status and the "message" of its body.
struct EngineErrorDetail : core::ErrorDetail {
  int status = 0;
  std::string message{};
};

using Labels = std::map<std::string, std::string>;

// Receives a streamed body piece by piece; an error ends the call with it.
using StreamSink = std::function<core::Status(std::string_view piece)>;

struct PingResult {
  std::string api_version{};  // the engine's "Api-Version" header, may be empty
  std::string os_type{};
  bool experimental = false;
};

struct Mount {
  std::string type{};  // "bind" or "volume"
  std::string source{};
  std::string target{};
  bool read_only = false;
};

// Container settings. A list left as nullopt is not sent at all, so the
// image's own value applies; an empty list would clear it instead.
struct ContainerConfig {
  std::string image{};
  std::vector<std::string> env{};  // "NAME=value"
  std::string working_dir{};
  Labels labels{};
  std::optional<std::vector<std::string>> entrypoint{};
  std::optional<std::vector<std::string>> cmd{};
  std::string user{};
};

struct HostConfig {
  std::vector<Mount> mounts{};
  std::string network_mode{};
  std::vector<std::string> cap_drop{};
  std::vector<std::string> security_opt{};
  std::optional<int64_t> pids_limit{};
  bool privileged = false;
  std::vector<std::string> group_add{};
  std::vector<std::string> extra_hosts{};
};

struct ContainerCreateResponse {
  std::string id{};
  std::vector<std::string> warnings{};
};

struct ContainerListOptions {
  bool all = false;                   // stopped containers too
  std::vector<std::string> labels{};  // "key=value" or "key"; every one must match
};

struct ContainerSummary {
  std::string id{};
  std::vector<std::string> names{};
  std::string image{};
  std::string state{};
  Labels labels{};
};

struct ContainerLogsOptions {
  bool show_stdout = false;
  bool show_stderr = false;
  bool follow = false;
};

struct ContainerStopOptions {
  std::optional<int> timeout_seconds{};  // nullopt: the engine's default
  std::string signal{};                  // empty: the container's stop signal
};

struct ContainerRemoveOptions {
  bool force = false;
  bool remove_volumes = false;
  bool remove_links = false;
};

// How a container ended: its exit status and, when the engine could not
// wait for it properly, the engine's error message.
struct WaitResponse {
  int64_t status_code = 0;
  std::optional<std::string> error_message{};
};

inline constexpr std::string_view kWaitConditionNotRunning = "not-running";
inline constexpr std::string_view kWaitConditionRemoved = "removed";

struct ImageInspect {
  std::string id{};
  std::string raw{};  // the engine's JSON answer
};

struct ImagePullOptions {
  std::string registry_auth{};  // the X-Registry-Auth value; empty: anonymous
};

struct NetworkCreateOptions {
  std::string driver{};
  Labels labels{};
};

struct NetworkCreateResponse {
  std::string id{};
  std::string warning{};
};

struct NetworkSummary {
  std::string id{};
  std::string name{};
  Labels labels{};
};

struct VolumeCreateOptions {
  std::string name{};
  std::string driver{};  // empty: the engine's default
  Labels labels{};
};

struct Volume {
  std::string name{};
  std::string driver{};
  std::string mountpoint{};
  Labels labels{};
};

class DockerClient {
 public:
  virtual ~DockerClient() = default;

  // Releases the client; later calls fail.
  virtual core::Status Close() = 0;

  // POST /containers/create?name=...
  virtual core::Result<ContainerCreateResponse> ContainerCreate(const core::Context& ctx,
                                                                const ContainerConfig& config,
                                                                const HostConfig& host_config,
                                                                const std::string& name) = 0;
  // GET /containers/json
  virtual core::Result<std::vector<ContainerSummary>> ContainerList(
      const core::Context& ctx, const ContainerListOptions& options) = 0;
  // GET /containers/{id}/logs: hands the raw (multiplexed, see log_stream.h)
  // output to `sink` until the stream ends; with follow, until the container
  // stops or the context ends.
  virtual core::Status ContainerLogs(const core::Context& ctx, const std::string& id,
                                     const ContainerLogsOptions& options,
                                     const StreamSink& sink) = 0;
  // DELETE /containers/{id}
  virtual core::Status ContainerRemove(const core::Context& ctx, const std::string& id,
                                       const ContainerRemoveOptions& options) = 0;
  // POST /containers/{id}/start; an already running container is success.
  virtual core::Status ContainerStart(const core::Context& ctx, const std::string& id) = 0;
  // POST /containers/{id}/stop; an already stopped container is success.
  virtual core::Status ContainerStop(const core::Context& ctx, const std::string& id,
                                     const ContainerStopOptions& options) = 0;
  // POST /containers/{id}/wait?condition=...: blocks until the condition holds.
  virtual core::Result<WaitResponse> ContainerWait(const core::Context& ctx, const std::string& id,
                                                   std::string_view condition) = 0;
  // GET /images/{name}/json
  virtual core::Result<ImageInspect> ImageInspectWithRaw(const core::Context& ctx,
                                                         const std::string& image) = 0;
  // POST /images/create: pulls the reference's tag or digest ("latest" for
  // neither) and reads the engine's progress to its end. An error that the
  // engine reports inside the progress fails the call with its message.
  virtual core::Status ImagePull(const core::Context& ctx, const std::string& image,
                                 const ImagePullOptions& options) = 0;
  // POST /networks/create
  virtual core::Result<NetworkCreateResponse> NetworkCreate(
      const core::Context& ctx, const std::string& name, const NetworkCreateOptions& options) = 0;
  // GET /networks: those whose labels match every one of `labels` ("key=value"
  // or "key").
  virtual core::Result<std::vector<NetworkSummary>> NetworkList(
      const core::Context& ctx, const std::vector<std::string>& labels) = 0;
  // DELETE /networks/{id}
  virtual core::Status NetworkRemove(const core::Context& ctx, const std::string& id) = 0;
  // GET /_ping
  virtual core::Result<PingResult> Ping(const core::Context& ctx) = 0;
  // POST /volumes/create
  virtual core::Result<Volume> VolumeCreate(const core::Context& ctx,
                                            const VolumeCreateOptions& options) = 0;
  // GET /volumes/{name}: a volume that is not there is a not-found error.
  virtual core::Result<Volume> VolumeInspect(const core::Context& ctx, const std::string& name) = 0;
  // GET /volumes: those whose labels match every one of `labels` ("key=value"
  // or "key").
  virtual core::Result<std::vector<Volume>> VolumeList(const core::Context& ctx,
                                                       const std::vector<std::string>& labels) = 0;
  // DELETE /volumes/{name}
  virtual core::Status VolumeRemove(const core::Context& ctx, const std::string& name,
                                    bool force) = 0;
};

}  // namespace runner::docker
