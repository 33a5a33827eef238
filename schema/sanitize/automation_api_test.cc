// What sanitizing does to the source-control, pipeline and services messages
// where nesting decides the outcome: event headers inside events, properties
// of steps inside a tree of jobs, users inside automation runs and pull
// requests. Which message carries which method, and the authorization ids,
// are rows in testdata/packages/<package>/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/user.pb.h"
#include "pipeline/job.pb.h"
#include "schema/jsoncodec/jsoncodec.h"
#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"
#include "schema/sanitize/test_messages.h"
#include "scm/event/event.pb.h"
#include "service/automation.pb.h"
#include "service/pullrequest.pb.h"
#include "service/service.pb.h"

namespace schema::sanitize {
namespace {

using testing::Parse;
using testing::Same;
using testing::SanitizeCase;
using testing::SanitizeRows;
using testing::Show;

// Properties in text form: a secret one, one with a token credential (and
// the same masked), a plain one.
std::string Secret(const std::string& id) {
  // The raw string ends with a space so that pieces can be joined into one text-format message.
  // The id goes in unescaped, so it must not hold quotes or backslashes.
  return R"(properties { name: "s" resource_id: ")" + id + R"(" is_secret: true string: "pw" } )";
}
std::string Token(const std::string& id) {
  return R"(properties { resource_id: ")" + id + R"(" credential { token { token: "t0k" } } } )";
}
std::string Masked(const std::string& id) {
  return R"(properties { resource_id: ")" + id + R"(" credential { token { token: "*****" } } } )";
}
std::string Plain(const std::string& id) {
  return R"(properties { name: "p" resource_id: ")" + id + R"(" string: "v" } )";
}
// What is left of Secret() for any id: name, id and text are gone and the flag alone remains.
const std::string kReset = "properties { is_secret: true } ";

// In the job row each property tests one place in the tree. The braces after p6 close the step,
// job c and job b in turn, so p4 belongs to the outer job a, while p5 and p6 sit in steps one and
// two jobs down. p1 and p5 are reduced to the flag, p2, p4 and p6 are masked, and p3 passes
// through. Backslashes inside the raw strings are left for the text-format parser, which reads
// "\000\377" as two bytes. The run number is the largest unsigned 64-bit value, so a narrower
// field could not hold it.
std::vector<SanitizeCase> SanitizeCases() {
  return {
      {"event: only the header's raw payload goes", "api.scm.event.ScmEvent",
       R"(header { component_id: "c" org_id: "o" raw_event_payload: "{\"secret\":1}"
                   raw_event_type: "push" version { major: 1 } }
          repository { clone_url: "https://git/r.git" }
          event_type: PUSH
          push_event { commit_sha: "abc" pusher { name: "Ann" email: "ann@example.com" }
                       commits { commit_id: "abc" author { email: "ann@example.com" } } }
          identity_claims { key: "sub" value: "ann" })",
       R"(header { component_id: "c" org_id: "o" raw_event_type: "push" version { major: 1 } }
          repository { clone_url: "https://git/r.git" }
          event_type: PUSH
          push_event { commit_sha: "abc" pusher { name: "Ann" email: "ann@example.com" }
                       commits { commit_id: "abc" author { email: "ann@example.com" } } }
          identity_claims { key: "sub" value: "ann" })"},
      {"event without a header is left alone", "api.scm.event.ScmEvent",
       R"(event_type: PULL_REQUEST
          pr_event { targer_commit_sha: "def" user { email: "bo@example.com" }
                     pr_review_event { status: CHANGES_REQUESTED } })",
       R"(event_type: PULL_REQUEST
          pr_event { targer_commit_sha: "def" user { email: "bo@example.com" }
                     pr_review_event { status: CHANGES_REQUESTED } })"},
      {"header: payload emptied whatever it holds", "api.scm.event.ScmEventHeader",
       R"(resource_id: "r" raw_event_payload: "\000\377" provider_url: "https://git")",
       R"(resource_id: "r" provider_url: "https://git")"},
      {"job: steps, the tree of following jobs, then its own properties", "api.pipeline.Job",
       R"(id: "a" steps { id: "s1" )" + Secret("p1") + Token("p2") + "} " +
           R"(next_jobs { id: "b" steps { )" + Secret("p5") + "} " + Plain("p3") +
           R"(next_jobs { id: "c" steps { )" + Token("p6") + "} } } " + Token("p4"),
       R"(id: "a" steps { id: "s1" )" + kReset + Masked("p2") + "} " +
           R"(next_jobs { id: "b" steps { )" + kReset + "} " + Plain("p3") +
           R"(next_jobs { id: "c" steps { )" + Masked("p6") + "} } } " + Masked("p4")},
      {"pipeline: its own properties; stages are references", "api.pipeline.Pipeline",
       R"(id: "pl" version: 3 stages { stage_id: "st" pipeline_version: 3 } )" + Secret("p1"),
       R"(id: "pl" version: 3 stages { stage_id: "st" pipeline_version: 3 } )" + kReset},
      {"stage: its own properties; jobs are references", "api.pipeline.Stage",
       R"(id: "st" type: STAGE_TYPE_TMCI jobs { job_id: "j" } )" + Token("p1") + Plain("p2"),
       R"(id: "st" type: STAGE_TYPE_TMCI jobs { job_id: "j" } )" + Masked("p1") + Plain("p2")},
      {"run record", "api.pipeline.PipelineRun",
       R"(id: "r" status: UNSTABLE run_number: 18446744073709551615 )" + Secret("p1"),
       R"(id: "r" status: UNSTABLE run_number: 18446744073709551615 )" + kReset},
  };
}

// Runs the shared row test over this table. The prefix Automation keeps these instances apart from
// other uses of the same suite; RowName supplies the rest of each name, and gtest needs those to
// be unique within one instantiation.
INSTANTIATE_TEST_SUITE_P(Automation, SanitizeRows, ::testing::ValuesIn(SanitizeCases()),
                         testing::RowName);

class AutomationApiTest : public ::testing::Test {
 protected:
  // Runs before each test of the class, so RegisterSchemas() has to bear being called repeatedly
  // in one process.
  void SetUp() override { RegisterSchemas(); }
};

// Sanitizing first empties a secret property's id, so the list keeps an
// empty text in its place.
TEST_F(AutomationApiTest, SecretPropertyOfANestedJobLeavesAnEmptyId) {
  auto job = Parse("api.pipeline.Job",
                   R"(steps { properties { resource_id: "p1" } }
                      next_jobs { steps { properties { resource_id: "p2" is_secret: true } } }
                      properties { resource_id: "p3" })");
  ASSERT_NE(job, nullptr);
  auto copy = Sanitize(job.get());
  // Ids come out in the order steps, next_jobs, own properties. The emptied p2 keeps its place, so
  // the list still has three entries.
  EXPECT_EQ(AuthResourceIDs(copy.get()), (std::vector<std::string>{"p1", "", "p3"}));
  // Sanitize() worked on a copy: the job it was given still names p2.
  EXPECT_EQ(AuthResourceIDs(job.get()), (std::vector<std::string>{"p1", "p2", "p3"}));
}

// An emptied byte field is not written, so a logged event shows no trace of
// its payload, not even the key.
TEST_F(AutomationApiTest, SanitizedEventHasNoPayloadKeyInJson) {
  api::scm::event::ScmEvent event;
  event.mutable_header()->set_raw_event_payload("{\"token\":\"s3cret\"}");
  event.mutable_header()->set_raw_event_type("push");
  auto before = jsoncodec::ToJson(event);
  ASSERT_TRUE(before);
  // Shows that the encoder does write this key while the payload is set, so its absence below is
  // the work of sanitizing and not of the JSON form.
  EXPECT_NE(before->find("\"rawEventPayload\""), std::string::npos) << *before;

  auto copy = Sanitize(&event);
  auto after = jsoncodec::ToJson(*copy);
  ASSERT_TRUE(after);
  // Compares the whole text: the header stays because it is still set, and its event type is
  // untouched.
  EXPECT_EQ(*after, R"({"header":{"rawEventType":"push"}})");
}

TEST_F(AutomationApiTest, NullMessages) {
  // The cast gives the null pointer a message type. Null in gives null out, and the id calls
  // answer with an empty text or list instead of reading through the pointer.
  EXPECT_EQ(Sanitize(static_cast<const api::pipeline::Job*>(nullptr)), nullptr);
  EXPECT_TRUE(AuthResourceIDs(static_cast<const api::pipeline::Job*>(nullptr)).empty());
  const api::service::DeleteServiceRequest* none = nullptr;
  EXPECT_EQ(AuthResourceID(none), "");
  EXPECT_TRUE(AuthResourceIDs(none).empty());
}

// A user reached through a run's trigger or a commit's authors, wherever the
// run or commit sits, ends up exactly as User's own sanitizer leaves it.
TEST_F(AutomationApiTest, UsersInRunsAndPullRequestsAreMaskedAsUsersAre) {
  // The users cover a full record, one without logins, one whose password already reads as the
  // mask, and an empty one. The logins of the first differ in which of password and salt they
  // hold, and one of them is wholly empty.
  const char* const users[] = {
      R"(id: "u1" givenname: "Ada" familyname: "L" displayname: "ada" email: "a@b.c"
         associated_emails: "ada@b.c" preferences { key: "theme" value: "dark" }
         audit { who: "admin" } login_ids: "l1"
         logins { id: "l1" email: "a@b.c" password: "hunter2" salt: "NaCl" is_verified: true }
         logins { id: "l2" password: "x" }
         logins { }
         logins { id: "l4" salt: "s" audit { why: "sso" } })",
      R"(id: "u2" email: "b@c.d")",
      R"(logins { password: "*****" salt: "" })",
      "",
  };
  for (const char* text : users) {
    SCOPED_TRACE(text);
    auto user_message = Parse("api.auth.User", text);
    ASSERT_NE(user_message, nullptr);
    const auto& user = static_cast<const api::auth::User&>(*user_message);
    // The expected value comes from User's own sanitizer, so the test does not restate its rules.
    // Sanitize() leaves user as it was, which lets the lines below copy it unmasked into each
    // place.
    const auto want = Sanitize(&user);
    ASSERT_NE(want, nullptr);

    api::service::WorkflowJobEvent event;
    *event.mutable_automation_state()->mutable_trigger()->mutable_triggered_by() = user;
    *event.mutable_automation_state()->mutable_commit()->add_authors() = user;
    // Each add_runs() appends a run, so run 0 has just the trigger's user and run 1 just the
    // commit's author. The indices in reached[] depend on this.
    api::service::ListServiceRunsResponse runs;
    *runs.add_runs()->mutable_trigger()->mutable_triggered_by() = user;
    *runs.add_runs()->mutable_commit()->add_authors() = user;
    api::service::GetPullRequestsResp pulls;
    // Two authors on one commit, so that a walk that stops at the first element of a repeated
    // field is caught.
    auto* commit = pulls.add_pr_info()->add_commit();
    *commit->add_authors() = user;
    *commit->add_authors() = user;

    // The in-place form: the messages themselves change, and the pointers collected next look into
    // the sanitized ones.
    Sanitize_(&event);
    Sanitize_(&runs);
    Sanitize_(&pulls);
    const api::auth::User* reached[] = {
        &event.automation_state().trigger().triggered_by(),
        &event.automation_state().commit().authors(0),
        &runs.runs(0).trigger().triggered_by(),
        &runs.runs(1).commit().authors(0),
        &pulls.pr_info(0).commit(0).authors(0),
        &pulls.pr_info(0).commit(0).authors(1),
    };
    for (const api::auth::User* got : reached) {
      EXPECT_TRUE(Same(got, want.get())) << Show(got) << " want " << Show(want.get());
    }
  }
}

// The jobs of a run hold no secrets: a sanitized copy of a run keeps them
// exactly, however deep their steps and child jobs go.
TEST_F(AutomationApiTest, JobsOfARunAreCopiedUnchanged) {
  // The password in the run's trigger is a counterpart: the same call has to mask it and leave the
  // neighbouring jobs alone. The empty expires_at tests presence, as it holds nothing but is set.
  auto response = Parse("api.service.GetAutomationRunResponse",
                        R"(run_attempts {
                             run { trigger { triggered_by { logins { password: "p" } } } }
                             jobs { id: "j1"
                                    steps { action { steps { action { steps { step { id: "s" } } } } } }
                                    child_jobs { child_jobs { id: "j3" manual_gate { comment: "ok" } } }
                                    policy_gate { recipients: "ann@example.com" expires_at { } } } })");
  ASSERT_NE(response, nullptr);
  const auto copy = Sanitize(response.get());
  ASSERT_NE(copy, nullptr);
  // These casts hold only if Parse() made objects of the generated class, since static_cast does
  // not check.
  const auto& got = static_cast<const api::service::GetAutomationRunResponse&>(*copy);
  const auto& given = static_cast<const api::service::GetAutomationRunResponse&>(*response);
  EXPECT_TRUE(Same(&got.run_attempts(0).jobs(0), &given.run_attempts(0).jobs(0)));
  EXPECT_TRUE(got.run_attempts(0).jobs(0).policy_gate().has_expires_at());
  // Without this check a Sanitize() that merely copied would pass; the next line shows that the
  // mask went into the copy alone.
  EXPECT_EQ(got.run_attempts(0).run().trigger().triggered_by().logins(0).password(), "*****");
  EXPECT_EQ(given.run_attempts(0).run().trigger().triggered_by().logins(0).password(), "p");
}

}  // namespace
}  // namespace schema::sanitize
