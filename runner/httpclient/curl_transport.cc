#include "runner/httpclient/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): POSIX's part, sigaction
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/osfile.h"
#include "core/text.h"
#include "runner/logging/logger.h"

namespace runner::httpclient {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxIdleSeconds = 90;
constexpr size_t kMaxPooledSessions = 8;
constexpr int kPollSliceMs = 1000;

// "Post", "Get", ... as the operation word of an error.
std::string OperationWord(std::string_view method) {
  std::string op = core::AsciiStrToLower(method);
  if (!op.empty()) op[0] = core::AsciiToUpper(op[0]);
  return op;
}

// The URL as errors show it: a password in it and the query (pre-signed
// URLs carry their signature there) are not shown.
std::string UrlForErrors(std::string_view url) {
  std::string shown(url);
  if (auto q = shown.find('?'); q != std::string::npos) shown = shown.substr(0, q) + "?REDACTED";
  auto scheme_end = shown.find("://");
  if (scheme_end != std::string::npos) {
    auto authority_start = scheme_end + 3;
    auto authority_end = shown.find_first_of("/?", authority_start);
    auto at = shown.rfind('@', authority_end == std::string::npos ? shown.size() : authority_end);
    if (at != std::string::npos && at > authority_start) {
      auto colon = shown.find(':', authority_start);
      if (colon != std::string::npos && colon < at) {
        shown.replace(colon + 1, at - colon - 1, "xxxxx");
      }
    }
  }
  return shown;
}

core::Error RequestError(const Request& request, const core::Error& cause) {
  return core::Wrap(cause,
                    OperationWord(request.method) + " \"" + UrlForErrors(request.url) + "\"");
}

core::Error RequestError(const Request& request, std::string_view text) {
  return RequestError(request, core::Error::New(std::string(text)));
}

bool ValidHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

// A host that is this machine by its address or by the name every resolver
// keeps for it: a proxy never sees requests to it.
bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string h = core::AsciiStrToLower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// A proxy as messages show it: without the user and password before its
// host.
std::string ProxyForMessages(std::string_view proxy) {
  const size_t scheme_end = proxy.find("://");
  const size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::string_view authority =
      proxy.substr(host_start, proxy.find_first_of("/?#", host_start) - host_start);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  return std::string(proxy.substr(0, host_start)) + std::string(proxy.substr(host_start + at + 1));
}

// Decimal digits up to `max` (a port, a prefix length).
std::optional<int> ParseNumber(std::string_view digits, int max) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

std::optional<int> ParsePort(std::string_view digits) { return ParseNumber(digits, 65535); }

// A no_proxy entry's host and, when it names one, its port: "name:8443",
// "10.0.0.5:8443", "[::1]:8443". An IPv6 address without brackets has no
// port.
struct NoProxyEntry {
  std::string_view host;
  std::optional<int> port;
};

NoProxyEntry SplitEntry(std::string_view entry) {
  if (entry.starts_with('[')) {
    const size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      const std::string_view rest = entry.substr(close + 1);
      return {entry.substr(1, close - 1),
              rest.starts_with(':') ? ParsePort(rest.substr(1)) : std::nullopt};
    }
  }
  const size_t colon = entry.rfind(':');
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    if (auto port = ParsePort(entry.substr(colon + 1))) return {entry.substr(0, colon), port};
  }
  return {entry, std::nullopt};
}

// An IP address in network order: 4 or 16 bytes, none when `text` is no
// address.
std::string AddressBytes(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return {reinterpret_cast<const char*>(&v4), sizeof v4};
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return {reinterpret_cast<const char*>(&v6), sizeof v6};
  }
  return {};
}

// Whether `address` (bytes) lies in the address or CIDR range `entry`.
bool InRange(const std::string& address, std::string_view entry) {
  const size_t slash = entry.find('/');
  const std::string base = AddressBytes(std::string(entry.substr(0, slash)));
  if (base.empty() || base.size() != address.size()) return false;
  size_t bits = address.size() * 8;
  if (slash != std::string_view::npos) {
    auto prefix = ParseNumber(entry.substr(slash + 1), static_cast<int>(bits));
    if (!prefix) return false;
    bits = static_cast<size_t>(*prefix);
  }
  for (size_t i = 0; i < bits; ++i) {
    const auto mask = static_cast<unsigned char>(0x80U >> (i % 8));
    if ((static_cast<unsigned char>(address[i / 8]) & mask) !=
        (static_cast<unsigned char>(base[i / 8]) & mask)) {
      return false;
    }
  }
  return true;
}

bool HostMatches(std::string_view host, std::string_view entry) {
  std::string h = core::AsciiStrToLower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (const std::string address = AddressBytes(h); !address.empty()) return InRange(address, entry);
  while (h.ends_with('.')) h.pop_back();
  std::string name = core::AsciiStrToLower(entry);
  while (name.starts_with('.')) name.erase(0, 1);
  while (name.ends_with('.')) name.pop_back();
  if (name.empty()) return false;
  return h == name ||
         (h.size() > name.size() && h.ends_with(name) && h[h.size() - name.size() - 1] == '.');
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// What the curl callbacks of one exchange share with it.
struct Exchange {
  const Request* request = nullptr;
  Response response;
  std::optional<core::Error> body_error;
  bool too_large = false;
  // The final reply's status line and headers have all arrived.
  bool head_done = false;
};

// The same error, marked as one that came while the body was being read.
core::Error InBody(const core::Error& err) {
  return core::Error::Wrapped(err.Message(), err, std::make_shared<ResponseBodyError>());
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply's headers are not kept.
    ex->response.headers.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      int status = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]));
           ++i) {
        status = status * 10 + (line[i] - '0');
      }
      ex->response.status = status;
    }
    return n;
  }
  if (line.empty()) {
    // The blank line after an interim (1xx) reply's headers is not the end
    // of the final reply's head.
    if (ex->response.status >= 200) ex->head_done = true;
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !ex->response.headers.empty()) {
    auto& value = ex->response.headers.back().second;
    value += ' ';
    value += core::TrimSpace(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->response.headers.emplace_back(std::string(core::TrimSpace(line.substr(0, colon))),
                                    std::string(core::TrimSpace(line.substr(colon + 1))));
  return n;
}

size_t OnBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (n == 0) return 0;
  std::string_view piece(data, n);
  if (ex->request->on_body) {
    if (auto st = ex->request->on_body(ex->response, piece); !st) {
      ex->body_error = st.error();
      return 0;
    }
    return n;
  }
  const bool in_blocks = ex->request->body_in_blocks;
  const size_t held = in_blocks ? ex->response.body_blocks.size() : ex->response.body.size();
  if (held + n > ex->request->max_body) {
    ex->too_large = true;
    return 0;
  }
  if (in_blocks) {
    ex->response.body_blocks.Append(piece);
  } else {
    ex->response.body.append(piece);
  }
  return n;
}

int OnConnection(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->request->on_connection) ex->request->on_connection();
  return CURL_PREREQFUNC_OK;
}

// The request's URL, checked: only http and https.
struct Target {
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::string scheme;
  std::string host;
  int port = 0;  // the scheme's default when the URL names none
};

core::Result<Target> ParseTarget(const Request& request) {
  if (!ValidToken(request.method)) {
    return core::Fail(RequestError(request, "invalid method " + core::Quote(request.method)));
  }
  Target target{std::unique_ptr<CURLU, UrlDeleter>(curl_url()), "", "", 0};
  if (curl_url_set(target.url.get(), CURLUPART_URL, request.url.c_str(), 0) != CURLUE_OK) {
    return core::Fail(RequestError(request, "invalid URL"));
  }
  char* scheme_part = nullptr;
  if (curl_url_get(target.url.get(), CURLUPART_SCHEME, &scheme_part, 0) == CURLUE_OK) {
    target.scheme = scheme_part;
    curl_free(scheme_part);
  }
  if (target.scheme != "http" && target.scheme != "https") {
    return core::Fail(
        RequestError(request, "unsupported protocol scheme " + core::Quote(target.scheme)));
  }
  char* host_part = nullptr;
  if (curl_url_get(target.url.get(), CURLUPART_HOST, &host_part, 0) == CURLUE_OK) {
    target.host = host_part;
    curl_free(host_part);
  }
  char* port_part = nullptr;
  if (curl_url_get(target.url.get(), CURLUPART_PORT, &port_part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    target.port = ParsePort(port_part).value_or(0);
    curl_free(port_part);
  }
  return target;
}

// Where the path of `url` begins, when the URL is "scheme://authority/path"
// with a path of characters that a parse of the URL keeps as they are (no
// query, fragment, escape or dot segment): the URL is then its origin's,
// parsed once, with that path set.
std::optional<size_t> PlainPathStart(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const size_t path = url.find_first_of("/?#", scheme_end + 3);
  if (path == std::string_view::npos || url[path] != '/') return std::nullopt;
  for (size_t i = path; i < url.size(); ++i) {
    const char c = url[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (c == '\0' || std::strchr("-_~:/@!$&'()*+,;=", c) == nullptr) &&
        (c != '.' || url[i - 1] == '/')) {
      return std::nullopt;
    }
  }
  return path;
}

bool SendsBody(const Request& request) {
  return !RequestBody(request).empty() || request.method == "POST" || request.method == "PUT" ||
         request.method == "PATCH";
}

// The caller's headers, checked, and the removal of each header curl would
// add of its own that the caller did not set.
core::Result<Slist> BuildHeaders(const Request& request) {
  Slist headers;
  bool has_expect = false, has_content_type = false, has_accept = false;
  std::string line;  // one buffer for every line: curl keeps its own copy
  for (const auto& [name, value] : request.headers) {
    if (!ValidToken(name)) {
      return core::Fail(RequestError(request, "invalid header field name " + core::Quote(name)));
    }
    if (!ValidHeaderText(value)) {
      return core::Fail(
          RequestError(request, "invalid header field value for " + core::Quote(name)));
    }
    has_expect |= core::EqualsIgnoreCase(name, "expect");
    has_content_type |= core::EqualsIgnoreCase(name, "content-type");
    has_accept |= core::EqualsIgnoreCase(name, "accept");
    // "Name;" is curl's way to send a header with an empty value.
    line.assign(name);
    if (value.empty()) {
      line += ';';
    } else {
      line.append(": ").append(value);
    }
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  auto remove = [&headers](const char* header) {
    headers.reset(curl_slist_append(headers.release(), header));
  };
  if (!has_expect) remove("Expect:");
  if (!has_accept) remove("Accept:");
  if (SendsBody(request) && !has_content_type) remove("Content-Type:");
  return headers;
}

// The proxy of one exchange, "" when it goes direct.
std::string ChooseProxy(const NetworkSettings& settings, const Target& target,
                        const Request& request) {
  if (!request.unix_socket.empty() || IsLoopbackHost(target.host)) return "";
  if (NoProxyMatches(settings.no_proxy, target.host, target.port)) return "";
  return target.scheme == "https" ? settings.https_proxy : settings.http_proxy;
}

// The trust settings of every exchange of a handle. The choice of proxy is
// made by the transport, not by libcurl, so that an error can say whether a
// proxy was in the way; both proxy options are set (CURLOPT_PROXY by
// SetOptions, for each exchange), empty ones included: libcurl reads its
// own proxy variables for an option left unset (only the lower-case
// http_proxy, and ALL_PROXY besides), and it never reads SSL_CERT_FILE or
// SSL_CERT_DIR.
void SetNetworkOptions(CURL* easy, const NetworkSettings& settings, bool ca_file_usable) {
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (!settings.ca_file.empty()) {
    // A bundle that does not load takes the default bundle's place with
    // nothing, so the certificate directory still decides.
    const char* file = ca_file_usable ? settings.ca_file.c_str() : nullptr;
    curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, file);
  }
  if (!settings.ca_dir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, settings.ca_dir.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, settings.ca_dir.c_str());
  }
}

// The options every exchange of a handle shares, set once on a new handle
// and kept while it is pooled.
void SetFixedOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBodyPiece);
}

// The options of one exchange, every one of them set (or cleared) each
// time: nothing of the exchange before stays. The method first, as a GET,
// then made what the request says.
void SetOptions(CURL* easy, const Target& target, curl_slist* headers, Exchange* ex, char* errbuf,
                const std::string& proxy) {
  const Request& request = *ex->request;
  curl_easy_setopt(easy, CURLOPT_CURLU, target.url.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, ex);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, ex);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (request.on_connection) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &OnConnection);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, ex);
  } else {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH,
                   request.unix_socket.empty() ? nullptr : request.unix_socket.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  const char* custom = nullptr;
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !RequestBody(request).empty()) {
    if (SendsBody(request)) {
      const std::string_view body = RequestBody(request);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): its size is set just above
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    if (request.method != "POST") custom = request.method.c_str();
  }
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom);
}

// What a pooled handle must not keep: pointers into the exchange's frame.
void ClearExchangeOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
}

// How a transfer ended: finished with curl's result, or stopped by the
// context or a failure of the multi handle.
struct Transfer {
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> multi_error;
};

// Drives the transfer until it finishes or `ctx` ends; the end of the
// context wakes the wait at once.
Transfer Perform(CURLM* multi, CURL* easy, const core::Context& ctx) {
  Transfer t;
  std::atomic<bool> ended{false};
  core::DoneRegistration wake = ctx.OnDone([&ended, multi] {
    ended.store(true);
    curl_multi_wakeup(multi);
  });
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      t.multi_error = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        t.result = msg->data.result;
        t.finished = true;
      }
    }
    if (t.finished || ended.load()) break;
    mc = curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
    if (mc != CURLM_OK) {
      t.multi_error = curl_multi_strerror(mc);
      break;
    }
  }
  return t;
}

// Where a proxy stood in an exchange: its address ("" for none) and the
// status of its reply to CONNECT (0 when none came).
struct ProxyPath {
  std::string proxy;
  long connect_status = 0;
};

// A proxy's 407, named, and logged where an operator looks: the request
// never reached the service, whatever the reply's page says.
core::Error ProxyAuthenticationRequired(const Request& request, const ProxyPath& path) {
  core::Error err = RequestError(request, "proxy " + ProxyForMessages(path.proxy) +
                                              " refused the request with 407 Proxy "
                                              "Authentication Required");
  logging::Warn(err.Message());
  return err;
}

bool IsConnectionOrTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// Whether a failure with no reply was the proxy's: before the tunnel to an
// https:// service stood, or reaching or greeting the proxy of an http://
// one.
bool FailedAtProxy(const Target& target, const ProxyPath& path, CURLcode code) {
  if (path.proxy.empty()) return false;
  if (target.scheme == "https") return path.connect_status != 200;
  return IsConnectionOrTlsFailure(code);
}

// The exchange's reply, or why there is none.
core::Result<Response> Outcome(Exchange& ex, const Transfer& t, const core::Context& ctx,
                               const Target& target, const ProxyPath& path, const char* errbuf) {
  const Request& request = *ex.request;
  // The consumer's own error comes back as it gave it.
  if (ex.body_error) return core::Fail(*ex.body_error);
  if (ex.too_large) {
    return core::Fail(InBody(RequestError(
        request, "response body larger than " + std::to_string(request.max_body) + " bytes")));
  }
  if (t.finished && t.result == CURLE_OK) {
    // Through a tunnel that stood, the reply is the service's.
    if (!path.proxy.empty() && ex.response.status == 407 &&
        (target.scheme == "http" || path.connect_status == 407)) {
      return core::Fail(ProxyAuthenticationRequired(request, path));
    }
    return std::move(ex.response);
  }
  auto failed = [&](const core::Error& err) {
    return core::Fail(ex.head_done ? InBody(err) : err);
  };
  if (auto err = ctx.Err()) return failed(RequestError(request, *err));
  if (t.multi_error) return failed(RequestError(request, *t.multi_error));
  if (!path.proxy.empty() && path.connect_status == 407) {
    return failed(ProxyAuthenticationRequired(request, path));
  }
  std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(t.result);
  if (!ex.head_done && FailedAtProxy(target, path, t.result)) {
    text = "proxy " + ProxyForMessages(path.proxy) + ": " + text;
  }
  return failed(RequestError(request, text));
}

// Why a bundle named by SSL_CERT_FILE cannot be used, if it cannot.
std::optional<std::string> CaFileProblem(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return text.error().Message();
  if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      text->find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos) {
    return text->empty() ? "the file is empty" : "the file holds no PEM certificate";
  }
  return std::nullopt;
}

// Why a directory named by SSL_CERT_DIR cannot be used, if it cannot.
std::optional<std::string> CaDirProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::OsError("stat", path, errno).Message();
  if (!S_ISDIR(st.st_mode)) return path + " is not a directory";
  return std::nullopt;
}

// The first of `names` that is set to something.
std::string FirstSet(const std::function<std::optional<std::string>(std::string_view name)>& lookup,
                     std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (std::optional<std::string> value = lookup(name); value && !value->empty()) return *value;
  }
  return "";
}

}  // namespace

NetworkSettings NetworkSettings::FromEnvironment(
    const std::function<std::optional<std::string>(std::string_view name)>& lookup) {
  return NetworkSettings{
      .http_proxy = FirstSet(lookup, {"http_proxy", "HTTP_PROXY"}),
      .https_proxy = FirstSet(lookup, {"https_proxy", "HTTPS_PROXY"}),
      .no_proxy = FirstSet(lookup, {"no_proxy", "NO_PROXY"}),
      .ca_file = FirstSet(lookup, {"SSL_CERT_FILE"}),
      .ca_dir = FirstSet(lookup, {"SSL_CERT_DIR"}),
  };
}

std::vector<std::string> NetworkSettings::TrustWarnings() const {
  std::vector<std::string> warnings;
  if (!ca_file.empty()) {
    if (auto problem = CaFileProblem(ca_file)) {
      warnings.push_back("SSL_CERT_FILE names " + ca_file +
                         ", which adds no trusted authority: " + *problem);
    }
  }
  if (!ca_dir.empty()) {
    if (auto problem = CaDirProblem(ca_dir)) {
      warnings.push_back("SSL_CERT_DIR names " + ca_dir +
                         ", which adds no trusted authority: " + *problem);
    }
  }
  return warnings;
}

bool NoProxyMatches(std::string_view list, std::string_view host, int port) {
  for (std::string_view raw : core::SplitView(list, ',')) {
    const std::string_view entry = core::TrimSpace(raw);
    if (entry == "*") return true;
    if (entry.empty()) continue;
    const NoProxyEntry e = SplitEntry(entry);
    if (e.port && *e.port != port) continue;
    if (HostMatches(host, e.host)) return true;
  }
  return false;
}

NetworkSettings NetworkSettings::FromProcessEnvironment() {
  return FromEnvironment([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

void InitProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
  });
}

// One multi handle with its easy handle. The multi handle owns the
// connection cache, so a pooled session keeps its connections alive.
struct CurlTransport::Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // The options of all its exchanges are set (SetFixedOptions and the
  // transport's network settings).
  bool fixed_options_set = false;
  // The origin (the text before the path) of the last URL parsed whole, and
  // what came of it: the next request to that origin with a plain path
  // (PlainPathStart) costs no parse of its own (the job's reports, each to
  // a path of its own).
  std::string origin;
  CURLU* origin_url = nullptr;
  std::string origin_scheme;
  std::string origin_host;
  int origin_port = 0;
  Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (origin_url != nullptr) curl_url_cleanup(origin_url);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // ParseTarget's answer, the same whichever way it is found.
  core::Result<Target> TargetOf(const Request& request) {
    const std::optional<size_t> path = PlainPathStart(request.url);
    const std::string_view url = request.url;
    if (path && origin_url != nullptr && ValidToken(request.method) &&
        url.substr(0, *path) == origin) {
      Target target{std::unique_ptr<CURLU, UrlDeleter>(curl_url_dup(origin_url)), origin_scheme,
                    origin_host, origin_port};
      const std::string path_text(url.substr(*path));
      if (target.url &&
          curl_url_set(target.url.get(), CURLUPART_PATH, path_text.c_str(), 0) == CURLUE_OK) {
        return target;
      }
    }
    auto parsed = ParseTarget(request);
    if (parsed && path) {
      if (origin_url != nullptr) curl_url_cleanup(origin_url);
      origin_url = curl_url_dup(parsed->url.get());
      origin.assign(url.substr(0, *path));
      origin_scheme = parsed->scheme;
      origin_host = parsed->host;
      origin_port = parsed->port;
    }
    return parsed;
  }
};

// libcurl's global set-up (TLS library included), once, when the first
// transport is made. This libcurl's set-up is thread-safe (it reports
// CURL_VERSION_THREADSAFE), so it may run after other threads started.
CurlTransport::CurlTransport() : CurlTransport(NetworkSettings::FromProcessEnvironment()) {}

CurlTransport::CurlTransport(NetworkSettings settings)
    : settings_(std::move(settings)),
      ca_file_usable_(settings_.ca_file.empty() || !CaFileProblem(settings_.ca_file)) {
  InitProcess();
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlTransport::~CurlTransport() = default;

std::unique_ptr<CurlTransport::Session> CurlTransport::TakeSession() {
  {
    core::MutexLock lock(mu_);
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  return std::make_unique<Session>();
}

void CurlTransport::ReturnSession(std::unique_ptr<Session> session) {
  core::MutexLock lock(mu_);
  if (idle_.size() < kMaxPooledSessions) idle_.push_back(std::move(session));
}

void CurlTransport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Session>> closing;
  core::MutexLock lock(mu_);
  closing.swap(idle_);
}

core::Result<Response> CurlTransport::RoundTrip(const core::Context& ctx, const Request& request) {
  auto session = TakeSession();
  // A request refused before its transfer leaves the session as it was.
  auto refused = [&](core::Error err) {
    ReturnSession(std::move(session));
    return core::Fail(std::move(err));
  };
  auto target = session->TargetOf(request);
  if (!target) return refused(target.error());
  auto headers = BuildHeaders(request);
  if (!headers) return refused(headers.error());
  if (auto err = ctx.Err()) return refused(RequestError(request, *err));
  std::optional<core::CancelableContext> limited;
  if (request.timeout > std::chrono::nanoseconds(0)) {
    limited = core::WithTimeout(ctx, request.timeout);
  }
  const core::Context& ex_ctx = limited ? limited->ctx : ctx;

  if (session->multi == nullptr || session->easy == nullptr) {
    return core::Fail(RequestError(request, "failed to initialise libcurl"));
  }
  CURL* easy = session->easy;
  if (!session->fixed_options_set) {
    SetFixedOptions(easy);
    SetNetworkOptions(easy, settings_, ca_file_usable_);
    session->fixed_options_set = true;
  }
  Exchange ex;
  ex.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {};
  ProxyPath path{.proxy = ChooseProxy(settings_, *target, request)};
  SetOptions(easy, *target, headers->get(), &ex, errbuf, path.proxy);
  if (curl_multi_add_handle(session->multi, easy) != CURLM_OK) {
    return core::Fail(RequestError(request, "failed to start transfer"));
  }
  Transfer transfer = Perform(session->multi, easy, ex_ctx);
  if (transfer.finished && transfer.result == CURLE_OK && ex.response.status == 0) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    ex.response.status = static_cast<int>(code);
  }
  if (!path.proxy.empty()) curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &path.connect_status);
  curl_multi_remove_handle(session->multi, easy);
  // The handle must not keep pointers into this frame while pooled.
  ClearExchangeOptions(easy);
  ReturnSession(std::move(session));
  return Outcome(ex, transfer, ex_ctx, *target, path, errbuf);
}

std::shared_ptr<CurlTransport> DefaultTransport() {
  // Never destroyed: requests may still run on other threads at exit.
  static auto* transport = new std::shared_ptr<CurlTransport>(std::make_shared<CurlTransport>());
  return *transport;
}

}  // namespace runner::httpclient
