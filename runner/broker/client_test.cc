/*
 * Drives the client against a double of the service and checks both what goes out and what each
 * answer becomes. Apart from the error predicates, each test builds a BrokerRig, makes calls on
 * its client or through a BoundJobClient, and then looks at what the double recorded. A
 * BoundJobClient sends only while its own record is the client's current one and has a token, so
 * tests of job calls first put a record in place. Where exact times matter, a FakeClock is handed
 * to the rig.
 */
#include "runner/broker/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "runner/broker/errors.h"
#include "runner/broker/job_client.h"
#include "runner/httpclient/user_agent.h"
#include "testsupport/base64.h"
#include "testsupport/broker_rig.h"
#include "testsupport/fake_clock.h"

namespace runner::broker {
namespace {

using testsupport::BrokerRig;

using nlohmann::json;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::Call;
using testsupport::HttpReply;

// One job call made through a job's client.
struct CallCase {
  std::string name;
  // Gives back a bare status, so a call that has a reply checks it inside the function.
  std::function<core::Status(BoundJobClient&)> make;
  // Selects which of the double's recorded calls to look at.
  Call call;
  std::string path;  // after the server address
  // Compared as parsed JSON, so the order of members and the spacing do not count.
  json body;
};

// The parameter is the path prefix of the server address, empty or "/api/v2".
class RequestsTest : public testing::TestWithParam<std::string> {};

// Every call's method, path (a server address with a path prefix keeps it),
// headers and exact JSON body, as the service receives them.
TEST_P(RequestsTest, EveryCallAsTheServiceReceivesIt) {
  BrokerRig rig({.path_prefix = GetParam()});
  const std::string prefix = GetParam();
  auto assignment = rig.service->NewAssignment("job-1", 1, "org-1");
  // Set by hand in place of the polling loop, with the token the double issued, so that the double
  // accepts the calls. The empty cancel function is never needed here.
  JobStatePtr job = rig.client->SetJobState(assignment.job_token(), "org-1", "job-1", {});
  BoundJobClient jc(*rig.client, job);
  const core::Context bg = core::Context::Background();

  // The bodies follow protobuf's JSON mapping: a field at its default is left out, so step 0, a
  // `final` of false and an empty output do not appear. 64-bit integers travel as text, hence
  // sequence "3" beside the plain numbers of step_idx and count.
  const std::vector<CallCase> cases = {
      {"start step 0 leaves step_idx out",
       [&](BoundJobClient& c) { return c.StartStep(bg, 0); },
       Call::kStartStep,
       "/v1/organizations/org-1/varn/jobs/job-1/steps/0:start",
       {{"organization_id", "org-1"}, {"job_id", "job-1"}}},
      {"start step 2",
       [&](BoundJobClient& c) { return c.StartStep(bg, 2); },
       Call::kStartStep,
       "/v1/organizations/org-1/varn/jobs/job-1/steps/2:start",
       {{"organization_id", "org-1"}, {"job_id", "job-1"}, {"step_idx", 2}}},
      {"complete step",
       [&](BoundJobClient& c) { return c.CompleteStep(bg, 1, api::varn::RESULT_FAILURE); },
       Call::kCompleteStep,
       "/v1/organizations/org-1/varn/jobs/job-1/steps/1:complete",
       {{"organization_id", "org-1"},
        {"job_id", "job-1"},
        {"step_idx", 1},
        {"result", "RESULT_FAILURE"}}},
      {"complete job without message or output",
       [&](BoundJobClient& c) {
         return c.CompleteJob(bg, api::varn::RESULT_SUCCESS, std::nullopt, "");
       },
       Call::kCompleteJob,
       "/v1/organizations/org-1/varn/jobs/job-1:complete",
       {{"organization_id", "org-1"}, {"job_id", "job-1"}, {"result", "RESULT_SUCCESS"}}},
      {"complete job with message and Base64 output",
       [&](BoundJobClient& c) {
         // The explicit length of 4 keeps the leading zero byte, at which a C string would end.
         // The literal is split because "\xffab" would be read as one long hex escape. The bytes
         // 00 ff 61 62 give the "AP9hYg==" expected below.
         return c.CompleteJob(bg, api::varn::RESULT_ERRORED, "boom",
                              std::string("\0\xff"
                                          "ab",
                                          4));
       },
       Call::kCompleteJob,
       "/v1/organizations/org-1/varn/jobs/job-1:complete",
       {{"organization_id", "org-1"},
        {"job_id", "job-1"},
        {"result", "RESULT_ERRORED"},
        {"message", "boom"},
        {"output", "AP9hYg=="}}},
      {"an empty message is left out",
       [&](BoundJobClient& c) { return c.CompleteJob(bg, api::varn::RESULT_FAILURE, "", ""); },
       Call::kCompleteJob,
       "/v1/organizations/org-1/varn/jobs/job-1:complete",
       {{"organization_id", "org-1"}, {"job_id", "job-1"}, {"result", "RESULT_FAILURE"}}},
      {"start step logs: sequence as a text",
       [&](BoundJobClient& c) -> core::Status {
         // Asks for one upload address from sequence 3 of step 0, so the double has to return
         // exactly one, whose path ends in "/0/3".
         auto r = c.StartVarnJobStepLogs(bg, 0, 3, 1);
         if (!r) return core::Fail(r.error());
         // EXPECT and not ASSERT: a failing ASSERT returns without a value, which does not compile
         // in a function that returns a status.
         EXPECT_TRUE(r->has_value());
         const auto& reply = r->value();
         EXPECT_EQ(reply.urls_size(), 1);
         EXPECT_EQ(reply.urls(0).sequence(), 3);
         EXPECT_THAT(reply.urls(0).url(), HasSubstr("/log-uploads/org-1/job-1/0/3"));
         return core::Ok();
       },
       Call::kStartStepLogs,
       "/v1/organizations/org-1/varn/jobs/job-1/steps/0/logs:start",
       {{"organization_id", "org-1"}, {"job_id", "job-1"}, {"sequence", "3"}, {"count", 1}}},
      {"complete step logs, not final",
       [&](BoundJobClient& c) { return c.CompleteVarnJobStepLogs(bg, 1, 3, false); },
       Call::kCompleteStepLogs,
       "/v1/organizations/org-1/varn/jobs/job-1/steps/1/logs:complete",
       {{"organization_id", "org-1"}, {"job_id", "job-1"}, {"step_idx", 1}, {"sequence", "3"}}},
      {"complete step logs, final",
       [&](BoundJobClient& c) { return c.CompleteVarnJobStepLogs(bg, 1, 3, true); },
       Call::kCompleteStepLogs,
       "/v1/organizations/org-1/varn/jobs/job-1/steps/1/logs:complete",
       {{"organization_id", "org-1"},
        {"job_id", "job-1"},
        {"step_idx", 1},
        {"sequence", "3"},
        {"final", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases use the same kind of call and share one rig, so each counts the earlier calls
    // first and then looks at the last one. One more than before also proves that the call was
    // sent once.
    const size_t before = rig.service->Calls(c.call).size();
    auto made = c.make(jc);
    ASSERT_TRUE(made) << made.error().Message();
    auto calls = rig.service->Calls(c.call);
    ASSERT_EQ(calls.size(), before + 1);
    const auto& got = calls.back();
    EXPECT_EQ(got.refused, "");
    EXPECT_EQ(got.http.method, "POST");
    // The prefix stands in front of the whole path: with "/api/v2" the target begins
    // "/api/v2/v1/organizations".
    EXPECT_EQ(got.http.target, prefix + c.path);
    EXPECT_EQ(got.body, c.body) << got.http.body;
    EXPECT_EQ(got.http.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.http.Header("Authorization"), "Bearer " + assignment.job_token());
    EXPECT_EQ(got.http.Header("User-Agent"), httpclient::UserAgent());
  }

  // The runner's removal: DELETE with a body and a fresh runner token.
  ASSERT_TRUE(rig.client->RemoveRunner(bg));
  auto removed = rig.service->Calls(Call::kRemoveRunner);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].refused, "") << "the double verifies the RS256 runner token";
  EXPECT_EQ(removed[0].http.method, "DELETE");
  EXPECT_EQ(removed[0].http.target, prefix + "/varn/runners/runner-1");
  EXPECT_EQ(removed[0].body, json({{"runner_id", "runner-1"}}));
  EXPECT_EQ(removed[0].http.Header("Content-Type"), "application/json");
  EXPECT_EQ(removed[0].http.Header("User-Agent"), httpclient::UserAgent());
  // The call took effect in the double and was not merely recorded.
  EXPECT_FALSE(rig.service->HasRunner("runner-1"));
}

// Runner tokens are issued at the time of the client's clock: a fake one far
// from the system's time, which the double judges freshness by too.
TEST(ClientToken, IssuedAtTheClientsClock) {
  // Declared before the rig, whose client keeps a reference to it and must be destroyed first.
  testsupport::FakeClock clock;
  clock.Advance(std::chrono::hours(24 * 365));
  BrokerRig rig({}, clock);
  ASSERT_TRUE(rig.client->RemoveRunner(core::Context::Background()));
  auto removed = rig.service->Calls(Call::kRemoveRunner);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].refused, "");
  // A JWT is header, payload and signature joined by dots, each in unpadded URL-safe Base64, so
  // the claims are the second of three parts.
  const std::vector<std::string> parts = core::SplitString(removed[0].bearer, '.');
  ASSERT_EQ(parts.size(), 3u);
  auto payload = testsupport::DecodeBase64(parts[1], testsupport::Base64Form::kRawUrl);
  ASSERT_TRUE(payload);
  const json claims = json::parse(*payload);
  // The token's times are whole seconds, so the clock's time is cut down to the second before it
  // is compared. The expiry lies kRunnerTokenLifetime, 60 s, after it.
  const int64_t now =
      std::chrono::floor<std::chrono::seconds>(clock.WallNow()).time_since_epoch().count();
  EXPECT_EQ(claims["iat"].get<int64_t>(), now);
  EXPECT_EQ(claims["exp"].get<int64_t>(), now + 60);
}

INSTANTIATE_TEST_SUITE_P(ServerAddress, RequestsTest, testing::Values("", "/api/v2"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so neither
                           // an empty string nor "/api/v2" could serve as one.
                           return info.param.empty() ? "Plain" : "Prefixed";
                         });

struct StatusCase {
  std::string name;
  HttpReply reply;
  bool reply_expected;  // StartVarnJobStepLogs; otherwise RemoveRunner
  std::string error;    // empty: success
  int http_status;      // of the HTTP error, 0 when none
  bool empty_response;  // the error wraps ErrEmptyResponse
};

TEST(ClientStatus, Table) {
  // The text of the empty-response error names the path, so this has to match the call made below:
  // step 0 of job-1 in org-1.
  const std::string logs_path = "/v1/organizations/org-1/varn/jobs/job-1/steps/0/logs:start";
  // The two calls stand for the two ways through MakeRequest, with a reply to decode and without.
  // The same kind of answer can differ between them: an undecodable 200 fails the first and is
  // ignored by the second, and a 204 is an error only for the first. A body cut short fails both,
  // whatever its status, since it is read before the status is looked at.
  const std::vector<StatusCase> cases = {
      {"200 with a body decodes",
       {.status = 200, .body = R"({"urls":[{"sequence":"1","url":"u"}]})"},
       true,
       "",
       0,
       false},
      {"unknown members are ignored",
       {.status = 200, .body = R"({"urls":[{"sequence":"1","url":"u","x":1}],"extra":{"a":1}})"},
       true,
       "",
       0,
       false},
      {"204 when a reply is needed",
       {.status = 204},
       true,
       "empty response body for POST " + logs_path,
       0,
       true},
      {"empty 200 when a reply is needed",
       {.status = 200},
       true,
       "empty response body for POST " + logs_path,
       0,
       true},
      {"201 is an HTTP error",
       {.status = 201, .body = "created"},
       true,
       "HTTP 201: created",
       201,
       false},
      {"500 carries the body", {.status = 500, .body = "boom"}, true, "HTTP 500: boom", 500, false},
      {"a redirect is not followed",
       {.status = 302, .headers = {{"Location", "/elsewhere"}}},
       true,
       "HTTP 302: ",
       302,
       false},
      {"an undecodable reply",
       {.status = 200, .body = "<html>"},
       true,
       "failed to unmarshal response: ",
       0,
       false},
      {"no reply needed: 200 body ignored",
       {.status = 200, .body = "not json"},
       false,
       "",
       0,
       false},
      {"no reply needed: 204", {.status = 204}, false, "", 0, false},
      {"no reply needed: empty 200", {.status = 200}, false, "", 0, false},
      {"no reply needed: 201 still fails",
       {.status = 201, .body = "{}"},
       false,
       "HTTP 201: {}",
       201,
       false},
      {"a reply cut short in transit",
       {.status = 200, .body = R"({"urls":[{"sequence":"1","url":"u"}]})", .truncate_at = 5},
       true,
       "failed to read response: ",
       0,
       false},
      {"no reply needed: a reply cut short still fails",
       {.status = 500, .body = "boom boom", .truncate_at = 2},
       false,
       "failed to read response: ",
       0,
       false},
      {"a connection dropped before any reply", {.drop = true}, true, "request failed: ", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A rig for each case, so no queued reply is left over and the count of calls starts at zero.
    BrokerRig rig;
    auto [assignment, job] = rig.RunningJob();
    BoundJobClient jc(*rig.client, job);
    // Starts as success and stays so when the reply decodes; only the error branch replaces it.
    core::Status result;
    if (c.reply_expected) {
      rig.service->QueueReply(Call::kStartStepLogs, c.reply);
      auto r = jc.StartVarnJobStepLogs(core::Context::Background(), 0, 1, 1);
      if (r) {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->urls_size(), 1);
      } else {
        result = core::Fail(r.error());
      }
      // Even a 500 is not tried again here, unlike the reports in the ClientRetry tests.
      EXPECT_EQ(rig.service->Calls(Call::kStartStepLogs).size(), 1u) << "one attempt only";
    } else {
      rig.service->QueueReply(Call::kRemoveRunner, c.reply);
      result = rig.client->RemoveRunner(core::Context::Background());
      EXPECT_EQ(rig.service->Calls(Call::kRemoveRunner).size(), 1u) << "not retried";
    }
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().Message();
      continue;
    }
    ASSERT_FALSE(result);
    // Only the start is compared, because a decoding or transport failure goes on with the text of
    // its cause.
    EXPECT_THAT(result.error().Message(), testing::StartsWith(c.error));
    EXPECT_EQ(result.error().Is(ErrEmptyResponse()), c.empty_response);
    const HttpErrorDetail* http = AsHttpError(result.error());
    // An error that did not come from an HTTP status has no detail, which the table writes as 0.
    EXPECT_EQ(http ? http->status_code : 0, c.http_status);
  }
}

TEST(ClientErrors, Predicates) {
  struct Case {
    int status;
    std::string body;
    bool does_not_exist, non_retryable;
  };
  // A runner counts as gone only when status and text agree: 404 with another text does not, nor
  // do 410 or 500 with the right one. Of the 4xx statuses listed, 401, 408 and 429 remain
  // retryable; the 500 and the 302 are not client errors at all.
  const std::vector<Case> cases = {
      {404, R"({"code":"not_found","message":"runner does not exist"})", true, true},
      {404, "runner does not exist", true, true},
      {404, "no such route", false, true},
      {410, "runner does not exist", false, true},
      {401, "token expired", false, false},
      {408, "request timeout", false, false},
      {429, "too many requests", false, false},
      {400, "", false, true},
      {403, "", false, true},
      {409, "", false, true},
      {499, "", false, true},
      {500, "runner does not exist", false, false},
      {302, "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Wrapped once more, so the predicates have to find the status beneath an outer error.
    core::Error e = core::Wrap(HttpError(c.status, c.body), "request");
    EXPECT_EQ(IsRunnerDoesNotExist(e), c.does_not_exist);
    EXPECT_EQ(IsNonRetryableClientError(e), c.non_retryable);
  }
  // The right words without an HTTP status are not enough.
  EXPECT_FALSE(IsRunnerDoesNotExist(core::Error::New("runner does not exist")));
  EXPECT_EQ(HttpError(404, "x y").Message(), "HTTP 404: x y");
}

TEST(ClientRetry, JobReportsAreRetriedUntilTheyGoThrough) {
  struct Case {
    std::string name;
    std::vector<int> faults;  // statuses before the double's own 200
    Call call;
    bool succeeds;
    size_t requests;
  };
  // The number of requests is the faults plus the one that succeeds: 500, 500, 200 makes three.
  // The 409 and 400 are non-retryable by the predicate tested above, yet a job's report is sent
  // again after them.
  const std::vector<Case> cases = {
      {"500, 500, 200", {500, 500}, Call::kCompleteStep, true, 3},
      {"a 4xx is retried too", {409, 400}, Call::kCompleteJob, true, 3},
      {"step logs confirmation", {503}, Call::kCompleteStepLogs, true, 2},
      {"start step", {502, 502}, Call::kStartStep, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerRig rig;
    auto [assignment, job] = rig.RunningJob();
    BoundJobClient jc(*rig.client, job);
    // Queued replies are used up in order, one for each request; after the last the double answers
    // by itself.
    for (int status : c.faults) rig.service->QueueReply(c.call, {.status = status});
    const core::Context bg = core::Context::Background();
    core::Status s;
    // StartStep is the default branch, so a new kind of call in the table needs a case of its own
    // here, or the count below finds none of its requests.
    switch (c.call) {
      case Call::kCompleteStep:
        s = jc.CompleteStep(bg, 0, api::varn::RESULT_SUCCESS);
        break;
      case Call::kCompleteJob:
        s = jc.CompleteJob(bg, api::varn::RESULT_SUCCESS, {}, "");
        break;
      case Call::kCompleteStepLogs:
        s = jc.CompleteVarnJobStepLogs(bg, 0, 1, false);
        break;
      default:
        s = jc.StartStep(bg, 0);
        break;
    }
    EXPECT_EQ(s.has_value(), c.succeeds);
    auto calls = rig.service->Calls(c.call);
    ASSERT_EQ(calls.size(), c.requests);
    for (const auto& call : calls) EXPECT_EQ(call.body, calls.front().body) << "same report";
  }
}

TEST(ClientRetry, TheLastErrorAfterTheBudgetOrTheContextsError) {
  using namespace std::chrono_literals;
  testsupport::FakeClock clock;  // outlives the client
  BrokerRig rig({}, clock);
  // A budget of 60 ms, a first wait of 5 ms, a longest wait of 10 ms and no jitter, without which
  // the waits could not be compared exactly.
  rig.client->SetRetryConfigForTest({60ms, 5ms, 10ms, 0});
  // A standing reply, unlike a queued one: it answers every attempt. The last part of the pattern
  // also takes in the ":complete" that follows the job's id.
  rig.service->Server().Reply("POST", "/v1/organizations/{org}/varn/jobs/{job}",
                              {.status = 500, .body = "down"});
  auto [assignment, job] = rig.RunningJob();
  BoundJobClient jc(*rig.client, job);
  auto s = jc.CompleteJob(core::Context::Background(), api::varn::RESULT_SUCCESS, {}, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "HTTP 500: down");
  // 5 ms doubling to at most 10 ms, the last wait cut to the budget left,
  // and an attempt after each.
  EXPECT_THAT(clock.Sleeps(), ElementsAre(5ms, 10ms, 10ms, 10ms, 10ms, 10ms, 5ms));
  // The seven waits add up to 5 + 5 x 10 + 5 = 60 ms, the whole budget; with the first attempt
  // that makes eight requests.
  EXPECT_EQ(rig.service->Server().Requests().size(), 8u);

  // Cancelled before the call starts, so the context's error has to come out and not the standing
  // 500.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto canceled = jc.CompleteJob(ctx, api::varn::RESULT_SUCCESS, {}, "");
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().Is(core::Canceled())) << canceled.error().Message();
}

TEST(JobClient, NoActiveJobTokenSendsNothing) {
  BrokerRig rig;
  auto [assignment, job] = rig.RunningJob();
  BoundJobClient jc(*rig.client, job);
  // The client still holds its record and token, but the record is no longer the current one, and
  // that alone stops its calls.
  ASSERT_TRUE(rig.client->ClearJobState(job));

  // The other way to the same error: this record is current, but its token is empty.
  BoundJobClient empty_token(*rig.client, rig.client->SetJobState("", "org-1", "job-2", {}));
  const core::Context bg = core::Context::Background();
  for (BoundJobClient* c : {&jc, &empty_token}) {
    // The list is built first, so all five calls have been made before the first status is
    // checked. The last one is a lambda called on the spot, which turns a result with a reply into
    // a plain status.
    for (const core::Status& s :
         {c->StartStep(bg, 0), c->CompleteStep(bg, 0, api::varn::RESULT_SUCCESS),
          c->CompleteJob(bg, api::varn::RESULT_SUCCESS, {}, ""),
          c->CompleteVarnJobStepLogs(bg, 0, 1, true), [&]() -> core::Status {
            auto r = c->StartVarnJobStepLogs(bg, 0, 1, 1);
            if (!r) return core::Fail(r.error());
            return core::Ok();
          }()}) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), "no active job token");
    }
  }
  // Covers every kind of call: the refusal comes before anything reaches the service.
  EXPECT_TRUE(rig.service->Calls().empty());
}

// A job's calls keep its own identity: once a newer job's record replaced
// it, the old job's client does not borrow the new token.
TEST(JobClient, ACallNeverUsesAnotherJobsRecord) {
  BrokerRig rig;
  auto first = rig.service->NewAssignment("job-1", 1);
  auto second = rig.service->NewAssignment("job-2", 1);
  // The order of these two declarations matters: the second SetJobState replaces the record of the
  // first, which makes old_job the stale one.
  BoundJobClient old_job(*rig.client,
                         rig.client->SetJobState(first.job_token(), "org-1", "job-1", {}));
  BoundJobClient new_job(*rig.client,
                         rig.client->SetJobState(second.job_token(), "org-1", "job-2", {}));
  const core::Context bg = core::Context::Background();
  auto stale = old_job.StartStep(bg, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "no active job token");
  ASSERT_TRUE(new_job.StartStep(bg, 0));
  auto calls = rig.service->Calls(Call::kStartStep);
  // A single call, and it is the new job's: the stale one was not sent under either token.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].job_id, "job-2");
  EXPECT_EQ(calls[0].bearer, second.job_token());
}

TEST(JobState, CancelAndCompareAndSwap) {
  BrokerRig rig;
  EXPECT_FALSE(rig.client->CancelJob().has_value());
  int cancelled = 0;
  // The function only counts, which shows that CancelJob calls it exactly once.
  JobStatePtr a = rig.client->SetJobState("t", "o", "job-a", [&] { ++cancelled; });
  EXPECT_EQ(rig.client->CancelJob(), "job-a");
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(rig.client->CurrentJobState(), a) << "cancelling keeps the record";
  // Replaces job-a's record without clearing it first; SetJobState does not call the old record's
  // cancel function.
  JobStatePtr b = rig.client->SetJobState("t2", "o", "job-b", {});
  EXPECT_FALSE(rig.client->ClearJobState(a)) << "a newer record is left alone";
  EXPECT_EQ(rig.client->CurrentJobState(), b);
  // With its own record still current the clear succeeds, and an empty record is what IsIdle
  // reports as idle.
  EXPECT_TRUE(rig.client->ClearJobState(b));
  EXPECT_TRUE(rig.client->IsIdle());
}

TEST(ClientSetup, IdentityErrors) {
  BrokerRig rig;
  // The key is parsed before the identity is touched, so this fails without any request.
  auto bad_key = rig.client->LoadAuthFromPrivateKeyPem("runner-1", "org-1", "not a key");
  ASSERT_FALSE(bad_key);
  EXPECT_THAT(bad_key.error().Message(), testing::StartsWith("failed to load private key: "));

  // Made directly, because the rig's client already has an identity and this test needs one
  // without.
  auto fresh = Client::Create(core::RealClock(), rig.service->Url());
  auto removed = fresh->RemoveRunner(core::Context::Background());
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "authentication not configured, call SetAuthInfo() first");
  // Checks both failures at once: neither the bad key nor the missing identity led to a request.
  EXPECT_TRUE(rig.service->Calls().empty());
}

}  // namespace
}  // namespace runner::broker
