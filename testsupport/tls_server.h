// A loopback HTTPS server double: it listens on 127.0.0.1 at an ephemeral
// port, presents the certificate it was given, answers each request that
// got through the handshake with 200 and the body "ok", and closes the
// connection. What a client makes of the certificate (trusted, refused) is
// the test's to see; the server records the request line of every request
// that reached it.
//
//   testsupport::TestAuthority ca("Test CA");
//   auto issued = ca.Issue("jobs.example.test");
//   testsupport::TlsServer server(issued.certificate_pem, issued.key_pem);
//   ... GET server.Url("localhost") ...
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class TlsServer {
 public:
  TlsServer(const std::string& certificate_pem, const std::string& key_pem);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int Port() const { return port_; }
  // "https://<host>:<port>"
  std::string Url(std::string_view host) const;
  // The request line of each request served, in arrival order.
  std::vector<std::string> RequestLines() const;
  // Handshakes that failed (the client refused the certificate, say).
  int FailedHandshakes() const { return failed_handshakes_.load(); }

  // Closes the listener and a connection in progress, joins the thread.
  // Called by the destructor.
  void Stop();

 private:
  struct Context;
  void AcceptLoop();
  void Serve(int fd);

  std::shared_ptr<Context> ctx_;
  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> failed_handshakes_{0};
  mutable std::mutex mu_;
  int serving_fd_ = -1;
  std::vector<std::string> request_lines_;
  std::thread acceptor_;
  std::once_flag stop_once_;
};

}  // namespace testsupport
