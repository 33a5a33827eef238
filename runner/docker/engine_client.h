// DockerClient over HTTP: the Docker Engine API on a Unix socket (or a TCP
// address), through the runner's HTTP Transport.
//
// The API version is negotiated on first use: GET /_ping, and the lower of
// the engine's "Api-Version" and ours (kMaxApiVersion) prefixes every later
// path ("/v1.41/containers/create"). An explicit Ping negotiates as well.
// Answers 2xx and 304 are success; any other status becomes an error that
// reads "Error response from daemon: <the engine's message>", with a 404
// recognisable by IsNotFound.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/mutex.h"
#include "runner/docker/client.h"
#include "runner/httpclient/transport.h"

namespace runner::json {
struct LooseField;
}

namespace runner::docker {

class EngineClient final : public DockerClient {
 public:
  static constexpr std::string_view kMaxApiVersion = "1.41";
  // Used when the engine's ping names no version (engines older than 1.25).
  static constexpr std::string_view kFallbackApiVersion = "1.24";

  // `host` is "unix:///path/to/docker.sock", "tcp://host:port" or an
  // "http://" / "https://" address.
  static core::Result<std::shared_ptr<EngineClient>> Create(
      const std::string& host, std::shared_ptr<httpclient::Transport> transport);

  // The negotiated version; empty before the first successful ping.
  std::string ApiVersion() const;

  core::Status Close() override;
  core::Result<ContainerCreateResponse> ContainerCreate(const core::Context& ctx,
                                                        const ContainerConfig& config,
                                                        const HostConfig& host_config,
                                                        const std::string& name) override;
  core::Result<std::vector<ContainerSummary>> ContainerList(
      const core::Context& ctx, const ContainerListOptions& options) override;
  core::Status ContainerLogs(const core::Context& ctx, const std::string& id,
                             const ContainerLogsOptions& options, const StreamSink& sink) override;
  core::Status ContainerRemove(const core::Context& ctx, const std::string& id,
                               const ContainerRemoveOptions& options) override;
  core::Status ContainerStart(const core::Context& ctx, const std::string& id) override;
  core::Status ContainerStop(const core::Context& ctx, const std::string& id,
                             const ContainerStopOptions& options) override;
  core::Result<WaitResponse> ContainerWait(const core::Context& ctx, const std::string& id,
                                           std::string_view condition) override;
  core::Result<ImageInspect> ImageInspectWithRaw(const core::Context& ctx,
                                                 const std::string& image) override;
  core::Status ImagePull(const core::Context& ctx, const std::string& image,
                         const ImagePullOptions& options) override;
  core::Result<NetworkCreateResponse> NetworkCreate(const core::Context& ctx,
                                                    const std::string& name,
                                                    const NetworkCreateOptions& options) override;
  core::Result<std::vector<NetworkSummary>> NetworkList(
      const core::Context& ctx, const std::vector<std::string>& labels) override;
  core::Status NetworkRemove(const core::Context& ctx, const std::string& id) override;
  core::Result<PingResult> Ping(const core::Context& ctx) override EXCLUDES(mu_);
  core::Result<Volume> VolumeCreate(const core::Context& ctx,
                                    const VolumeCreateOptions& options) override;
  core::Result<Volume> VolumeInspect(const core::Context& ctx, const std::string& name) override;
  core::Result<std::vector<Volume>> VolumeList(const core::Context& ctx,
                                               const std::vector<std::string>& labels) override;
  core::Status VolumeRemove(const core::Context& ctx, const std::string& name, bool force) override;

 private:
  struct Call;

  EngineClient(std::string base_url, std::string unix_socket,
               std::shared_ptr<httpclient::Transport> transport);

  core::Result<std::string> Version(const core::Context& ctx) EXCLUDES(mu_);
  // Sends a call under the negotiated version; a non-success status becomes
  // the engine's error.
  core::Result<httpclient::Response> Do(const core::Context& ctx, const Call& call);
  // Sends a create call and reads the new object's id from the reply, and
  // the engine's warnings through `warnings`; `what` names the call in the
  // error of a reply that is no JSON.
  core::Result<std::string> DoCreate(const core::Context& ctx, const Call& call,
                                     std::string_view what, const json::LooseField& warnings);

  const std::string base_url_;
  const std::string unix_socket_;
  const std::shared_ptr<httpclient::Transport> transport_;
  std::atomic<bool> closed_{false};
  mutable core::Mutex mu_;
  std::optional<std::string> version_ GUARDED_BY(mu_);
};

}  // namespace runner::docker
