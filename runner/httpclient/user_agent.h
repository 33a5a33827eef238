// The decorator that makes every request carry the runner's user agent.
#pragma once

#include <memory>
#include <string>

#include "runner/httpclient/transport.h"

namespace runner::httpclient {

// "<binary>/<version> (<channel>)" from the build settings, for example
// "tollmarsh-runner/v1.0.3296 (stable)".
std::string UserAgent();

// Sends each request through `wrapped` with its "User-Agent" header set to
// the user agent, replacing any value the caller gave. The caller's request
// is not changed (the decorator sends a copy).
class UserAgentTransport final : public Transport {
 public:
  UserAgentTransport(std::shared_ptr<Transport> wrapped, std::string user_agent)
      : wrapped_(std::move(wrapped)), user_agent_(std::move(user_agent)) {}

  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& request) override;

 private:
  std::shared_ptr<Transport> wrapped_;
  std::string user_agent_;
};

// The runner's transport: `wrapped` (the process's default transport when
// null) behind the user agent.
std::shared_ptr<Transport> RunnerTransport(std::shared_ptr<Transport> wrapped = nullptr);

}  // namespace runner::httpclient
