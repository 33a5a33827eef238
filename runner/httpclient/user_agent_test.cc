/*
 * Checks the user agent's format and that the decorator puts it on a request without touching the
 * caller's own. Requests go to a local test server, which records the headers that really arrived.
 */
#include "runner/httpclient/user_agent.h"

#include <gtest/gtest.h>

#include "runner/httpclient/curl_transport.h"
#include "runner/version/build_settings.h"
#include "testsupport/http_server.h"

namespace runner::httpclient {
namespace {

TEST(UserAgentTest, FormatsNameVersionAndChannel) {
  EXPECT_EQ(UserAgent(), std::string(version::kBinaryName) + "/" +
                             std::string(version::kAppVersion) + " (" +
                             std::string(version::kAppBranch) + ")");
}

TEST(UserAgentTest, ReplacesTheCallersHeaderOnACopy) {
  testsupport::HttpServer server;
  server.Reply("POST", "/varn/runners/r1:poll", {.status = 204});
  struct Case {
    std::string name;
    std::shared_ptr<Transport> transport;
  } cases[] = {
      {"given transport", RunnerTransport(std::make_shared<CurlTransport>())},
      {"default transport", RunnerTransport()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one server, so the size check below needs an empty record.
    server.ClearRequests();
    Request req;
    req.method = "POST";
    req.url = server.Url() + "/varn/runners/r1:poll";
    // Two spellings of the same header show that all its values are replaced, while X-Keep shows
    // that others pass through.
    req.headers = {{"user-agent", "curl/8"}, {"User-Agent", "other"}, {"X-Keep", "1"}};
    const Request before = req;
    auto resp = c.transport->RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    auto got = server.Requests();
    ASSERT_EQ(got.size(), 1u);
    // Counted by hand, because a lookup that stops at the first match would not reveal a leftover
    // second value.
    int user_agents = 0;
    for (const auto& [name, value] : got[0].headers) {
      if (name == "User-Agent" || name == "user-agent") ++user_agents;
    }
    EXPECT_EQ(user_agents, 1);
    EXPECT_EQ(got[0].Header("User-Agent"), UserAgent());
    EXPECT_EQ(got[0].Header("X-Keep"), "1");
    EXPECT_EQ(req.headers, before.headers);
  }
}

}  // namespace
}  // namespace runner::httpclient
