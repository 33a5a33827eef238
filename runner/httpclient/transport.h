// The HTTP client layer every outside call of the runner goes through: the
// job service, the object store, the release server and the Docker Engine
// (over its Unix socket).
//
// A Transport performs one request. Decorators (the user agent) wrap another
// Transport and work on a copy of the request. Every call takes a Context and
// returns promptly when it ends, with an error that wraps the context's
// reason (core::Canceled or core::DeadlineExceeded).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block_buffer.h"
#include "core/context.h"
#include "core/error.h"

namespace runner::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, compared without regard to case.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);
// Replaces every value of a header (case-insensitive) with one value.
void SetHeader(Headers& headers, std::string_view name, std::string value);

struct Response;

struct Request {
  std::string method = "GET";
  std::string url{};  // for a Unix socket: "http://localhost/path"
  Headers headers{};
  std::string body{};
  // The body instead, one the caller keeps alive until the call returns:
  // sent without a copy (a large upload). Only one of the two is set.
  std::string_view borrowed_body{};
  // Per-request limit on the whole exchange; zero means only the context limits it.
  std::chrono::nanoseconds timeout{0};
  // Dial this Unix-domain socket instead of the URL's host.
  std::string unix_socket{};
  // Largest body kept in Response::body; a longer one fails the request.
  size_t max_body = 64 << 20;
  // Keep the body in Response::body_blocks instead: one of megabytes (a job
  // poll's) grows without copying itself and is freed as it is read.
  bool body_in_blocks = false;
  // When set, the body is handed over in pieces as it arrives instead of
  // being kept (Response::body stays empty). `head` carries the status and
  // headers. An error returned here ends the exchange with that error.
  std::function<core::Status(const Response& head, std::string_view piece)> on_body{};
  // Called once the exchange has a connection (new or reused), before the
  // request is written; it fires even when the exchange then fails.
  std::function<void()> on_connection{};
};

// The body a request sends: its borrowed one when it has one.
std::string_view RequestBody(const Request& request);

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  core::BlockBuffer body_blocks;  // with Request::body_in_blocks

  std::optional<std::string> Header(std::string_view name) const {
    return FindHeader(headers, name);
  }
};

// Marks a failed exchange whose final reply had already arrived (status line
// and headers) when it failed: the request went through and the body was cut
// short or too large (an on_body consumer's own error is passed on as it is).
// Found with Error::As.
struct ResponseBodyError : core::ErrorDetail {};

// Whether `err` failed while the reply's body was being read.
bool IsResponseBodyError(const core::Error& err);

class Transport {
 public:
  virtual ~Transport() = default;
  virtual core::Result<Response> RoundTrip(const core::Context& ctx, const Request& request) = 0;
};

}  // namespace runner::httpclient
