// The registration client: the one call that creates a runner on the job
// service, authorized by the operator's registration token. It has its own
// request routine: nothing is retried, and the token travels only in the
// Authorization header, never in a log line.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "runner/httpclient/transport.h"
#include "varn/varn_service.pb.h"

namespace runner::registry {

inline constexpr std::chrono::seconds kRegistrationTimeout{30};

class Client {
 public:
  // `transport` null: the runner's user-agent transport.
  explicit Client(std::string base_url, std::shared_ptr<httpclient::Transport> transport = nullptr);

  // Overall limit of one request (30 s).
  void SetTimeoutForTest(std::chrono::nanoseconds timeout) { timeout_ = timeout; }

  // POST of the request to "<base>/v1/organizations/<org>/varn/runners",
  // the organization taken from the token. 200 or 201 carry the new
  // runner's id; other statuses become "registration failed ..." errors.
  core::Result<api::varn::VarnRunnerCreateResponse> RegisterRunner(
      const core::Context& ctx, const std::string& registration_token,
      const api::varn::VarnRunnerCreateRequest& request);

 private:
  std::string base_url_;
  std::shared_ptr<httpclient::Transport> transport_;
  std::chrono::nanoseconds timeout_ = kRegistrationTimeout;
};

}  // namespace runner::registry
