// A small HTTP/1.1 server for tests: the base of every service double (job
// service, object store, release server, Docker Engine).
//
// It listens on 127.0.0.1 at an ephemeral port and, when asked, on a Unix
// socket path as well; every connection gets its own thread and may carry
// several requests (keep-alive). Each request is recorded before it is
// answered, then matched against the routes:
//
//   testsupport::HttpServer server;
//   server.Reply("GET", "/v1/things/{id}", {.status = 200, .body = "{}"});
//   server.Handle("POST", "/v1/things", [](const testsupport::HttpRequest& r) {
//     return testsupport::HttpReply{.status = 201, .body = r.body};
//   });
//   ... point the code under test at server.Url() ...
//   EXPECT_EQ(server.Requests().size(), 2u);
//
// Routes. A route is a method ("*" or "" for any) and a path pattern.
// Patterns match the request's path (before "?", still percent-encoded)
// segment by segment; a segment "{name}" matches any one non-empty segment,
// a last segment "{name...}" matches the rest of the path (also nothing).
// Matched values land in HttpRequest::params. The route added LAST wins
// among those that match, so a double installs its defaults and a test
// overrides one route later. No match: 404 with "no route for METHOD PATH".
//
// Replies can be delayed, held until a Gate is released, cut off (drop the
// connection instead of replying, or send only part of the body), or
// streamed as chunks by a StreamHandler (a follow-style endpoint). Waits end
// early when the server stops or the client closes its connection. A
// TakeoverHandler gets the connection itself after the request's head (a
// proxy's CONNECT tunnel).
//
// A handler runs on the connection's thread, several at once when clients
// send concurrently: guard the double's own state. An exception from a
// handler becomes a 500 reply carrying its message.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runner/httpclient/transport.h"

namespace testsupport {

using Headers = runner::httpclient::Headers;

// One request as the server received it.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path, then "?" and the query when there is one
  // The target's path before "?", still percent-encoded; from the absolute
  // form a proxy's client sends ("http://host/path"), its path.
  std::string path;
  std::string query;                          // the target after "?", without it
  Headers headers;                            // in arrival order, names as sent
  std::string body;                           // the whole body (a chunked one reassembled)
  std::map<std::string, std::string> params;  // values of the route's {name} segments
  bool via_unix_socket = false;
  uint64_t connection = 0;  // which connection it came on: 1, 2, ... in accept order

  // The first value of a header, any letter case.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of a query parameter, percent-decoded ("+" is a blank).
  std::optional<std::string> QueryParam(std::string_view name) const;
};

// Holds replies until released. Share one among replies; Release lets every
// held reply (and every later one) go. A held reply also ends when its client
// disconnects or the server stops, then without a reply.
class Gate {
 public:
  void Release();
  bool Released() const;
  // How many replies are waiting at the gate now.
  int Waiting() const;
  // Waits until at least `n` replies wait at the gate; false after `timeout`.
  bool WaitForWaiting(int n, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;

 private:
  friend class HttpServer;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool released_ = false;
  int waiting_ = 0;
};

struct HttpReply {
  int status = 200;
  Headers headers{};  // Content-Length is added unless given here
  std::string body{};
  // Waited before anything is sent.
  std::chrono::milliseconds delay{0};
  // When set, the reply waits for the gate after the delay.
  std::shared_ptr<Gate> hold{};
  // Close the connection without sending anything.
  bool drop = false;
  // Announce the whole body's length but send only this many bytes of it,
  // then close the connection: a reply cut off in transit.
  std::optional<size_t> truncate_at{};
  // Close the connection after this reply ("Connection: close").
  bool close = false;
};

// The response side of a StreamHandler: a chunked reply written piece by
// piece. Writes fail (return false) once the client has gone.
class HttpStream {
 public:
  // Sends the status line and headers. Called by the first Write when the
  // handler has not called it.
  bool Start(int status = 200, Headers headers = {});
  // Sends one chunk at once (an empty piece is skipped).
  bool Write(std::string_view piece);
  // True when the client closed its connection or the server is stopping.
  bool ClientGone() const;
  // Waits until the client closes (or the server stops); false after `timeout`.
  bool WaitClientGone(std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;
  // Ends the answer without its last chunk and closes the connection, as a
  // peer that goes away in the middle does.
  void Abort() { aborted_ = true; }

 private:
  friend class HttpServer;
  HttpStream(int fd, const std::atomic<bool>* stopping) : fd_(fd), stopping_(stopping) {}
  bool SendAll(std::string_view data);
  int fd_;
  const std::atomic<bool>* stopping_;
  bool started_ = false;
  bool failed_ = false;
  bool aborted_ = false;
};

using Handler = std::function<HttpReply(const HttpRequest&)>;
using StreamHandler = std::function<void(const HttpRequest&, HttpStream&)>;
// Given the connection's descriptor once the request has been read; writes
// its own answer and anything after it. The server closes the connection
// when the handler returns, and shuts it down when it stops (which ends the
// handler's reads). Only for exchanges whose client waits for the answer
// before sending more (CONNECT): bytes read ahead are not handed over.
using TakeoverHandler = std::function<void(const HttpRequest&, int fd)>;

// Sends all of `data` on the socket `fd`, going on after short sends and
// interruptions, without raising SIGPIPE; false once the peer has gone. The
// server's own writes and a takeover handler's go through it.
bool SendAllTo(int fd, std::string_view data);

struct HttpServerOptions {
  bool tcp = true;            // listen on 127.0.0.1 at an ephemeral port
  std::string unix_socket{};  // also listen here when set (a stale file is replaced)
};

class HttpServer {
 public:
  HttpServer();
  explicit HttpServer(HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:<port>" (TCP listener only).
  std::string Url() const;
  int Port() const { return port_; }
  const std::string& UnixSocket() const { return options_.unix_socket; }

  // Routes; see the top of this file for patterns and precedence.
  void Handle(std::string method, std::string pattern, Handler handler);
  void HandleStream(std::string method, std::string pattern, StreamHandler handler);
  void HandleTakeover(std::string method, std::string pattern, TakeoverHandler handler);
  // The same reply every time.
  void Reply(std::string method, std::string pattern, HttpReply reply);
  // The replies in order, one per request; the last one repeats.
  void ReplySequence(std::string method, std::string pattern, std::vector<HttpReply> replies);

  // Every request received so far, in arrival order.
  std::vector<HttpRequest> Requests() const;
  // Those whose method and path match a route-style pattern.
  std::vector<HttpRequest> Requests(std::string_view method, std::string_view pattern) const;
  void ClearRequests();
  // Waits until at least `n` requests have arrived; false after `timeout`.
  bool WaitForRequests(size_t n, std::chrono::nanoseconds timeout = std::chrono::seconds(30)) const;
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }
  // Connections whose client closed while the server was still replying
  // (during a delay, a hold or a stream).
  int ClientDisconnects() const { return client_disconnects_.load(); }

  // Closes the listeners and every connection, ends all waits, joins the
  // threads. Called by the destructor.
  void Stop();

 private:
  struct Route;
  struct Connection;
  void Listen();
  void AcceptLoop();
  void Serve(Connection* conn);
  const Route* Match(const HttpRequest& request, std::map<std::string, std::string>* params) const;
  void AddRoute(Route route);
  // Waits `delay` and then the gate; false when the client went away or the
  // server stopped first.
  bool WaitBeforeReply(int fd, const HttpReply& reply);
  void ReapFinished();

  HttpServerOptions options_;
  int port_ = 0;
  int tcp_fd_ = -1;
  int unix_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> client_disconnects_{0};

  mutable std::mutex routes_mu_;
  std::vector<std::shared_ptr<Route>> routes_;

  mutable std::mutex requests_mu_;
  mutable std::condition_variable requests_cv_;
  std::vector<HttpRequest> requests_;

  std::mutex conns_mu_;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::thread acceptor_;
  std::once_flag stop_once_;
};

}  // namespace testsupport
