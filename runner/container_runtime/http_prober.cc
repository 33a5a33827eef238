/*
 * Sends one GET over the given Unix socket and turns the outcome into a status: a transport error
 * is wrapped with the socket's path, and an answer other than 200 is reported with its code.
 */
#include <string>

#include "runner/container_runtime/detect.h"
#include "runner/httpclient/curl_transport.h"

namespace runner::container_runtime {
namespace {

constexpr std::chrono::seconds kProbeTimeout{3};

}  // namespace

core::Status HttpProber::Probe(const core::Context& ctx, const std::string& socket_path) {
  // A client of its own: nothing of a probe lingers in a shared pool.
  httpclient::CurlTransport transport;
  httpclient::Request request;
  request.method = "GET";
  // The connection goes to unix_socket; "localhost" only fills the host part that an http URL
  // needs.
  request.url = "http://localhost/_ping";
  request.unix_socket = socket_path;
  request.timeout = kProbeTimeout;
  auto response = transport.RoundTrip(ctx, request);
  if (!response) {
    return core::Fail(
        core::Wrap(response.error(), "failed to ping container runtime at " + socket_path));
  }
  if (response->status != 200) {
    return core::Fail("container runtime at " + socket_path + " returned status " +
                      std::to_string(response->status));
  }
  return core::Ok();
}

}  // namespace runner::container_runtime
