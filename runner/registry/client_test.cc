/*
 * Tests registration over HTTP against a test job service, from the request as it arrives to the
 * error text the caller gets. One test follows a full success, including what is logged; a table
 * covers the replies a server or a broken connection can give. The last two cover the ends of the
 * range: a token that stops the call before any request, and a server that never answers in time.
 */
#include "runner/registry/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runner/httpclient/user_agent.h"
#include "testsupport/job_service.h"
#include "testsupport/log_capture.h"
#include "testsupport/registration_token.h"

namespace runner::registry {
namespace {

using nlohmann::json;
using testing::StartsWith;
using testsupport::Call;
using testsupport::HttpReply;
using testsupport::RegistrationToken;

// Builds equal requests on each call, so the tests can send one and compare the service's view
// with another.
api::varn::VarnRunnerCreateRequest Request() {
  api::varn::VarnRunnerCreateRequest r;
  r.set_name("build-box");
  r.set_public_key("-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n");
  r.add_labels("gpu");
  r.add_labels("self-hosted");
  r.add_execution_modes("container");
  r.add_execution_modes("native");
  return r;
}

TEST(RegisterRunner, SendsTheRequestAndReadsTheNewId) {
  testsupport::LogCapture logs;
  const std::string token = RegistrationToken("https://ci.example", "org-7");
  // The prefix shows that a path in the base URL is kept in front of the API path.
  testsupport::JobService service({.path_prefix = "/api", .registration_token = token});
  Client client(service.Url());
  auto created = client.RegisterRunner(core::Context::Background(), token, Request());
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->runner_id(), "runner-1");

  auto calls = service.Calls(Call::kRegister);
  ASSERT_EQ(calls.size(), 1u);
  // Empty when the service found nothing to refuse in the call.
  EXPECT_EQ(calls[0].refused, "");
  EXPECT_EQ(calls[0].http.method, "POST");
  EXPECT_EQ(calls[0].http.target, "/api/v1/organizations/org-7/varn/runners");
  EXPECT_EQ(calls[0].http.Header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].http.Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(calls[0].http.Header("User-Agent"), httpclient::UserAgent());
  // Comparing the whole body, not single members, also catches any member added to it.
  EXPECT_EQ(calls[0].body, json({{"name", "build-box"},
                                 {"public_key", Request().public_key()},
                                 {"labels", {"gpu", "self-hosted"}},
                                 {"execution_modes", {"container", "native"}}}))
      << "the organization travels in the path only";
  // The key must arrive unchanged, line breaks included, under the id that the reply gave.
  EXPECT_EQ(service.PublicKey("runner-1"), Request().public_key());

  EXPECT_EQ(logs.Count("Registering runner with server"), 1);
  EXPECT_EQ(logs.Count("Extracted organization_id=org-7 from token"), 1);
  EXPECT_EQ(logs.Count("Registration request body: "), 1);
  EXPECT_EQ(logs.Count("Runner registered successfully runner_id=runner-1"), 1);
  // Both the start of the token and the part after its last dot are searched for, so a log line
  // with only a piece of it is noticed too.
  const std::string signature_part = token.substr(token.rfind('.') + 1);
  EXPECT_EQ(logs.Text().find(token.substr(0, 20)), std::string::npos) << "token logged";
  EXPECT_EQ(logs.Text().find(signature_part), std::string::npos) << "token logged";
}

TEST(RegisterRunner, RepliesTable) {
  struct Case {
    std::string name;
    HttpReply reply;
    std::string runner_id;  // on success
    std::string error;      // prefix of the error; empty: success
  };
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  // The two wordings tell the sources apart: "(status 409): ..." carries the service's own
  // message, while "with status 500: ..." carries the raw body, used when the body is not JSON or
  // its message is empty.
  const std::vector<Case> cases = {
      {"201 with members the schema lacks",
       {.status = 201, .body = R"({"runner_id":"r-9","state":"IDLE","extra":{"a":[1]}})"},
       "r-9",
       ""},
      {"200 without a runner id is not refused here", {.status = 200, .body = "{}"}, "", ""},
      {"409 with message and code",
       {.status = 409, .body = R"({"message":"runner name already taken","code":"conflict"})"},
       "",
       "registration failed (status 409): runner name already taken"},
      {"500 with an HTML body",
       {.status = 500, .body = html},
       "",
       "registration failed with status 500: " + html},
      {"400 with an empty message",
       {.status = 400, .body = R"({"message":""})"},
       "",
       R"(registration failed with status 400: {"message":""})"},
      {"401 with a message in another letter case",
       {.status = 401, .body = R"({"Message":"token expired"})"},
       "",
       "registration failed (status 401): token expired"},
      {"204 is not a success", {.status = 204}, "", "registration failed with status 204: "},
      {"an unreadable success",
       {.status = 200, .body = "created"},
       "",
       "failed to parse response: "},
      {"a reply cut short in transit",
       {.status = 201, .body = R"({"runner_id":"r-9"})", .truncate_at = 4},
       "",
       "failed to read response body: "},
      {"a connection dropped before any reply",
       {.body = "never sent", .drop = true},
       "",
       "failed to send request: "},
  };
  const std::string token = RegistrationToken("https://ci.example", "org-7");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::JobService service;
    // The queued reply answers the registration instead of the service's usual one.
    service.QueueReply(Call::kRegister, c.reply);
    Client client(service.Url());
    auto created = client.RegisterRunner(core::Context::Background(), token, Request());
    // Checked in every case, also for the dropped connection and the cut reply, where a second
    // POST could create a second runner.
    EXPECT_EQ(service.Calls(Call::kRegister).size(), 1u) << "never retried";
    if (c.error.empty()) {
      ASSERT_TRUE(created) << created.error().Message();
      // In the 200 case with "{}" both sides are empty: a missing id passes through as a success.
      EXPECT_EQ(created->runner_id(), c.runner_id);
      continue;
    }
    ASSERT_FALSE(created);
    EXPECT_THAT(created.error().Message(), StartsWith(c.error));
    // The prefix is enough where the body or the cause follows it. Only the 204 case has an empty
    // body and an error ending in ": ", and there the message must end at that point.
    if (c.error.ends_with(": ") && c.reply.body.empty()) {
      EXPECT_EQ(created.error().Message(), c.error);
    }
  }
}

TEST(RegisterRunner, TokenWithoutOrganizationSendsNothing) {
  testsupport::JobService service;
  Client client(service.Url());
  // The nullopt makes a token that carries no organization.
  auto created = client.RegisterRunner(core::Context::Background(),
                                       RegistrationToken(service.Url(), std::nullopt), Request());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(),
            "failed to extract organization_id from token: varn metadata is missing from runner "
            "creation token");
  // Looks at everything the server received, not just registrations, so no other kind of request
  // slips by.
  EXPECT_TRUE(service.Server().Requests().empty());
}

TEST(RegisterRunner, AServerThatDoesNotAnswer) {
  testsupport::JobService service;
  auto gate = std::make_shared<testsupport::Gate>();
  // The reply is held until the gate opens, so the client can only leave by its own time limit.
  service.QueueReply(Call::kRegister, {.status = 200, .body = "{}", .hold = gate});
  Client client(service.Url());
  // Short, so that the test does not wait for the default 30 seconds.
  client.SetTimeoutForTest(std::chrono::milliseconds(200));
  auto created = client.RegisterRunner(core::Context::Background(),
                                       RegistrationToken(service.Url(), "org-1"), Request());
  // Opened before the assertions, because a failed ASSERT returns from the test and would leave
  // the reply held.
  gate->Release();
  ASSERT_FALSE(created);
  EXPECT_THAT(created.error().Message(), StartsWith("failed to send request: "));
  // The cause must stay recognizable under the added text, so that callers can tell a timeout from
  // other send failures.
  EXPECT_TRUE(created.error().Is(core::DeadlineExceeded())) << created.error().Message();
}

}  // namespace
}  // namespace runner::registry
