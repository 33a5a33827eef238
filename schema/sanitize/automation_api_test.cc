// The sanitize and authorization-id methods of the source-control, pipeline
// and services schemas: which message carries which, and what they do where
// nesting decides the outcome (event headers inside events, properties of
// steps inside a tree of jobs, statuses inside the status replies).
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "pipeline/job.pb.h"
#include "schema/file_tables.h"
#include "schema/jsoncodec/jsoncodec.h"
#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"
#include "schema/sanitize/test_messages.h"
#include "scm/event/event.pb.h"
#include "service/service.pb.h"

namespace schema::sanitize {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::Message;
using testing::Parse;
using testing::Same;
using testing::Show;

const char* const kFiles[] = {
    "scm/commit/commit.proto", "scm/event/event.proto",       "pipeline/external-run-status.proto",
    "pipeline/invoke.proto",   "pipeline/job.proto",          "pipeline/pipeline-run.proto",
    "pipeline/pipeline.proto", "pipeline/stage-status.proto", "pipeline/stage.proto",
    "pipeline/status.proto",   "pipeline/step.proto",         "service/service.proto",
};

// S: Sanitize and Sanitize_, P: PII, I: AuthResourceID, L: AuthResourceIDs.
// Every message of kFiles not listed here carries none of them.
const std::map<std::string, std::string> kRows = {
    // Commits: the e-mail address of a user is personal data, and so is
    // everything that holds a user.
    {"api.scm.commit.ScmUser", "P"},
    {"api.scm.commit.ScmCommit", "P"},
    // Events: the raw payload of the header is the one secret; a workflow
    // event holds no user.
    {"api.scm.event.ScmEventHeader", "S"},
    {"api.scm.event.ScmPushEvent", "P"},
    {"api.scm.event.ScmPullRequestEvent", "P"},
    {"api.scm.event.ScmEvent", "SP"},
    // Pipelines: properties carry the secrets and the ids; references do not.
    {"api.pipeline.Pipeline", "SL"},
    {"api.pipeline.Stage", "SL"},
    {"api.pipeline.Job", "SL"},
    {"api.pipeline.Step", "SL"},
    {"api.pipeline.PipelineRun", "SL"},
    {"api.pipeline.StageStatus", "SL"},
    // Services: the requests by their own id; the status replies collect the
    // ids of the statuses they hold.
    {"api.service.AddServiceRequest", "IL"},
    {"api.service.GetServiceRequest", "IL"},
    {"api.service.ListServicesRequest", "IL"},
    {"api.service.UpdateServiceRequest", "IL"},
    {"api.service.DeleteServiceRequest", "IL"},
    {"api.service.ComponentStatus", "IL"},
    {"api.service.GetServiceStatusRequest", "IL"},
    {"api.service.GetServiceStatusResponse", "L"},
    {"api.service.ListServiceStatusesRequest", "IL"},
    {"api.service.ListServiceStatusesResponse", "L"},
    {"api.service.StreamServiceStatusEventsRequest", "IL"},
};

std::string Letters(const Methods& m) {
  std::string s;
  if (m.sanitize) s += 'S';
  if (m.pii) s += 'P';
  if (m.auth_resource_id) s += 'I';
  if (m.auth_resource_ids) s += 'L';
  return s;
}

class AutomationApiTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSchemas(); }
};

TEST_F(AutomationApiTest, EveryMessageCarriesExactlyItsMethods) {
  std::set<std::string> seen;
  for (const char* path : kFiles) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    for (const Descriptor* type : MessageInfos(file)) {
      const std::string& name = type->full_name();
      seen.insert(name);
      auto row = kRows.find(name);
      EXPECT_EQ(Letters(MethodsOf(type)), row == kRows.end() ? "" : row->second) << name;
    }
  }
  for (const auto& [name, letters] : kRows) {
    EXPECT_TRUE(seen.contains(name)) << "no message " << name;
  }
}

struct SanitizeCase {
  std::string name;
  std::string type;
  std::string input;  // text form
  std::string want;   // text form of the sanitized message
};

// Properties in text form: a secret one, one with a token credential (and
// the same masked), a plain one.
std::string Secret(const std::string& id) {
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
const std::string kReset = "properties { is_secret: true } ";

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

void PrintTo(const SanitizeCase& c, std::ostream* os) { *os << c.name; }

class AutomationApiSanitize : public ::testing::TestWithParam<SanitizeCase> {
 protected:
  void SetUp() override { RegisterSchemas(); }
};

TEST_P(AutomationApiSanitize, CopyIsSanitizedAndReceiverUnchanged) {
  const SanitizeCase& c = GetParam();
  auto input = Parse(c.type, c.input);
  auto want = Parse(c.type, c.want);
  auto original = Parse(c.type, c.input);
  ASSERT_TRUE(input && want && original);

  std::unique_ptr<Message> copy = Sanitize(input.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(Same(copy.get(), want.get())) << Show(copy.get()) << " want " << Show(want.get());
  EXPECT_TRUE(Same(input.get(), original.get())) << "receiver changed: " << Show(input.get());

  Sanitize_(input.get());
  EXPECT_TRUE(Same(input.get(), want.get())) << Show(input.get()) << " want " << Show(want.get());
}

INSTANTIATE_TEST_SUITE_P(Rows, AutomationApiSanitize, ::testing::ValuesIn(SanitizeCases()),
                         [](const auto& info) {
                           std::string name;
                           for (char ch : info.param.name) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

struct IdsCase {
  const char* type;
  const char* input;
  std::string want_id;
  std::vector<std::string> want_ids;
};

const IdsCase kIdsCases[] = {
    // A job: its steps' properties, then each following job's whole list,
    // then its own properties.
    {"api.pipeline.Job",
     R"(properties { resource_id: "p4" }
        next_jobs { properties { resource_id: "p3" } steps { properties { resource_id: "p5" } } }
        steps { properties { resource_id: "p1" } properties { resource_id: "p2" } })",
     "",
     {"p1", "p2", "p5", "p3", "p4"}},
    {"api.pipeline.Job",
     R"(steps { } steps { properties { } } next_jobs { } properties { resource_id: "p" })",
     "",
     {"", "p"}},
    {"api.pipeline.Pipeline",
     R"(stages { stage_id: "st" } properties { resource_id: "p1" } properties { })",
     "",
     {"p1", ""}},
    {"api.pipeline.Stage", R"(jobs { job_id: "j" } next_stages { stage_id: "n" })", "", {}},
    {"api.pipeline.StageStatus", R"(run_id: "r" properties { resource_id: "p" })", "", {"p"}},
    {"api.pipeline.PipelineKickOffRequest", R"(pipeline_id: "pl")", "", {}},
    // Services: one own id, whatever the record holds.
    {"api.service.AddServiceRequest",
     R"(org_id: "o" service { id: "s" organization_id: "x" })",
     "o",
     {"o"}},
    {"api.service.UpdateServiceRequest",
     R"(org_id: "o" service { id: "rec" } service_id: "s")",
     "s",
     {"s"}},
    {"api.service.GetServiceRequest", R"(org_id: "o")", "", {""}},
    {"api.service.DeleteServiceRequest", R"(org_id: "o" service_id: "s")", "s", {"s"}},
    {"api.service.ComponentStatus", R"(org_id: "o" component_id: "c")", "c", {"c"}},
    {"api.service.StreamServiceStatusEventsRequest", R"(resource_id: "r")", "r", {"r"}},
    // The two replies without an id of their own.
    {"api.service.ListServiceStatusesResponse",
     R"(statuses { org_id: "o" component_id: "c1" } statuses { org_id: "o" })",
     "",
     {"c1", ""}},
    {"api.service.ListServiceStatusesResponse", R"()", "", {}},
    {"api.service.GetServiceStatusResponse", R"()", "", {}},
    {"api.service.GetServiceStatusResponse", R"(status { org_id: "o" })", "", {""}},
    {"api.service.GetServiceStatusResponse", R"(status { component_id: "c" })", "", {"c"}},
    {"api.service.ListServicesResponse", R"(service { id: "s" })", "", {}},
    // Events carry no ids at all.
    {"api.scm.event.ScmEvent", R"(header { resource_id: "r" org_id: "o" })", "", {}},
};

void PrintTo(const IdsCase& c, std::ostream* os) { *os << c.type << " {" << c.input << "}"; }

class AutomationApiIds : public ::testing::TestWithParam<IdsCase> {
 protected:
  void SetUp() override { RegisterSchemas(); }
};

TEST_P(AutomationApiIds, OwnIdFirstThenNestedInFieldOrder) {
  const IdsCase& c = GetParam();
  auto message = Parse(c.type, c.input);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(AuthResourceID(message.get()), c.want_id) << c.type;
  EXPECT_EQ(AuthResourceIDs(message.get()), c.want_ids) << c.type << " " << c.input;
}

INSTANTIATE_TEST_SUITE_P(Rows, AutomationApiIds, ::testing::ValuesIn(kIdsCases));

// Sanitizing first empties a secret property's id, so the list keeps an
// empty text in its place.
TEST_F(AutomationApiTest, SecretPropertyOfANestedJobLeavesAnEmptyId) {
  auto job = Parse("api.pipeline.Job",
                   R"(steps { properties { resource_id: "p1" } }
                      next_jobs { steps { properties { resource_id: "p2" is_secret: true } } }
                      properties { resource_id: "p3" })");
  ASSERT_NE(job, nullptr);
  auto copy = Sanitize(job.get());
  EXPECT_EQ(AuthResourceIDs(copy.get()), (std::vector<std::string>{"p1", "", "p3"}));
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
  EXPECT_NE(before->find("\"rawEventPayload\""), std::string::npos) << *before;

  auto copy = Sanitize(&event);
  auto after = jsoncodec::ToJson(*copy);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, R"({"header":{"rawEventType":"push"}})");
}

TEST_F(AutomationApiTest, NullMessages) {
  EXPECT_EQ(Sanitize(static_cast<const api::pipeline::Job*>(nullptr)), nullptr);
  EXPECT_TRUE(AuthResourceIDs(static_cast<const api::pipeline::Job*>(nullptr)).empty());
  const api::service::DeleteServiceRequest* none = nullptr;
  EXPECT_EQ(AuthResourceID(none), "");
  EXPECT_TRUE(AuthResourceIDs(none).empty());
}

}  // namespace
}  // namespace schema::sanitize
