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
// - only http and https URLs are fetched; a Unix-socket request ignores the
//   proxy settings of the environment, other requests honour them;
// - errors read `Post "http://host/path": cause`, the cause being the
//   context's sentinel (core::Canceled, core::DeadlineExceeded, wrapped) when
//   the context or the request's time-out ended the exchange.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "runner/httpclient/transport.h"

namespace runner::httpclient {

// Ignores SIGPIPE for the whole process (a peer that closes a socket must
// not kill the runner). Idempotent and thread-safe; call it early in main,
// before other threads start. A child process that wants the default
// SIGPIPE disposition resets it after fork. libcurl's own global set-up
// waits for the first CurlTransport, so a command that makes no HTTP call
// never pays for it.
void InitProcess();

class CurlTransport final : public Transport {
 public:
  CurlTransport();
  ~CurlTransport() override;
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& request) override;

  // Closes the pooled connections that no exchange is using.
  void CloseIdleConnections();

 private:
  struct Session;
  std::unique_ptr<Session> TakeSession();
  void ReturnSession(std::unique_ptr<Session> session);

  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;
};

// The process-wide CurlTransport used when a caller names none.
std::shared_ptr<CurlTransport> DefaultTransport();

}  // namespace runner::httpclient
