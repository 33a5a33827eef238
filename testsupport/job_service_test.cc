/*
 * Drives the job-service double over loopback HTTP with a curl transport and checks both the
 * replies and what the double recorded. The fixture adds runner r1 with a shared RSA key, and
 * SignToken builds tokens that are good or wrong in one chosen way. Tokens and doubles read the
 * same fake clock, so a token's age is set by its claims and not by how long a test runs. Tests
 * that need other options build a double of their own, whose address the audience claim must then
 * name.
 */
#include "testsupport/job_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "runner/auth/base64url.h"
#include "runner/httpclient/curl_transport.h"
#include "testsupport/fake_clock.h"
#include "testsupport/signing.h"

namespace testsupport {
namespace {

using core::Context;
using nlohmann::json;
using testing::HasSubstr;

using runner::auth::Base64UrlEncode;

// A compact JWS signed RS256 with `key`, whatever its claims say.
std::string SignToken(const TestKey& key, const json& header, const json& claims) {
  // The signature covers the encoded header and claims joined by a dot, so a changed claim needs a
  // new signature. The header's alg is only text here: the signing is the same whatever it says.
  std::string signing = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  return signing + "." + Base64UrlEncode(key.Sign(signing));
}

// The double's clock, by which the tokens here are fresh or stale.
FakeClock& ServiceClock() {
  // A function static lives until the program ends, so it outlives the doubles, which keep a
  // reference to it. No test here moves it.
  static FakeClock clock;
  return clock;
}

int64_t Now() {
  // Whole seconds since the epoch, the unit of iat, nbf and exp.
  return std::chrono::duration_cast<std::chrono::seconds>(
             ServiceClock().WallNow().time_since_epoch())
      .count();
}

class JobServiceTest : public testing::Test {
 protected:
  static const TestKey& Key() {
    // Made once for all tests, as generating an RSA key is slow. Tests that need a key unknown to
    // the double make another.
    static const TestKey k = TestKey::Rsa();
    return k;
  }

  // Polls with nothing scripted run the full hold before their 204, so a short hold keeps the
  // tests quick.
  JobServiceTest()
      : service_({.path_prefix = "/svc", .poll_hold = std::chrono::milliseconds(20)},
                 ServiceClock()) {
    service_.AddRunner("r1", "org-1", Key().PublicPem());
  }

  json GoodClaims(int64_t iat = Now()) const {
    // The inner braces around the URL make aud a JSON array of one element. The double insists on
    // an array: the same URL as a bare text is refused. The lifetime must be exactly 60 s from
    // iat, so an older iat also moves exp back.
    return {{"runner_id", "r1"},  {"organization_id", "org-1"},
            {"iss", "varn://r1"}, {"aud", {service_.Url()}},
            {"exp", iat + 60},    {"nbf", iat},
            {"iat", iat}};
  }

  runner::httpclient::Response Send(const std::string& method, const std::string& path,
                                    const std::string& bearer, const std::string& body) {
    runner::httpclient::Request r;
    r.method = method;
    r.url = service_.Url() + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer}};
    auto resp = transport_.RoundTrip(Context::Background(), r);
    // A transport failure fails the test without ending it; the caller goes on with an empty
    // response.
    EXPECT_TRUE(resp) << resp.error().Message();
    return resp ? std::move(*resp) : runner::httpclient::Response{};
  }

  runner::httpclient::Response Poll(const std::string& token, const std::string& runner = "r1") {
    // The body repeats the runner id of the path, because a body that contradicts its path gets
    // 400 and would hide the credential result.
    return Send("POST", "/varn/runners/" + runner + ":poll", token,
                json{{"runner_id", runner}}.dump());
  }

  JobService service_;
  runner::httpclient::CurlTransport transport_;
};

TEST_F(JobServiceTest, RunnerTokenChecks) {
  const json rs256 = {{"alg", "RS256"}, {"typ", "JWT"}};
  const TestKey other = TestKey::Rsa();
  struct Case {
    std::string name;
    std::string token;
    int status;
    std::string refused;
  };
  auto with = [&](std::string key, json value) {
    // Replaces one claim before signing, so the signature stays valid and the changed claim is the
    // only reason left for a refusal.
    json c = GoodClaims();
    c[key] = std::move(value);
    return SignToken(Key(), rs256, c);
  };
  // Accepted tokens end in 204 because no reply is scripted. The times lie on both sides of the
  // limits: issued 61 s ago gives exp = now - 1, expired; 55 s ago gives exp = now + 5, still
  // good; 60 s ahead is beyond the default skew of 5 s. The RS384 row carries a proper signature
  // by the right key, so only its header can be refused.
  const std::vector<Case> cases = {
      {"good", SignToken(Key(), rs256, GoodClaims()), 204, ""},
      {"another key", SignToken(other, rs256, GoodClaims()), 401, "signature"},
      {"not RS256", SignToken(Key(), {{"alg", "RS384"}}, GoodClaims()), 401, "alg"},
      {"kept from a minute ago", SignToken(Key(), rs256, GoodClaims(Now() - 61)), 401, "expired"},
      // Signed ahead of its poll: valid still.
      {"signed 55 s ago", SignToken(Key(), rs256, GoodClaims(Now() - 55)), 204, ""},
      {"issued a minute ahead", SignToken(Key(), rs256, GoodClaims(Now() + 60)), 401,
       "not yet valid"},
      {"wrong audience", with("aud", json::array({"http://elsewhere"})), 401, "aud"},
      {"audience as a bare text", with("aud", service_.Url()), 401, "aud"},
      {"another runner's id", with("runner_id", "r2"), 401, "runner_id"},
      {"wrong issuer", with("iss", "r1"), 401, "iss"},
      {"another organization", with("organization_id", "org-2"), 401, "organization_id"},
      {"two minute lifetime", with("exp", Now() + 120), 401, "lifetime"},
      {"garbage", "abc", 401, "compact"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Poll(c.token);
    EXPECT_EQ(resp.status, c.status) << resp.body;
    // Polls go out one at a time, so the last record belongs to this case. The reason is checked
    // as well as the status, since a 401 alone could come from a different check.
    auto polls = service_.Calls(Call::kPoll);
    ASSERT_FALSE(polls.empty());
    if (c.refused.empty()) {
      EXPECT_EQ(polls.back().refused, "");
    } else {
      EXPECT_THAT(polls.back().refused, HasSubstr(c.refused));
    }
  }
  // The token is good for r1 but the path names r9: an unknown runner gets 404 and not the 401 of
  // a bad token.
  auto unknown = Poll(SignToken(Key(), rs256, GoodClaims()), "r9");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_THAT(unknown.body, HasSubstr("runner does not exist"));
}

TEST_F(JobServiceTest, PollScriptAndHeldPolls) {
  const json rs256 = {{"alg", "RS256"}, {"typ", "JWT"}};
  auto token = [&] { return SignToken(Key(), rs256, GoodClaims()); };
  auto assignment = service_.NewAssignment("job-1", 2);
  // Replies leave in the order queued, one for each poll, so the polls below must keep this order.
  service_.QueuePoll(PollReply::Job(assignment));
  service_.QueuePoll(PollReply::Cancel("runner_deleted"));
  service_.QueuePoll(PollReply::Json("{}"));
  service_.QueuePoll(PollReply::Http({.status = 502, .body = "bad gateway"}));

  auto job = Poll(token());
  EXPECT_EQ(job.status, 200);
  json body = json::parse(job.body);
  EXPECT_EQ(body["job"]["job_token"], assignment.job_token());
  EXPECT_EQ(body["job"]["job"]["id"], "job-1");
  EXPECT_EQ(body["job"]["definition"]["steps"].size(), 2u);
  EXPECT_EQ(json::parse(Poll(token()).body), json({{"cancel", "runner_deleted"}}));
  EXPECT_EQ(Poll(token()).body, "{}");
  EXPECT_EQ(Poll(token()).status, 502);
  EXPECT_EQ(Poll(token()).status, 204) << "nothing scripted: held, then no work";

  // A reply queued during a held poll goes out at once.
  JobService slow({.poll_hold = std::chrono::seconds(60)}, ServiceClock());
  slow.AddRunner("r1", "org-1", Key().PublicPem());
  // This double has its own port and no path prefix, so the audience from GoodClaims, which names
  // the fixture's double, would be refused.
  json claims = GoodClaims();
  claims["aud"] = json::array({slow.Url()});
  runner::httpclient::Request r;
  r.method = "POST";
  r.url = slow.Url() + "/varn/runners/r1:poll";
  r.body = R"({"runner_id":"r1"})";
  r.headers = {{"Authorization", "Bearer " + SignToken(Key(), rs256, claims)}};
  // RoundTrip blocks while the poll is held, so the reply has to come from another thread. Waiting
  // for the held poll first makes sure that the reply meets a waiting poll and is not simply found
  // in the queue.
  std::thread queue([&] {
    ASSERT_TRUE(slow.WaitForHeldPoll());
    slow.QueuePoll(PollReply::Cancel("stop"));
  });
  auto held = transport_.RoundTrip(Context::Background(), r);
  // Joined before the assertion, which returns from the test on failure: destroying a thread that
  // is still joinable would terminate the program.
  queue.join();
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(held->body, R"({"cancel":"stop"})");
}

TEST_F(JobServiceTest, JobCallsNeedTheJobTokenAndMatchingBodies) {
  // No poll hands this assignment out, yet the good row expects its token to be accepted.
  auto assignment = service_.NewAssignment("job-1", 1);
  const std::string path = "/v1/organizations/org-1/varn/jobs/job-1/steps/0:start";
  const std::string ok_body = R"({"organization_id":"org-1","job_id":"job-1"})";
  struct Case {
    std::string name, token, path, body;
    int status;
  };
  // Each bad row differs from the good one in one thing. A step_idx may be left out, as in the
  // good row, but one that is given must match the path: 1 against step 0 gets 400. The sequence
  // is a string, as protobuf's JSON form writes 64-bit integers.
  const std::vector<Case> cases = {
      {"good", assignment.job_token(), path, ok_body, 200},
      {"another token", "job-token-other", path, ok_body, 401},
      {"no token", "", path, ok_body, 401},
      {"another job in the body", assignment.job_token(), path,
       R"({"organization_id":"org-1","job_id":"job-2"})", 400},
      {"step_idx differs from the path", assignment.job_token(), path,
       R"({"organization_id":"org-1","job_id":"job-1","step_idx":1})", 400},
      {"not JSON", assignment.job_token(), path, "step 0", 400},
      {"logs start hands out URLs", assignment.job_token(),
       "/v1/organizations/org-1/varn/jobs/job-1/steps/2/logs:start",
       R"({"organization_id":"org-1","job_id":"job-1","step_idx":2,"sequence":"4","count":2})",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Send("POST", c.path, c.token, c.body);
    EXPECT_EQ(resp.status, c.status) << resp.body;
  }
  auto logs = service_.Calls(Call::kStartStepLogs);
  // Only the last row of the table was a logs start. This is checked before the next request adds
  // a second.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].step, 2);
  auto urls = json::parse(Send("POST", "/v1/organizations/org-1/varn/jobs/job-1/steps/2/logs:start",
                               assignment.job_token(),
                               R"({"organization_id":"org-1","job_id":"job-1","step_idx":2,)"
                               R"("sequence":"4","count":2})")
                              .body)["urls"];
  // One URL for each chunk, numbered from the requested sequence: 4 with a count of 2 gives 4 and
  // 5.
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0]["sequence"], "4");
  EXPECT_EQ(urls[1]["sequence"], "5");

  // The URL takes a PUT of the chunk, recorded.
  runner::httpclient::Request put;
  put.method = "PUT";
  // The upload carries no Authorization header; the URL alone is enough for the double to take it
  // and to tell which job it belongs to.
  put.url = urls[0]["url"];
  put.body = "gzip bytes";
  auto uploaded = transport_.RoundTrip(Context::Background(), put);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->status, 200);
  auto chunks = service_.Calls(Call::kLogUpload);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].http.body, "gzip bytes");
  // The body is plain bytes that name no job, so the job id can only come from the URL.
  EXPECT_EQ(chunks[0].job_id, "job-1");
}

TEST_F(JobServiceTest, RegistrationKeepsTheKeyForLaterTokens) {
  JobService service({.registration_token = "reg-token"}, ServiceClock());
  const TestKey key = TestKey::Rsa();
  const std::string body =
      json{{"name", "build-box"}, {"public_key", key.PublicPem()}, {"labels", {"self-hosted"}}}
          .dump();
  runner::httpclient::Request r;
  r.method = "POST";
  r.url = service.Url() + "/v1/organizations/org-7/varn/runners";
  r.body = body;
  r.headers = {{"Authorization", "Bearer wrong"}};
  // The refused attempt must not use up an id: the accepted one after it still becomes runner-1.
  EXPECT_EQ(transport_.RoundTrip(Context::Background(), r)->status, 401);
  r.headers = {{"Authorization", "Bearer reg-token"}};
  auto created = transport_.RoundTrip(Context::Background(), r);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200);
  EXPECT_EQ(json::parse(created->body), json({{"runner_id", "runner-1"}}));
  EXPECT_EQ(service.PublicKey("runner-1"), key.PublicPem());

  // The claims name the id and organization from the registration, and the token is signed with
  // the private half of the registered key. An accepted poll thus shows that the double kept all
  // three.
  const int64_t now = Now();
  json claims = {{"runner_id", "runner-1"},
                 {"organization_id", "org-7"},
                 {"iss", "varn://runner-1"},
                 {"aud", {service.Url()}},
                 {"exp", now + 60},
                 {"nbf", now},
                 {"iat", now}};
  runner::httpclient::Request poll;
  poll.method = "POST";
  poll.url = service.Url() + "/varn/runners/runner-1:poll";
  poll.body = R"({"runner_id":"runner-1"})";
  poll.headers = {
      {"Authorization", "Bearer " + SignToken(key, {{"alg", "RS256"}, {"typ", "JWT"}}, claims)}};
  // A scripted 204 comes back without waiting out the default hold of 200 ms.
  service.QueuePoll(PollReply::NoWork());
  auto polled = transport_.RoundTrip(Context::Background(), poll);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, 204);
  // The empty refusal shows that the token passed.
  EXPECT_EQ(service.Calls(Call::kPoll).at(0).refused, "");
}

}  // namespace
}  // namespace testsupport
