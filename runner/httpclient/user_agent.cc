/*
 * Builds the runner's user agent from the build settings and puts it on each request on its way to
 * a wrapped transport. RunnerTransport has the text built once, when the decorator is made;
 * RoundTrip then sets it on a copy whose body still points into the caller's request.
 */
#include "runner/httpclient/user_agent.h"

#include "runner/httpclient/curl_transport.h"
#include "runner/version/build_settings.h"

namespace runner::httpclient {

std::string UserAgent() {
  return std::string(version::kBinaryName) + "/" + std::string(version::kAppVersion) + " (" +
         std::string(version::kAppBranch) + ")";
}

core::Result<Response> UserAgentTransport::RoundTrip(const core::Context& ctx,
                                                     const Request& request) {
  // The body is lent, not copied: the request outlives the call.
  Request copy{.method = request.method,
               .url = request.url,
               .headers = request.headers,
               .body = {},
               .borrowed_body = RequestBody(request),
               .timeout = request.timeout,
               .unix_socket = request.unix_socket,
               .max_body = request.max_body,
               .body_in_blocks = request.body_in_blocks,
               .on_body = request.on_body,
               .on_connection = request.on_connection};
  // Removes the caller's values in any letter case, so one remains.
  SetHeader(copy.headers, "User-Agent", user_agent_);
  return wrapped_->RoundTrip(ctx, copy);
}

std::shared_ptr<Transport> RunnerTransport(std::shared_ptr<Transport> wrapped) {
  // Must come before the wrapping, as RoundTrip relies on a non-null wrapped_.
  if (!wrapped) wrapped = DefaultTransport();
  return std::make_shared<UserAgentTransport>(std::move(wrapped), UserAgent());
}

}  // namespace runner::httpclient
