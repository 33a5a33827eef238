/*
 * Exercises the test server over real sockets: routes are installed, requests go out through the
 * curl transport or a raw socket, and the checks look at what the client got and at what the
 * server recorded. Most tests share a fixture that gives each of them its own server and
 * transport. The stop test builds its server by hand instead, because it has to stop it while two
 * clients are still waiting for their replies.
 */
#include "testsupport/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "core/sync.h"
#include "runner/httpclient/curl_transport.h"

namespace testsupport {
namespace {

using core::Context;
using runner::httpclient::CurlTransport;
using runner::httpclient::Request;

class HttpServerTest : public testing::Test {
 protected:
  // The target is appended to the server's URL, so it has to begin with "/". A 404 or 500 comes
  // back as an ordinary response; the result is an error only when the exchange itself failed.
  core::Result<runner::httpclient::Response> Send(std::string method, std::string target,
                                                  std::string body = "", Headers headers = {}) {
    Request req;
    req.method = std::move(method);
    req.url = server_.Url() + target;
    req.body = std::move(body);
    req.headers = std::move(headers);
    return transport_.RoundTrip(Context::Background(), req);
  }

  HttpServer server_;
  CurlTransport transport_;
};

TEST_F(HttpServerTest, RoutesMatchByMethodAndPatternLastAddedFirst) {
  // The wide route goes in first so that the narrower one below wins where both match. Its unusual
  // status 299 tells its replies from a default 200.
  server_.Reply("*", "/v1.43/containers/{id...}", {.status = 299, .body = "any"});
  server_.Handle("POST", "/v1.43/containers/{id}/start", [](const HttpRequest& r) {
    return HttpReply{.status = 204, .headers = {{"X-Id", r.params.at("id")}}};
  });
  server_.Reply("GET", "/", {.body = "root"});
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/v1.43/containers/abc/start", 204, ""},
      {"GET", "/v1.43/containers/abc/start", 299, "any"},
      {"DELETE", "/v1.43/containers/abc?force=1", 299, "any"},
      {"GET", "/", 200, "root"},
      {"GET", "/nothing", 404, "no route for GET /nothing\n"},
      {"POST", "/v1.43/containers//start", 299, "any"},
  };
  // The POST with the empty segment falls to the wide route, because {id} needs a non-empty
  // segment while {id...} takes whatever remains.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto resp = Send(c.method, c.target);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
  }
  auto started = server_.Requests("POST", "/v1.43/containers/{id}/start");
  // Only one of the two POSTs counts here: "//start" has no value for {id}.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].params.at("id"), "abc");
  // Four of the six cases lie below containers: POST and GET on abc/start, DELETE on abc, and the
  // POST with the empty segment.
  EXPECT_EQ(server_.Requests("*", "/v1.43/containers/{rest...}").size(), 4u);
  auto deleted = server_.Requests("DELETE", "/v1.43/containers/{id}");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].QueryParam("force"), "1");
  EXPECT_EQ(deleted[0].params.at("id"), "abc");
}

// What a client sends through a proxy: the target in absolute form,
// routed by its path.
TEST_F(HttpServerTest, AbsoluteFormTargetIsRoutedByItsPath) {
  server_.Reply("GET", "/pub/{name}", {.body = "file"});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Written by hand on a plain socket to put the absolute form on the request line. "Connection:
  // close" makes the server end the connection, which the read loop below relies on to finish.
  const std::string request =
      "GET http://releases.example.invalid/pub/tool?v=2 HTTP/1.1\r\n"
      "Host: releases.example.invalid\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nfile")) << reply;
  auto seen = server_.Requests("GET", "/pub/{name}");
  ASSERT_EQ(seen.size(), 1u);
  // The target is kept exactly as sent, while path and query are cut out of it without scheme and
  // host.
  EXPECT_EQ(seen[0].target, "http://releases.example.invalid/pub/tool?v=2");
  EXPECT_EQ(seen[0].path, "/pub/tool");
  EXPECT_EQ(seen[0].query, "v=2");
}

TEST_F(HttpServerTest, SequencesRepeatTheirLastReplyAndHandlerFailuresAre500) {
  server_.ReplySequence("PUT", "/obj", {{.status = 503}, {.status = 500}, {.status = 200}});
  server_.Handle("GET", "/boom", [](const HttpRequest&) -> HttpReply {
    throw std::runtime_error("broken double");
  });
  std::vector<int> statuses;
  // Four requests against three replies: the fourth gets the last reply, 200, again.
  for (int i = 0; i < 4; ++i) statuses.push_back(Send("PUT", "/obj", "x")->status);
  EXPECT_EQ(statuses, (std::vector<int>{503, 500, 200, 200}));
  auto boom = Send("GET", "/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(boom->body, "handler failed: broken double\n");
}

TEST_F(HttpServerTest, ReadsChunkedBodiesAndAnswersHeadWithoutBody) {
  server_.Handle("*", "/echo", [](const HttpRequest& r) { return HttpReply{.body = r.body}; });
  // The header makes the client send the body in chunks; the echo shows that the handler sees it
  // joined together again.
  auto chunked = Send("POST", "/echo", "hello chunks", {{"Transfer-Encoding", "chunked"}});
  ASSERT_TRUE(chunked) << chunked.error().Message();
  EXPECT_EQ(chunked->body, "hello chunks");
  EXPECT_EQ(server_.Requests()[0].body, "hello chunks");

  server_.Reply("HEAD", "/file", {.body = "12345"});
  auto head = Send("HEAD", "/file");
  ASSERT_TRUE(head) << head.error().Message();
  // The length is that of the body a GET would have had, 5 for "12345", although no body follows.
  EXPECT_EQ(head->Header("Content-Length"), "5");
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpServerTest, CloseEndsTheConnectionAfterTheReply) {
  server_.Reply("GET", "/once", {.body = "x", .close = true});
  ASSERT_TRUE(Send("GET", "/once"));
  ASSERT_TRUE(Send("GET", "/once"));
  // One transport could have reused its connection for the second request, so two connections show
  // that the first was really closed.
  EXPECT_EQ(server_.Connections(), 2);
  auto got = server_.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].connection, got[1].connection);
}

TEST(HttpServerStopTest, StopEndsHeldRepliesAndStreams) {
  auto server = std::make_unique<HttpServer>();
  auto gate = std::make_shared<Gate>();
  server->Reply("GET", "/held", {.hold = gate});
  server->HandleStream("GET", "/stream", [](const HttpRequest&, HttpStream& out) {
    out.Write("x");
    // The hour is far longer than the test may take: Stop has to end this wait itself, as it has
    // to end the one at the gate, which is never released.
    out.WaitClientGone(std::chrono::hours(1));
  });
  CurlTransport transport;
  std::vector<core::Task> clients;
  std::atomic<int> failed{0};
  for (const char* path : {"/held", "/stream"}) {
    // The URL is copied into the closure because the loop variable is gone by the time the task
    // may run; the transport and the counter are shared by both tasks and outlive them.
    auto request = [&, url = server->Url() + path] {
      Request req;
      req.url = url;
      if (!transport.RoundTrip(Context::Background(), req)) ++failed;
    };
    clients.push_back(core::Task::Start(request).value());
  }
  // Both waits come before Stop so that the requests are already being served. Otherwise a client
  // could fail just because it connected too late, and the count below would prove nothing.
  ASSERT_TRUE(gate->WaitForWaiting(1));
  ASSERT_TRUE(server->WaitForRequests(2));
  server->Stop();
  for (auto& c : clients) c.Join();
  EXPECT_EQ(failed.load(), 2);
}

}  // namespace
}  // namespace testsupport
