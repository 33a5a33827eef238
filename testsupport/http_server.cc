/*
 * Runs a small scripted HTTP/1.x server on loopback TCP, a unix socket or both, with one thread
 * per connection. The accept loop hands each socket to Serve, which reads a request, finds its
 * route, records it, and then lets the route reply, stream or take the socket over. Routes,
 * recorded requests and connections each have their own mutex, while the stop flag is atomic and
 * polled by the waiting loops. Stop wakes the acceptor through a pipe, shuts the open sockets down
 * and joins their threads, in that order.
 */
#include "testsupport/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "testsupport/eventually.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
// Limits the text buffered while looking for a delimiter. It is tested before each read, so the
// buffer can pass it by one chunk.
constexpr size_t kMaxHead = 1 << 20;
// The longest single poll while waiting on a client. A stop or a released gate does not wake that
// poll, so this is about how late either is noticed.
constexpr int kWaitSliceMs = 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The inner cast matters: std::tolower is undefined for negative values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Drops one leading slash and keeps empty pieces: "/a//b/" gives "a", "", "b", "", and "/" gives
// one empty piece. A trailing slash therefore makes a different path.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Matches a route pattern against a path; fills `params` on a match.
bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params) {
  auto want = Segments(pattern);
  auto got = Segments(path);
  // Collected aside, so a pattern that fails halfway leaves the caller's map alone. Match relies
  // on this, as it tries route after route with the same map.
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < want.size(); ++i) {
    std::string_view w = want[i];
    bool is_param = w.size() >= 2 && w.front() == '{' && w.back() == '}';
    // A last segment like {rest...} takes all that is left, slashes included: /f/{rest...} against
    // /f/a/b gives rest = "a/b". It also matches plain /f, with an empty value.
    if (is_param && w.ends_with("...}") && i + 1 == want.size()) {
      std::string rest;
      for (size_t j = i; j < got.size(); ++j) {
        if (j > i) rest += '/';
        rest += got[j];
      }
      // The 5 is the opening brace plus the four characters of "...}".
      found[std::string(w.substr(1, w.size() - 5))] = rest;
      if (params != nullptr) *params = std::move(found);
      return true;
    }
    if (i >= got.size()) return false;
    if (is_param) {
      // An ordinary parameter needs some text, so /jobs/{id} does not match /jobs/.
      if (got[i].empty()) return false;
      found[std::string(w.substr(1, w.size() - 2))] = std::string(got[i]);
    } else if (w != got[i]) {
      return false;
    }
  }
  // The loop has used up the pattern; a path with segments left over is no match.
  if (want.size() != got.size()) return false;
  if (params != nullptr) *params = std::move(found);
  return true;
}

// An empty method or "*" on the wanted side stands for any method; otherwise the names must be
// equal, case included.
bool MethodMatches(std::string_view want, std::string_view got) {
  return want.empty() || want == "*" || want == got;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a query: "a+b%21" becomes "a b!". A percent sign without two hex
// digits after it is kept as it is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string StatusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(Reason(status)) + "\r\n";
}

std::string HexSize(size_t n) {
  // Two hex digits per byte hold the largest size_t, so to_chars cannot run out of room.
  std::array<char, 2 * sizeof n> digits;
  return std::string(digits.data(), std::to_chars(digits.begin(), digits.end(), n, 16).ptr);
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return runner::httpclient::FindHeader(headers, name).has_value();
}

// Asks without waiting. POLLRDHUP also reports a peer that has shut down only its sending side, so
// a half-closed client counts as gone.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Buffered reads of one connection.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // The text before the next "\r\n\r\n" (a request head) or "\r\n" (a
  // line), consuming the delimiter. nullopt: connection closed, or more
  // than kMaxHead without one.
  std::optional<std::string> ReadHead() { return ReadThrough("\r\n\r\n"); }
  std::optional<std::string> ReadLine() { return ReadThrough("\r\n"); }

  // Takes just n bytes off the buffer, so the bytes of a following request stay for the next read.
  // On failure `out` is left as it was.
  bool ReadN(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

 private:
  std::optional<std::string> ReadThrough(std::string_view delimiter) {
    for (;;) {
      if (auto end = buf_.find(delimiter); end != std::string::npos) {
        std::string text = buf_.substr(0, end);
        buf_.erase(0, end + delimiter.size());
        return text;
      }
      if (buf_.size() > kMaxHead || !Fill()) return std::nullopt;
    }
  }

  bool Fill() {
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // An interrupted call says nothing about the connection, so it is repeated. End of stream
      // and any other error look the same to the callers.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
};

// kClosed also covers a head that grew too long, and ends the connection without an answer; kBad
// gets a 400 first.
enum class ReadResult { kOk, kClosed, kBad };

// Reads one request with its body. The same Reader must serve the whole connection, since it may
// already hold the start of the next request. `req` can be partly filled when the result is not
// kOk.
ReadResult ReadRequest(int fd, Reader& reader, HttpRequest* req, bool* keep_alive) {
  auto head = reader.ReadHead();
  if (!head) return ReadResult::kClosed;
  std::string_view rest(*head);
  auto line_end = rest.find("\r\n");
  std::string_view request_line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view() : rest.substr(line_end + 2);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  // The first and the last space bound the target. Without any space sp1 is npos; with a single
  // one both searches find the same position.
  if (sp1 == std::string_view::npos || sp2 == sp1) return ReadResult::kBad;
  req->method = std::string(request_line.substr(0, sp1));
  req->target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = request_line.substr(sp2 + 1);
  if (!version.starts_with("HTTP/1.")) return ReadResult::kBad;
  // The absolute form a client sends through a proxy ("GET http://host/path
  // HTTP/1.1"): routed by its path, as HTTP/1.1 servers must accept it.
  std::string_view origin = req->target;
  if (size_t scheme = origin.find("://");
      scheme != std::string_view::npos && origin.substr(0, scheme).find('/') == std::string::npos) {
    size_t slash = origin.find('/', scheme + 3);
    origin = slash == std::string_view::npos ? "/" : origin.substr(slash);
  }
  auto q = origin.find('?');
  req->path = std::string(origin.substr(0, q));
  req->query = q == std::string_view::npos ? "" : std::string(origin.substr(q + 1));
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return ReadResult::kBad;
    req->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(Trim(line.substr(colon + 1))));
  }
  // The version sets the default: HTTP/1.1 stays open unless the client says "close", other 1.x
  // versions close unless it says "keep-alive".
  std::string connection = Lower(req->Header("Connection").value_or(""));
  *keep_alive = version == "HTTP/1.1" ? connection != "close" : connection == "keep-alive";

  std::string te = Lower(req->Header("Transfer-Encoding").value_or(""));
  auto length_text = req->Header("Content-Length");
  bool has_body = te.find("chunked") != std::string::npos || (length_text && *length_text != "0");
  // The client may hold its body back until it sees the interim answer, so this has to go out
  // before the body is read.
  if (has_body && Lower(req->Header("Expect").value_or("")) == "100-continue") {
    if (!SendAllTo(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return ReadResult::kClosed;
  }
  // Chunked framing wins: a Content-Length beside it is ignored.
  if (te.find("chunked") != std::string::npos) {
    for (;;) {
      auto size_line = reader.ReadLine();
      if (!size_line) return ReadResult::kClosed;
      size_t size = 0;
      size_t i = 0;
      // Stops at the first character that is not a hex digit, which skips a chunk extension:
      // "1a;x" reads as 1 * 16 + 10 = 26.
      for (; i < size_line->size() && HexDigit((*size_line)[i]) >= 0; ++i) {
        size = size * 16 + static_cast<size_t>(HexDigit((*size_line)[i]));
      }
      if (i == 0) return ReadResult::kBad;
      // The zero chunk ends the body. The trailers are read and dropped, so that the next request
      // begins at the front of the buffer.
      if (size == 0) {
        for (;;) {  // trailers up to the empty line
          auto trailer = reader.ReadLine();
          if (!trailer) return ReadResult::kClosed;
          if (trailer->empty()) break;
        }
        break;
      }
      if (!reader.ReadN(size, &req->body)) return ReadResult::kClosed;
      // The line end after a chunk is framing, so it is read into a string of its own and stays
      // out of the body.
      std::string crlf;
      if (!reader.ReadN(2, &crlf)) return ReadResult::kClosed;
    }
  } else if (length_text) {
    size_t length = 0;
    for (char c : *length_text) {
      // A sign or an inner space makes the request bad; an empty value reads as 0.
      if (!std::isdigit(static_cast<unsigned char>(c))) return ReadResult::kBad;
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (!reader.ReadN(length, &req->body)) return ReadResult::kClosed;
  }
  return ReadResult::kOk;
}

}  // namespace

bool SendAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
    // default end the whole process. send may accept only part of the data, and the loop goes on
    // with the rest.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// ---- HttpRequest ----

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  return runner::httpclient::FindHeader(headers, name);
}

// Returns the first match. Pairs are split before they are decoded, so an encoded "%26" does not
// cut a value in two. The query "a=1&b" gives "1" for a, "" for b and nullopt for c.
std::optional<std::string> HttpRequest::QueryParam(std::string_view name) const {
  std::string_view rest(query);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    if (QueryUnescape(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? "" : QueryUnescape(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// ---- Gate ----

void Gate::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  // This wakes waiters on the variable, but held replies are not among them: WaitBeforeReply polls
  // released_ and follows within about one slice.
  cv_.notify_all();
}

bool Gate::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

int Gate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// Looks at the replies held at the moment, not at a total: the count falls again when a reply
// leaves the gate.
bool Gate::WaitForWaiting(int n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitFor(cv_, lock, timeout, [&] { return waiting_ >= n; });
}

// ---- HttpStream ----

bool HttpStream::SendAll(std::string_view data) {
  // Failure sticks: after a failed send or a server stop, later calls return false without
  // touching the socket.
  if (failed_ || stopping_->load()) {
    failed_ = true;
    return false;
  }
  if (!SendAllTo(fd_, data)) failed_ = true;
  return !failed_;
}

// Sends the head once; a later call ignores its arguments and only tells whether the stream still
// works. The body's length is not known yet, hence the chunked encoding, whose closing chunk Serve
// adds after the handler.
bool HttpStream::Start(int status, Headers headers) {
  if (started_) return !failed_;
  started_ = true;
  std::string head = StatusLine(status);
  for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
  head += "Transfer-Encoding: chunked\r\n\r\n";
  return SendAll(head);
}

bool HttpStream::Write(std::string_view piece) {
  if (!started_ && !Start()) return false;
  // An empty piece must not go out, because its size line would be "0", which ends a chunked body.
  if (piece.empty()) return !failed_;
  // A 26-byte piece is sent as "1a", a line end, the bytes and another line end.
  return SendAll(HexSize(piece.size()) + "\r\n") && SendAll(piece) && SendAll("\r\n");
}

bool HttpStream::ClientGone() const { return failed_ || stopping_->load() || PeerClosed(fd_); }

bool HttpStream::WaitClientGone(std::chrono::nanoseconds timeout) const {
  auto until = Clock::now() + timeout;
  while (!ClientGone()) {
    if (Clock::now() >= until) return false;
    // Only the peer can wake this poll. The short slice lets the loop see a server stop as well.
    pollfd p{fd_, POLLRDHUP, 0};
    poll(&p, 1, kWaitSliceMs);
  }
  return true;
}

// ---- HttpServer ----

struct HttpServer::Route {
  std::string method;
  std::string pattern;
  // The Handle methods each fill one of the three handlers. Serve looks for a takeover first, then
  // a stream, and otherwise calls `handler`.
  Handler handler;
  StreamHandler stream;
  TakeoverHandler takeover{};
};

// One accepted socket and the thread serving it. conns_mu_ guards the change of fd to -1 when the
// socket is closed; `done` is atomic because the accept loop reads it while the thread may still
// run.
struct HttpServer::Connection {
  int fd = -1;
  uint64_t id = 0;
  bool via_unix = false;
  std::thread thread;
  std::atomic<bool> done{false};
};

HttpServer::HttpServer() : HttpServer(HttpServerOptions{}) {}

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {
  // Listening comes before the thread, so the port is known and clients can connect once the
  // constructor returns, and a failure throws while there is no thread to join.
  Listen();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Listen() {
  // The acceptor polls without a time-out; a byte written to this pipe is how Stop wakes it.
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("http server: pipe failed");
  if (options_.tcp) {
    tcp_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reports below.
    addr.sin_port = 0;
    if (tcp_fd_ < 0 || bind(tcp_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(tcp_fd_, 128) != 0) {
      throw std::runtime_error(std::string("http server: listen failed: ") + strerror(errno));
    }
    socklen_t len = sizeof addr;
    getsockname(tcp_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  if (!options_.unix_socket.empty()) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the memcpy copies too: with a sun_path
    // of 108 bytes, 107 characters are the most that fit.
    if (options_.unix_socket.size() >= sizeof addr.sun_path) {
      throw std::runtime_error("http server: unix socket path too long: " + options_.unix_socket);
    }
    std::memcpy(addr.sun_path, options_.unix_socket.c_str(), options_.unix_socket.size() + 1);
    // bind fails if the path exists, so a socket file left by an earlier run has to go first.
    unlink(options_.unix_socket.c_str());
    unix_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (unix_fd_ < 0 || bind(unix_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(unix_fd_, 128) != 0) {
      throw std::runtime_error("http server: listen on " + options_.unix_socket +
                               " failed: " + strerror(errno));
    }
  }
}

std::string HttpServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::AddRoute(Route route) {
  std::lock_guard lock(routes_mu_);
  // Each route has its own allocation, so the pointer that Match returns stays valid after the
  // lock is gone, even when the vector grows.
  routes_.push_back(std::make_shared<Route>(std::move(route)));
}

void HttpServer::Handle(std::string method, std::string pattern, Handler handler) {
  AddRoute({std::move(method), std::move(pattern), std::move(handler), nullptr});
}

void HttpServer::HandleStream(std::string method, std::string pattern, StreamHandler handler) {
  AddRoute({std::move(method), std::move(pattern), nullptr, std::move(handler)});
}

void HttpServer::HandleTakeover(std::string method, std::string pattern, TakeoverHandler handler) {
  AddRoute({std::move(method), std::move(pattern), nullptr, nullptr, std::move(handler)});
}

void HttpServer::Reply(std::string method, std::string pattern, HttpReply reply) {
  Handle(std::move(method), std::move(pattern), [reply](const HttpRequest&) { return reply; });
}

void HttpServer::ReplySequence(std::string method, std::string pattern,
                               std::vector<HttpReply> replies) {
  // The index computed below depends on this: size() - 1 of an empty list would wrap around.
  if (replies.empty()) throw std::invalid_argument("ReplySequence needs at least one reply");
  struct State {
    std::mutex mu;
    std::vector<HttpReply> replies;
    size_t next = 0;
  };
  // Shared, so that copies of the handler advance the same counter.
  auto state = std::make_shared<State>();
  state->replies = std::move(replies);
  Handle(std::move(method), std::move(pattern), [state](const HttpRequest&) {
    std::lock_guard lock(state->mu);
    // The last reply repeats: two replies are used as 0, 1, 1 and so on.
    size_t i = std::min(state->next, state->replies.size() - 1);
    ++state->next;
    return state->replies[i];
  });
}

// Searches from the newest route to the oldest, so a test can override a route by adding another
// that matches the same requests.
const HttpServer::Route* HttpServer::Match(const HttpRequest& request,
                                           std::map<std::string, std::string>* params) const {
  std::lock_guard lock(routes_mu_);
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if (MethodMatches((*it)->method, request.method) &&
        MatchPattern((*it)->pattern, request.path, params)) {
      return it->get();
    }
  }
  return nullptr;
}

std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(requests_mu_);
  return requests_;
}

std::vector<HttpRequest> HttpServer::Requests(std::string_view method,
                                              std::string_view pattern) const {
  std::vector<HttpRequest> out;
  std::lock_guard lock(requests_mu_);
  for (const auto& r : requests_) {
    if (MethodMatches(method, r.method) && MatchPattern(pattern, r.path, nullptr)) {
      out.push_back(r);
    }
  }
  return out;
}

void HttpServer::ClearRequests() {
  std::lock_guard lock(requests_mu_);
  requests_.clear();
}

// Counts the requests recorded now, so those removed by ClearRequests no longer help. A request is
// recorded before its handler runs; true does not mean that it has been answered.
bool HttpServer::WaitForRequests(size_t n, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(requests_mu_);
  return WaitFor(requests_cv_, lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::AcceptLoop() {
  for (;;) {
    pollfd fds[3];
    int n = 0;
    // The pipe must stay at index 0: the stop check reads that entry and the accept loop starts at
    // 1. A listener that is off is left out.
    fds[n++] = {wake_[0], POLLIN, 0};
    if (tcp_fd_ >= 0) fds[n++] = {tcp_fd_, POLLIN, 0};
    if (unix_fd_ >= 0) fds[n++] = {unix_fd_, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_.load() || (fds[0].revents & POLLIN) != 0) return;
    for (int i = 1; i < n; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (fds[i].fd == tcp_fd_) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      // Joins the threads that have ended since the last connection, so they do not pile up until
      // Stop.
      ReapFinished();
      auto conn = std::make_unique<Connection>();
      conn->fd = fd;
      conn->id = static_cast<uint64_t>(++connections_);
      conn->via_unix = fds[i].fd == unix_fd_;
      // The vector owns the object through a pointer, so this address stays good for the thread
      // however conns_ is rearranged.
      Connection* raw = conn.get();
      std::lock_guard lock(conns_mu_);
      conns_.push_back(std::move(conn));
      raw->thread = std::thread([this, raw] { Serve(raw); });
    }
  }
}

void HttpServer::ReapFinished() {
  std::vector<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(conns_mu_);
    auto split = std::stable_partition(conns_.begin(), conns_.end(),
                                       [](const auto& c) { return !c->done.load(); });
    for (auto it = split; it != conns_.end(); ++it) finished.push_back(std::move(*it));
    conns_.erase(split, conns_.end());
  }
  // Joined outside the lock. `done` is the last thing Serve sets, so these joins are short.
  for (auto& c : finished) c->thread.join();
}

// Holds a reply for its delay and then at its gate, if it has one. False means that the server is
// stopping or the client has left, and nothing is to be sent; only the client's leaving adds to
// the disconnect count.
bool HttpServer::WaitBeforeReply(int fd, const HttpReply& reply) {
  auto gone = [&] {
    if (stopping_.load()) return true;
    if (PeerClosed(fd)) {
      ++client_disconnects_;
      return true;
    }
    return false;
  };
  auto until = Clock::now() + reply.delay;
  while (Clock::now() < until) {
    if (gone()) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLRDHUP, 0};
    // The deadline can pass between the two clock reads, and poll takes a negative time-out as
    // endless, hence the lower bound of 0. With 50 ms left it waits 20, with 5 ms left it waits 5.
    poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, kWaitSliceMs)));
  }
  if (!reply.hold) return !gone();
  Gate& gate = *reply.hold;
  {
    std::lock_guard lock(gate.mu_);
    // Raises the count that WaitForWaiting watches. Both ways out of the loop below pass the
    // matching decrement, and a new one must too.
    ++gate.waiting_;
    gate.cv_.notify_all();
  }
  bool ok = true;
  for (;;) {
    {
      // Locked only for this look, so that Release and other held replies can get in while this
      // one polls.
      std::unique_lock lock(gate.mu_);
      if (gate.released_) break;
    }
    if (gone()) {
      ok = false;
      break;
    }
    pollfd p{fd, POLLRDHUP, 0};
    poll(&p, 1, kWaitSliceMs);
  }
  {
    std::lock_guard lock(gate.mu_);
    --gate.waiting_;
    gate.cv_.notify_all();
  }
  return ok;
}

// Serves the requests of one connection in turn. Each way out of the loop leads to the tail, which
// closes the socket and marks the thread as finished, so a new exit must break and not return.
void HttpServer::Serve(Connection* conn) {
  int fd = conn->fd;
  Reader reader(fd);
  while (!stopping_.load()) {
    HttpRequest req;
    bool keep_alive = true;
    ReadResult read = ReadRequest(fd, reader, &req, &keep_alive);
    if (read == ReadResult::kClosed) break;
    if (read == ReadResult::kBad) {
      SendAllTo(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    req.via_unix_socket = conn->via_unix;
    req.connection = conn->id;
    // Matched before it is recorded, so that the recorded copy has the path parameters too.
    const Route* route = Match(req, &req.params);
    // Routes are never removed, so the route outlives this call.
    {
      std::lock_guard lock(requests_mu_);
      requests_.push_back(req);
      requests_cv_.notify_all();
    }

    // The handler borrows the descriptor, which the tail closes. Afterwards the position in the
    // byte stream is unknown here, so the connection is not used again.
    if (route != nullptr && route->takeover) {
      try {
        route->takeover(req, fd);
      } catch (const std::exception&) {
        // The handler owns the connection's bytes: nothing more can be sent.
      }
      break;
    }

    if (route != nullptr && route->stream) {
      HttpStream stream(fd, &stopping_);
      try {
        route->stream(req, stream);
      } catch (const std::exception& e) {
        // A 500 is possible only while no head has gone out. Later the connection just closes, and
        // the missing zero chunk tells the client that the body is incomplete.
        if (!stream.started_) {
          std::string body = std::string("handler failed: ") + e.what() + "\n";
          SendAllTo(fd, StatusLine(500) + "Content-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
        }
        break;
      }
      // Leaves without the zero chunk, so that a started body looks cut off to the client.
      if (stream.aborted_) break;
      // A handler that wrote nothing still owes the client a head; the zero chunk then makes an
      // empty body.
      if (!stream.started_) stream.Start();
      if (stream.failed_ || !stream.SendAll("0\r\n\r\n")) {
        // A send that fails because the server is stopping is not counted against the client.
        if (!stopping_.load()) ++client_disconnects_;
        break;
      }
      if (!keep_alive) break;
      continue;
    }

    HttpReply reply;
    if (route == nullptr) {
      reply.status = 404;
      reply.body = "no route for " + req.method + " " + req.path + "\n";
    } else {
      try {
        reply = route->handler(req);
      } catch (const std::exception& e) {
        reply = HttpReply{.status = 500, .body = std::string("handler failed: ") + e.what() + "\n"};
      }
    }
    // `drop` counts only after the wait, so a dropped reply still observes its delay and gate, and
    // its handler has already run.
    if (!WaitBeforeReply(fd, reply) || reply.drop) break;

    // HTTP gives these statuses no body; a client would take extra bytes for the start of the next
    // reply.
    bool no_body = reply.status < 200 || reply.status == 204 || reply.status == 304;
    // A truncated reply has to close the connection: the client was promised more bytes and would
    // otherwise go on waiting for them.
    bool closing = reply.close || !keep_alive || reply.truncate_at.has_value();
    std::string head = StatusLine(reply.status);
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    // Announces the whole body even for HEAD or a cut reply: 10 bytes cut at 5 are still announced
    // as 10. A length set by the handler is kept.
    if (!no_body && !HasHeader(reply.headers, "Content-Length")) {
      head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    }
    if (closing) head += "Connection: close\r\n";
    head += "\r\n";
    std::string_view body = reply.body;
    if (no_body || req.method == "HEAD") body = {};
    if (reply.truncate_at) body = body.substr(0, std::min(*reply.truncate_at, body.size()));
    head.append(body);
    if (!SendAllTo(fd, head) || closing) break;
  }
  {
    // Closing and setting -1 happen under one lock, so Stop cannot shut down a descriptor number
    // that the system has since given to something else.
    std::lock_guard lock(conns_mu_);
    close(fd);
    conn->fd = -1;
  }
  // Must stay the last use of conn: from here on ReapFinished may take it, join this thread and
  // free it.
  conn->done.store(true);
}

void HttpServer::Stop() {
  // Only the first call does the work, so the destructor can follow an explicit Stop.
  std::call_once(stop_once_, [this] {
    stopping_.store(true);
    if (wake_[1] >= 0) {
      char b = 1;
      (void)!write(wake_[1], &b, 1);
    }
    // The acceptor ends first, so no connection can be added after the list is taken below.
    if (acceptor_.joinable()) acceptor_.join();
    if (tcp_fd_ >= 0) close(tcp_fd_);
    if (unix_fd_ >= 0) {
      close(unix_fd_);
      unlink(options_.unix_socket.c_str());
    }
    std::vector<std::unique_ptr<Connection>> conns;
    {
      std::lock_guard lock(conns_mu_);
      for (auto& c : conns_) {
        // shutdown wakes a thread blocked in recv or send but leaves the descriptor open; Serve
        // closes it.
        if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
      }
      // Taken out of the lock's reach before joining, because each thread needs conns_mu_ to close
      // its socket; joining under the lock would deadlock.
      conns.swap(conns_);
    }
    // This also waits for running handlers, so one that never returns keeps Stop from returning.
    for (auto& c : conns) c->thread.join();
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  });
}

}  // namespace testsupport
