#include "runner/httpclient/curl_transport.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "core/sync.h"
#include "testsupport/eventually.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace runner::httpclient {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::HttpServer;

class CurlTransportTest : public testing::Test {
 protected:
  Request Make(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.url = server_.Url() + path;
    r.body = std::move(body);
    return r;
  }

  HttpServer server_;
  CurlTransport transport_;
};

struct MethodCase {
  std::string method;
  std::string body;
  bool expect_length_header;  // Content-Length on the wire
  bool borrowed = false;      // sent as the request's borrowed body
};

TEST_F(CurlTransportTest, SendsMethodBodyAndHeadersAsGiven) {
  server_.Handle("*", "/echo/{name}", [](const HttpRequest& r) {
    return HttpReply{.status = 207,
                     .headers = {{"X-Reply", "yes"}, {"X-Multi", "a"}},
                     .body = r.method + ":" + r.body};
  });
  const MethodCase cases[] = {
      {"GET", "", false},
      {"POST", R"({"a":1})", true},
      {"POST", "", true},
      {"PUT", "chunk-bytes", true},
      {"PUT", "borrowed chunk-bytes", true, true},
      {"DELETE", R"({"runner_id":"r1"})", true},
      {"DELETE", "", false},
      {"PATCH", "p", true},
      {"POST", R"({"b":2})", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " body=" + c.body);
    server_.ClearRequests();
    Request req = Make(c.method, "/echo/x?q=1&name=a%20b", c.borrowed ? "" : c.body);
    if (c.borrowed) req.borrowed_body = c.body;
    req.headers = {{"Authorization", "Bearer t"}, {"X-Empty", ""}};
    auto resp = transport_.RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 207);
    EXPECT_EQ(resp->body, c.method + ":" + c.body);
    EXPECT_EQ(resp->Header("x-reply"), "yes");

    auto got = server_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].path, "/echo/x");
    EXPECT_EQ(got[0].params.at("name"), "x");
    EXPECT_EQ(got[0].QueryParam("name"), "a b");
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Header("Authorization"), "Bearer t");
    EXPECT_EQ(got[0].Header("X-Empty"), "");
    EXPECT_EQ(got[0].Header("Content-Length").has_value(), c.expect_length_header);
    // Nothing the caller did not ask for.
    EXPECT_FALSE(got[0].Header("Expect"));
    EXPECT_FALSE(got[0].Header("Content-Type"));
    EXPECT_FALSE(got[0].Header("Accept"));
  }
}

// Requests to one origin in turn, a plain path's on the origin parsed before
// and the rest parsed whole: each goes out as its own URL says, and one that
// is no URL is refused, whatever went before it.
TEST_F(CurlTransportTest, EachRequestToAnOriginGoesToItsOwnTarget) {
  server_.Handle("*", "/{rest...}", [](const HttpRequest&) { return HttpReply{.status = 200}; });
  const struct Case {
    std::string path;
    std::string target;  // as sent; empty: refused
  } cases[] = {
      {"/v1/organizations/o/varn/jobs/j/steps/0:start",
       "/v1/organizations/o/varn/jobs/j/steps/0:start"},
      {"/v1/organizations/o/varn/jobs/j/steps/0:complete",
       "/v1/organizations/o/varn/jobs/j/steps/0:complete"},
      {"/a/file.txt", "/a/file.txt"},
      {"/a/./b/../c", "/a/c"},
      {"/a/b?x=1&y=%2F", "/a/b?x=1&y=%2F"},
      {"/a b", ""},
      {"/after-refusal", "/after-refusal"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server_.ClearRequests();
    auto resp = transport_.RoundTrip(core::Context::Background(), Make("POST", c.path, "{}"));
    if (c.target.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_THAT(resp.error().Message(), HasSubstr("invalid URL"));
      EXPECT_EQ(server_.Requests().size(), 0u);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().Message();
    auto got = server_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].body, "{}");
  }
}

// One pooled handle serves every method in turn: nothing of one exchange's
// (a HEAD's, a body, a custom method, a connection hook) reaches the next.
TEST_F(CurlTransportTest, EachExchangeOnAPooledHandleIsItsOwn) {
  server_.Handle("*", "/m", [](const HttpRequest& r) {
    return HttpReply{.status = 200, .body = r.method + ":" + r.body};
  });
  int hooked = 0;
  const struct Case {
    std::string method;
    std::string body;
    bool hook;
  } cases[] = {{"HEAD", "", true},  {"POST", "p", false}, {"GET", "", false},
               {"PUT", "u", true},  {"GET", "", false},   {"DELETE", "", false},
               {"POST", "", false}, {"HEAD", "", false},  {"PATCH", "x", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " body=" + c.body);
    server_.ClearRequests();
    Request req = Make(c.method, "/m", c.body);
    if (c.hook) req.on_connection = [&hooked] { ++hooked; };
    auto resp = transport_.RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, c.method == "HEAD" ? "" : c.method + ":" + c.body);
    auto got = server_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.body);
  }
  EXPECT_EQ(hooked, 2);
}

TEST_F(CurlTransportTest, LargeBodyIsSentWithoutExpectContinue) {
  std::string big(3 << 20, 'z');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  server_.Handle("PUT", "/upload", [](const HttpRequest& r) {
    return HttpReply{.status = 200, .body = std::to_string(r.body.size())};
  });
  for (bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "borrowed" : "owned");
    server_.ClearRequests();
    Request req = Make("PUT", "/upload", borrowed ? "" : big);
    if (borrowed) req.borrowed_body = big;
    req.headers = {{"Content-Type", "application/octet-stream"}};
    auto resp = transport_.RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->body, std::to_string(big.size()));
    auto got = server_.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].Header("Expect"));
    EXPECT_EQ(got[0].Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(got[0].body, big);
  }
}

TEST_F(CurlTransportTest, RedirectIsReturnedNotFollowed) {
  server_.Reply("GET", "/old", {.status = 302, .headers = {{"Location", "/new"}}, .body = "moved"});
  server_.Reply("GET", "/new", {.status = 200, .body = "new"});
  auto resp = transport_.RoundTrip(core::Context::Background(), Make("GET", "/old"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/new");
  EXPECT_EQ(server_.Requests("GET", "/new").size(), 0u);
}

TEST_F(CurlTransportTest, CancellingAHeldRequestReturnsPromptly) {
  auto gate = std::make_shared<testsupport::Gate>();
  server_.Reply("POST", "/poll", {.status = 200, .delay = milliseconds(0), .hold = gate});
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    return transport_.RoundTrip(ctx, Make("POST", "/poll", "{}"));
  });
  ASSERT_TRUE(gate->WaitForWaiting(1));
  cancel();
  // The reply is held for as long as the test runs, and the transport's
  // wait between looks at the transfer is a second: a call that has not
  // returned well within it was not woken by the cancel.
  const bool woken = call.wait_for(milliseconds(900)) == std::future_status::ready;
  auto resp = call.get();
  EXPECT_TRUE(woken) << "the cancel did not wake the transfer";
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::Canceled())) << resp.error().Message();
  EXPECT_EQ(resp.error().Message(), "Post \"" + server_.Url() + "/poll\": context canceled");
  // The connection was closed, not left hanging at the server.
  testsupport::Eventually([&] { return server_.ClientDisconnects() > 0; });
  EXPECT_EQ(server_.ClientDisconnects(), 1);
  gate->Release();
}

TEST_F(CurlTransportTest, RequestTimeoutEndsWithDeadlineExceeded) {
  auto gate = std::make_shared<testsupport::Gate>();
  server_.Reply("GET", "/slow", {.hold = gate});
  Request req = Make("GET", "/slow");
  req.timeout = milliseconds(200);
  auto resp = transport_.RoundTrip(core::Context::Background(), req);
  gate->Release();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::DeadlineExceeded())) << resp.error().Message();
}

TEST_F(CurlTransportTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto resp = transport_.RoundTrip(ctx, Make("GET", "/x"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(core::Canceled()));
  EXPECT_EQ(server_.Connections(), 0);
}

TEST_F(CurlTransportTest, ConnectionHookFiresForEveryRequestAndConnectionsAreReused) {
  server_.Reply("POST", "/poll", {.status = 204});
  int hooks = 0;
  for (int i = 0; i < 3; ++i) {
    Request req = Make("POST", "/poll", "{}");
    req.on_connection = [&] { ++hooks; };
    auto resp = transport_.RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 204);
  }
  EXPECT_EQ(hooks, 3);
  EXPECT_EQ(server_.Connections(), 1);

  // It fires on the connection, before any reply: also when the exchange
  // fails. (A fresh transport: curl sends again once when a reused
  // connection dies before any reply.)
  server_.Reply("POST", "/drop", {.drop = true});
  Request req = Make("POST", "/drop", "{}");
  hooks = 0;
  req.on_connection = [&] { ++hooks; };
  CurlTransport fresh;
  EXPECT_FALSE(fresh.RoundTrip(core::Context::Background(), req));
  EXPECT_EQ(hooks, 1);
}

TEST(CurlTransportUnixSocketTest, RequestGoesOverTheSocket) {
  testsupport::TempDir dir;
  std::string socket = dir.str() + "/engine.sock";
  HttpServer server({.tcp = false, .unix_socket = socket});
  server.Reply("GET", "/v1.43/_ping", {.status = 200, .body = "OK"});
  CurlTransport transport;
  Request req;
  req.url = "http://localhost/v1.43/_ping";
  req.unix_socket = socket;
  auto resp = transport.RoundTrip(core::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "OK");
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].via_unix_socket);
  EXPECT_EQ(got[0].Header("Host"), "localhost");
}

// Kept in a string or in blocks, a body comes whole and is bounded alike.
TEST_F(CurlTransportTest, BodyIsBounded) {
  std::string large(3 << 20, 'x');
  for (size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>('a' + i % 26);
  server_.Reply("GET", "/large", {.body = large});
  for (bool in_blocks : {false, true}) {
    SCOPED_TRACE(in_blocks ? "in blocks" : "in a string");
    Request req = Make("GET", "/large");
    req.body_in_blocks = in_blocks;
    req.max_body = large.size();
    auto ok = transport_.RoundTrip(core::Context::Background(), req);
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(in_blocks ? ok->body_blocks.ToString() : ok->body, large);
    EXPECT_TRUE(in_blocks ? ok->body.empty() : ok->body_blocks.empty());
    req.max_body = large.size() - 1;
    auto too_long = transport_.RoundTrip(core::Context::Background(), req);
    ASSERT_FALSE(too_long);
    EXPECT_THAT(too_long.error().Message(), HasSubstr("response body larger than " +
                                                      std::to_string(large.size() - 1) + " bytes"));
  }
}

TEST_F(CurlTransportTest, StreamingHandsOverPiecesAsTheyArrive) {
  auto gate = std::make_shared<testsupport::Gate>();
  server_.HandleStream("GET", "/logs", [&](const HttpRequest&, testsupport::HttpStream& out) {
    out.Start(200, {{"Content-Type", "application/vnd.docker.raw-stream"}});
    out.Write("first\n");
    // The second piece only after the client has seen the first.
    testsupport::Eventually([&] { return gate->Released() || out.ClientGone(); });
    out.Write("second\n");
  });
  std::vector<std::string> pieces;
  int status = 0;
  Request req = Make("GET", "/logs?follow=1");
  req.on_body = [&](const Response& head, std::string_view piece) -> core::Status {
    status = head.status;
    EXPECT_EQ(head.Header("Content-Type"), "application/vnd.docker.raw-stream");
    pieces.emplace_back(piece);
    if (piece == "first\n") gate->Release();
    return core::Ok();
  };
  auto resp = transport_.RoundTrip(core::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(resp->body.empty());
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, "first\nsecond\n");
}

TEST_F(CurlTransportTest, StreamEndsWithTheConsumersErrorOrTheContext) {
  server_.HandleStream("GET", "/follow", [](const HttpRequest&, testsupport::HttpStream& out) {
    out.Write("line\n");
    out.WaitClientGone(seconds(60));
  });
  const core::Error stop = core::Error::New("consumer stopped");
  Request req = Make("GET", "/follow");
  req.on_body = [&](const Response&, std::string_view) -> core::Status { return core::Fail(stop); };
  auto by_consumer = transport_.RoundTrip(core::Context::Background(), req);
  ASSERT_FALSE(by_consumer);
  EXPECT_EQ(by_consumer.error(), stop);

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  req.on_body = [&, cancel = cancel](const Response&, std::string_view) -> core::Status {
    cancel();
    return core::Ok();
  };
  auto by_context = transport_.RoundTrip(ctx, req);
  ASSERT_FALSE(by_context);
  EXPECT_TRUE(by_context.error().Is(core::Canceled())) << by_context.error().Message();
}

TEST_F(CurlTransportTest, BrokenRepliesAreErrors) {
  server_.Reply("GET", "/drop", {.drop = true});
  server_.Reply("GET", "/cut", {.body = std::string(1000, 'x'), .truncate_at = 10});
  for (const char* path : {"/drop", "/cut"}) {
    SCOPED_TRACE(path);
    auto resp = transport_.RoundTrip(core::Context::Background(), Make("GET", path));
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), StartsWith("Get \"" + server_.Url() + path + "\": "));
  }
}

TEST_F(CurlTransportTest, ErrorsNameTheRequestWithoutItsSecrets) {
  std::string port = std::to_string(server_.Port());
  server_.Stop();
  struct Case {
    std::string url;
    std::string shown;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/a?X-Signature=secret",
       "Put \"http://127.0.0.1:" + port + "/a?REDACTED\": "},
      {"http://user:pw@127.0.0.1:" + port + "/b",
       "Put \"http://user:xxxxx@127.0.0.1:" + port + "/b\": "},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "PUT";
    req.url = c.url;
    req.body = "x";
    auto resp = transport_.RoundTrip(core::Context::Background(), req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), StartsWith(c.shown));
    EXPECT_THAT(resp.error().Message(), testing::Not(HasSubstr("secret")));
  }
}

TEST_F(CurlTransportTest, RefusesWhatCannotBeSentSafely) {
  struct Case {
    Request req;
    std::string error;
  } cases[] = {
      {Make("GET", "/x"), "invalid header field value"},
      {Request{.method = "GET", .url = "file:///etc/passwd"}, "unsupported protocol scheme"},
      {Make("GET /x HTTP/1.1\r\n", "/x"), "invalid method"},
  };
  cases[0].req.headers = {{"X-Inject", "a\r\nX-Evil: 1"}};
  for (const auto& c : cases) {
    auto resp = transport_.RoundTrip(core::Context::Background(), c.req);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().Message(), HasSubstr(c.error));
  }
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(CurlTransportTest, ConcurrentRequestsAreIndependent) {
  server_.Handle("POST", "/n/{i}", [](const HttpRequest& r) {
    return HttpReply{.body = r.params.at("i") + r.body, .delay = milliseconds(20)};
  });
  std::vector<core::Task> tasks;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    auto requests = [&, t] {
      for (int i = 0; i < 5; ++i) {
        auto resp =
            transport_.RoundTrip(core::Context::Background(),
                                 Make("POST", "/n/" + std::to_string(t), "-" + std::to_string(i)));
        if (resp && resp->body == std::to_string(t) + "-" + std::to_string(i)) ++good;
      }
    };
    tasks.push_back(core::Task::Start(requests).value());
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(good.load(), 40);
}

// libcurl's global set-up waits for the first transport, which other
// threads may be making at the same moment; that is only sound with a
// libcurl whose set-up is thread-safe.
TEST(CurlTransportProcessTest, FirstTransportsMayBeMadeOnSeveralThreadsAtOnce) {
  ASSERT_NE(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_THREADSAFE, 0)
      << "this libcurl's global set-up is not thread-safe";
  HttpServer server;
  server.Handle("GET", "/ping", [](const HttpRequest&) { return HttpReply{.body = "pong"}; });
  std::vector<core::Task> tasks;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    auto ping = [&] {
      CurlTransport transport;
      Request r;
      r.method = "GET";
      r.url = server.Url() + "/ping";
      auto resp = transport.RoundTrip(core::Context::Background(), r);
      if (resp && resp->body == "pong") ++good;
    };
    tasks.push_back(core::Task::Start(ping).value());
  }
  for (auto& t : tasks) t.Join();
  EXPECT_EQ(good.load(), 4);
}

}  // namespace
}  // namespace runner::httpclient
