/*
 * Registers a runner with a single POST and turns each failure into an error that names the step
 * it came from. The organization id is taken from the token first, then the request becomes JSON
 * and is sent. The status decides how the reply is read: as the new runner, as the service's error
 * record, or as plain text.
 */
#include "runner/registry/client.h"

#include "runner/auth/registration_token.h"
#include "runner/httpclient/user_agent.h"
#include "runner/logging/logger.h"
#include "runner/registry/error_response.h"
#include "schema/jsoncodec/jsoncodec.h"

namespace runner::registry {

Client::Client(std::string base_url, std::shared_ptr<httpclient::Transport> transport)
    : base_url_(std::move(base_url)),
      transport_(transport ? std::move(transport) : httpclient::RunnerTransport()) {}

core::Result<api::varn::VarnRunnerCreateResponse> Client::RegisterRunner(
    const core::Context& ctx, const std::string& registration_token,
    const api::varn::VarnRunnerCreateRequest& request) {
  logging::Info("Registering runner with server");
  // Done before anything is sent, as the id is part of the path; a token without one ends the call
  // here.
  auto org_id = auth::ExtractOrganizationId(registration_token);
  if (!org_id) {
    return core::Fail(core::Wrap(org_id.error(), "failed to extract organization_id from token"));
  }
  logging::Debug("Extracted organization_id=" + *org_id + " from token");

  auto body = schema::jsoncodec::ToJson(request);
  if (!body) return core::Fail(core::Wrap(body.error(), "failed to marshal request"));
  logging::Debug("Registration request body: " + *body);

  httpclient::Request http;
  http.method = "POST";
  http.url = base_url_ + "/v1/organizations/" + *org_id + "/varn/runners";
  http.body = std::move(*body);
  http.timeout = timeout_;
  http.headers = {{"Content-Type", "application/json"},
                  {"Authorization", "Bearer " + registration_token}};

  logging::Debug("Sending registration request to " + http.url);
  auto response = transport_->RoundTrip(ctx, http);
  if (!response) {
    // Tells a reply that broke off in its body, when the server may already have acted, from a
    // request that got no usable reply.
    if (httpclient::IsResponseBodyError(response.error())) {
      return core::Fail(core::Wrap(response.error(), "failed to read response body"));
    }
    return core::Fail(core::Wrap(response.error(), "failed to send request"));
  }

  // Other 2xx statuses, such as 204, count as failures.
  if (response->status == 200 || response->status == 201) {
    api::varn::VarnRunnerCreateResponse created;
    if (auto parsed = schema::jsoncodec::FromJson(response->body, created); !parsed) {
      return core::Fail(core::Wrap(parsed.error(), "failed to parse response"));
    }
    logging::Info("Runner registered successfully runner_id=" + created.runner_id());
    return created;
  }

  const std::string status = std::to_string(response->status);
  auto error = ParseErrorResponse(response->body);
  // Without a readable, non-empty message the raw body is shown instead, so an HTML error page
  // still reaches the caller.
  if (!error || error->message.empty()) {
    return core::Fail("registration failed with status " + status + ": " + response->body);
  }
  return core::Fail("registration failed (status " + status + "): " + error->message);
}

}  // namespace runner::registry
