/*
 * Answers ordinary requests by repeating them through an HTTP client, and a CONNECT by relaying
 * raw bytes between two sockets. Both paths take only the port from the requested authority and
 * connect to 127.0.0.1. The server underneath keeps the record of requests that the tests read.
 */
#include "testsupport/recording_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>

#include "core/context.h"
#include "runner/httpclient/curl_transport.h"

namespace testsupport {

namespace {

// The port of an authority "host:port" ("" or no port: `fallback`).
std::optional<int> PortOf(std::string_view authority, int fallback) {
  auto colon = authority.rfind(':');
  // In "[::1]" the last colon belongs to the address, so the closing bracket selects the fallback;
  // "[::1]:8080" goes on and gives 8080.
  if (colon == std::string_view::npos || authority.ends_with(']')) return fallback;
  int port = 0;
  for (char c : authority.substr(colon + 1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    port = port * 10 + (c - '0');
    // Checking after each digit means port never exceeds 655359, so a long run of digits cannot
    // overflow the int.
    if (port > 65535) return std::nullopt;
  }
  // "host:" and "host:0" both arrive here with 0 and count as a bad authority.
  return port == 0 ? std::nullopt : std::optional<int>(port);
}

// These headers describe one connection, and the proxy has a separate one on each side.
// Content-Length is dropped with them, although HTTP counts it as end-to-end, because the body is
// passed on as a string that carries its own size.
bool IsHopByHop(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "connection" || lower == "proxy-connection" || lower == "keep-alive" ||
         lower == "proxy-authorization" || lower == "te" || lower == "trailer" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

HttpReply BadGateway(const std::string& why) {
  return HttpReply{.status = 502, .body = "proxy: " + why + "\n", .close = true};
}

// Sends an absolute-form request on to the loopback server at its port.
HttpReply Forward(runner::httpclient::CurlTransport& transport, const HttpRequest& req) {
  constexpr std::string_view kScheme = "http://";
  if (!req.target.starts_with(kScheme)) return BadGateway("not an absolute http URL");
  std::string_view rest = std::string_view(req.target).substr(kScheme.size());
  auto path_start = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, path_start);
  std::string path =
      path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (path.front() == '?') path = "/" + path;
  std::optional<int> port = PortOf(authority, 80);
  if (!port) return BadGateway("bad authority " + std::string(authority));

  runner::httpclient::Request out;
  out.method = req.method;
  out.url = "http://127.0.0.1:" + std::to_string(*port) + path;
  for (const auto& [name, value] : req.headers) {
    if (!IsHopByHop(name)) out.headers.emplace_back(name, value);
  }
  out.body = req.body;
  out.timeout = std::chrono::seconds(60);
  auto reply = transport.RoundTrip(core::Context::Background(), out);
  if (!reply) return BadGateway(reply.error().Message());
  HttpReply back{.status = reply->status, .body = std::move(reply->body)};
  for (auto& [name, value] : reply->headers) {
    if (!IsHopByHop(name)) back.headers.emplace_back(std::move(name), std::move(value));
  }
  return back;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until either side closes.
void Relay(int a, int b) {
  char buf[16 * 1024];
  for (;;) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      // A hang-up or an error also sets revents, without POLLIN; recv then returns 0 or less,
      // which ends the relay.
      ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Index 1 - i is the other side: what comes from a goes to b, and the reverse. A failed send
      // ends both directions.
      if (!SendAllTo(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

void Tunnel(const HttpRequest& req, int client) {
  std::optional<int> port = PortOf(req.target, 0);
  // An unusable port and a refused connection both become -1, so they share the one 502 answer.
  int upstream = port ? ConnectLoopback(*port) : -1;
  if (upstream < 0) {
    SendAllTo(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  // The 200 has to go out before any relayed byte, because the client takes everything after that
  // header as coming from the far end. Only upstream was opened here, so only it is closed.
  if (SendAllTo(client, "HTTP/1.1 200 Connection established\r\n\r\n")) Relay(client, upstream);
  close(upstream);
}

}  // namespace

RecordingProxy::RecordingProxy() {
  // No proxy of its own, whatever the test process's environment says.
  auto transport =
      std::make_shared<runner::httpclient::CurlTransport>(runner::httpclient::NetworkSettings{});
  // The handler holds a share of the transport, which keeps it alive after the constructor
  // returns.
  server_.Handle("*", "/{target...}",
                 [transport](const HttpRequest& req) { return Forward(*transport, req); });
  server_.HandleTakeover("CONNECT", "/{target...}", Tunnel);
}

}  // namespace testsupport
