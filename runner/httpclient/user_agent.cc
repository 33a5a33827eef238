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
  Request copy = request;
  SetHeader(copy.headers, "User-Agent", user_agent_);
  return wrapped_->RoundTrip(ctx, copy);
}

std::shared_ptr<Transport> RunnerTransport(std::shared_ptr<Transport> wrapped) {
  if (!wrapped) wrapped = DefaultTransport();
  return std::make_shared<UserAgentTransport>(std::move(wrapped), UserAgent());
}

}  // namespace runner::httpclient
