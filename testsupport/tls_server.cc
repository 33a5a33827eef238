/*
 * Runs a small HTTPS server whose single background thread accepts and serves one connection at a
 * time. The constructor loads the certificate, binds the listener and starts the thread, which
 * sleeps in poll until a client or the wake pipe needs it. Stop sets a flag, interrupts the
 * current connection, wakes the thread and joins it before closing descriptors. One mutex guards
 * the recorded request lines and the descriptor being served, which both threads touch.
 */
#include "testsupport/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr int kIoTimeoutSeconds = 30;

std::string OpenSslError(const std::string& what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return "tls server: " + what + ": " + text;
}

template <class T, class Read>
T* FromPem(const std::string& pem, Read read) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return bio ? read(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

}  // namespace

struct TlsServer::Context {
  SSL_CTX* ssl = nullptr;
  ~Context() { SSL_CTX_free(ssl); }
};

TlsServer::TlsServer(const std::string& certificate_pem, const std::string& key_pem)
    : ctx_(std::make_shared<Context>()) {
  ctx_->ssl = SSL_CTX_new(TLS_server_method());
  if (ctx_->ssl == nullptr) throw std::runtime_error(OpenSslError("SSL_CTX_new"));
  X509* cert = FromPem<X509>(certificate_pem, PEM_read_bio_X509);
  EVP_PKEY* key = FromPem<EVP_PKEY>(key_pem, PEM_read_bio_PrivateKey);
  bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx_->ssl, cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_->ssl, key) == 1;
  // The SSL context holds its own references by now, so these are released on success and failure
  // alike.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error(OpenSslError("loading the certificate and key"));

  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("tls server: pipe failed");
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    throw std::runtime_error(std::string("tls server: listen failed: ") + strerror(errno));
  }
  socklen_t len = sizeof addr;
  // Binding to port 0 made the kernel choose a port; this reads back which one.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TlsServer::~TlsServer() { Stop(); }

std::string TlsServer::Url(std::string_view host) const {
  return "https://" + std::string(host) + ":" + std::to_string(port_);
}

std::vector<std::string> TlsServer::RequestLines() const {
  std::lock_guard lock(mu_);
  return request_lines_;
}

void TlsServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_.load() || fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops talking does not hold the server forever.
    timeval timeout{kIoTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    {
      std::lock_guard lock(mu_);
      // Checked again under the lock Stop uses: either Stop sees serving_fd_ and shuts it down, or
      // this thread sees the flag and quits.
      if (stopping_.load()) {
        close(fd);
        return;
      }
      serving_fd_ = fd;
    }
    Serve(fd);
    std::lock_guard lock(mu_);
    // Cleared before close and under the lock, so Stop cannot shut down a descriptor number that
    // has since been reused.
    serving_fd_ = -1;
    close(fd);
  }
}

void TlsServer::Serve(int fd) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_->ssl), SSL_free);
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ++failed_handshakes_;
    ERR_clear_error();
    return;
  }
  std::string head;
  char buf[4096];
  // A head may arrive over several reads, so the blank line is sought in everything gathered so
  // far.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) {
      ERR_clear_error();
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply, so a client that has its answer finds its line listed. "GET /a
    // HTTP/1.1" is kept without its line ending.
    request_lines_.push_back(head.substr(0, head.find("\r\n")));
  }
  static constexpr std::string_view kReply =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  SSL_write(ssl.get(), kReply.data(), static_cast<int>(kReply.size()));
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

void TlsServer::Stop() {
  // A second call does nothing, so an explicit Stop and the destructor can both run. Descriptors
  // are closed only after the join, as the thread polls them until then.
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard lock(mu_);
      stopping_.store(true);
      if (serving_fd_ >= 0) shutdown(serving_fd_, SHUT_RDWR);
    }
    if (wake_[1] >= 0) {
      char b = 1;
      (void)!write(wake_[1], &b, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  });
}

}  // namespace testsupport
