// The Transport on libcurl, and the process's default transport.
//
// Each exchange runs on the calling thread in a curl multi handle of its own,
// so a context that ends wakes the wait at once (curl_multi_wakeup) instead
// of at curl's next progress tick. Finished handles go back to a small idle
// pool; a later exchange with the same host reuses the pooled connection.
//
// Behaviour every caller relies on:
// - redirects are never followed: a 3xx is returned as it came;
// - "Expect: 100-continue" is never sent, and no Content-Type is added that
//   the caller did not set;
// - a body longer than Request::max_body fails the exchange (unless on_body
//   takes it);
// - only http and https URLs are fetched;
// - proxies and trusted certificate authorities come from NetworkSettings
//   (the process's environment, read when the transport is made) and from
//   nowhere else: libcurl's own reading of proxy variables is off;
// - TLS peers are always verified: their certificate must chain to a trusted
//   authority and name the host;
// - errors read `Post "http://host/path": cause`, the cause being the
//   context's sentinel (core::Canceled, core::DeadlineExceeded, wrapped) when
//   the context or the request's time-out ended the exchange, and naming the
//   proxy (without its credentials) when the failure was the proxy's: it
//   could not be reached, its TLS handshake failed, it refused the tunnel;
// - a 407 from a proxy fails the exchange (for http:// too, where it would
//   otherwise read as the service's reply) and is logged at warn, naming
//   the proxy.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.h"
#include "runner/httpclient/transport.h"

namespace runner::httpclient {

// Ignores SIGPIPE for the whole process (a peer that closes a socket must
// not kill the runner). Idempotent and thread-safe; call it early in main,
// before other threads start. A child process that wants the default
// SIGPIPE disposition resets it after fork. libcurl's own global set-up
// waits for the first CurlTransport, so a command that makes no HTTP call
// never pays for it.
void InitProcess();

// How the environment says servers are reached, in the form the platform's
// HTTP clients read it.
//
// The proxy of a request is the one for its URL's scheme: http_proxy (else
// HTTP_PROXY) for http://, https_proxy (else HTTPS_PROXY) for https://;
// the lower-case name wins when both are set, and an empty value counts as
// unset. A request goes direct when its host is listed in no_proxy (else
// NO_PROXY: comma-separated entries, each a name matching that host and
// every name below it, a leading "." ignored, an IP address or CIDR range,
// any of them with ":port" to match that port only, or "*" for every host),
// when it dials a Unix socket, and when its host is loopback (localhost,
// 127.0.0.0/8, ::1), whatever the variables say.
//
// SSL_CERT_FILE (a PEM bundle) takes the place of the default bundle file
// and SSL_CERT_DIR (a directory of hashed certificate names, as `openssl
// rehash` makes them) the place of the default certificate directory, for
// servers and HTTPS proxies alike; each leaves the other default as it is.
// A bundle that cannot be used (missing, unreadable, no certificate in it)
// adds no authority, and the certificate directory still applies.
struct NetworkSettings {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  std::string ca_file;
  std::string ca_dir;

  // The settings from variables that `lookup` finds (nullopt: not set).
  static NetworkSettings FromEnvironment(
      const std::function<std::optional<std::string>(std::string_view name)>& lookup);
  // From the process's environment.
  static NetworkSettings FromProcessEnvironment();

  // One warning for each certificate variable that names what cannot be
  // used, naming the variable and its file; empty when both are fine.
  std::vector<std::string> TrustWarnings() const;
};

// Whether no_proxy's `list` sends a request for `host` on `port` direct.
bool NoProxyMatches(std::string_view list, std::string_view host, int port);

class CurlTransport final : public Transport {
 public:
  // With the settings of the process's environment.
  CurlTransport();
  explicit CurlTransport(NetworkSettings settings);
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& request) override;

  // Closes the pooled connections that no exchange is using.
  void CloseIdleConnections();

 private:
  struct Session;
  std::unique_ptr<Session> TakeSession() EXCLUDES(mu_);
  void ReturnSession(std::unique_ptr<Session> session) EXCLUDES(mu_);

  const NetworkSettings settings_;
  // SSL_CERT_FILE names a bundle that loads: libcurl refuses every TLS
  // exchange for one that does not, certificate directory and all.
  const bool ca_file_usable_;
  core::Mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_ GUARDED_BY(mu_);
};

// The process-wide CurlTransport used when a caller names none.
std::shared_ptr<CurlTransport> DefaultTransport();

}  // namespace runner::httpclient
