// What sanitizing does to the messages of the job-service protocol and the
// common API types, and the authorization ids they give.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "property.pb.h"
#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"
#include "schema/sanitize/test_messages.h"
#include "varn/varn_service.pb.h"

namespace schema::sanitize {
namespace {

using google::protobuf::Message;
using testing::Parse;
using testing::Same;
using testing::SanitizeCase;
using testing::SanitizeRows;
using testing::Show;

// Each row gives a name, a message type, the input and the expected result, the last two in text
// format. A masked text becomes five asterisks whatever its length, so "p" and "hunter2" end up
// alike, while an empty one stays empty. The field and the is_secret flag decide, not the content:
// "password=hunter2" in a plain property is kept. A job definition is unset as a whole, so nothing
// of its steps remains. In the poll reply with a job, the token "tok" is masked and the inner
// definition and job disappear.
const SanitizeCase kSanitizeCases[] = {
    // Properties.
    {"secret property keeps only its flag", "api.Property",
     R"(name: "db" description: "the database" export_name: "DB" is_protected: true
        is_secret: true audit { who: "ann" } resource_id: "r1" is_multiline: true
        string: "hunter2")",
     R"(is_secret: true)"},
    {"secret property with a credential", "api.Property",
     R"(is_secret: true credential { userpass { username: "u" password: "p" } })",
     R"(is_secret: true)"},
    {"userpass credential", "api.Property",
     R"(name: "login" resource_id: "r1"
        credential { userpass { username: "ann" password: "hunter2" } })",
     R"(name: "login" resource_id: "r1"
        credential { userpass { username: "ann" password: "*****" } })"},
    {"empty password stays empty", "api.Property",
     R"(credential { userpass { username: "ann" password: "" } })",
     R"(credential { userpass { username: "ann" } })"},
    {"token credential", "api.Property", R"(credential { token { token: "t0k" type: SSH } })",
     R"(credential { token { token: "*****" type: SSH } })"},
    {"text value left alone", "api.Property", R"(name: "n" string: "password=hunter2")",
     R"(name: "n" string: "password=hunter2")"},
    {"binary value left alone", "api.Property",
     R"(data { content_type: "application/x" bytes: "\001\002" })",
     R"(data { content_type: "application/x" bytes: "\001\002" })"},
    {"credential without a member", "api.Credential", R"()", R"()"},
    {"property value credential", "api.PropertyValue", R"(credential { token { token: "abc" } })",
     R"(credential { token { token: "*****" } })"},
    {"add request: secret properties reduced, credentials masked", "api.AddPropertiesRequest",
     R"(resource_id: "r" properties { name: "a" is_secret: true string: "s" }
        properties { name: "b" credential { userpass { username: "u" password: "p" } } }
        properties { name: "c" int64: 7 })",
     R"(resource_id: "r" properties { is_secret: true }
        properties { name: "b" credential { userpass { username: "u" password: "*****" } } }
        properties { name: "c" int64: 7 })"},
    {"extended property: property, then tree", "api.ExtendedProperty",
     R"(property { name: "p" is_secret: true }
        tree { properties { credential { token { token: "t" } } } } source: INHERITED)",
     R"(property { is_secret: true }
        tree { properties { credential { token { token: "*****" } } } } source: INHERITED)"},
    {"update property request", "api.UpdatePropertyRequest",
     R"(resource_id: "r" name: "n" property { name: "n" is_secret: true bool: true })",
     R"(resource_id: "r" name: "n" property { is_secret: true })"},
    // Job records.
    {"job loses its definition", "api.varn.VarnJob",
     R"(id: "j1" organization_id: "o1" name: "build" url: "https://x/j1"
        definition { steps { command { command: "make" } } volumes { name: "v" } }
        execution_mode_flags { key: "IS_WORKFLOW" value: "true" })",
     R"(id: "j1" organization_id: "o1" name: "build" url: "https://x/j1"
        execution_mode_flags { key: "IS_WORKFLOW" value: "true" })"},
    {"assigned job: token masked, definition and job unset, deprecated fields kept",
     "api.varn.VarnRunnerAssignedJob",
     R"(organization_id: "o1" job_id: "j1" job_token: "eyJhbGciOi.x.y"
        definition { steps { container { image: "alpine" } } }
        required_execution_mode: CONTAINER
        execution_mode_flags { key: "IS_WORKFLOW" value: "false" }
        job { id: "j1" organization_id: "o1" })",
     R"(organization_id: "o1" job_id: "j1" job_token: "*****"
        required_execution_mode: CONTAINER
        execution_mode_flags { key: "IS_WORKFLOW" value: "false" })"},
    {"assigned job with an empty token", "api.varn.VarnRunnerAssignedJob",
     R"(job_id: "j1" definition { } job { id: "j1" })", R"(job_id: "j1")"},
    {"poll request token masked", "api.varn.VarnRunnerPollRequest",
     R"(runner_id: "r1" current_job_token: "tok")",
     R"(runner_id: "r1" current_job_token: "*****")"},
    {"poll request without a token", "api.varn.VarnRunnerPollRequest", R"(runner_id: "r1")",
     R"(runner_id: "r1")"},
    {"poll reply with a job", "api.varn.VarnRunnerPollResponse",
     R"(job { job_token: "tok" definition { } job { id: "j" } })", R"(job { job_token: "*****" })"},
    {"poll reply with a cancel", "api.varn.VarnRunnerPollResponse", R"(cancel: "runner_deleted")",
     R"(cancel: "runner_deleted")"},
    {"poll reply with an empty cancel keeps the member", "api.varn.VarnRunnerPollResponse",
     R"(cancel: "")", R"(cancel: "")"},
    {"poll reply with nothing", "api.varn.VarnRunnerPollResponse", R"()", R"()"},
    // An empty job stands where a list could hold a null one: it stays as it is.
    {"list reply: every definition cleared", "api.varn.VarnJobListResponse",
     R"(jobs { id: "a" definition { steps { } } } jobs { }
        jobs { id: "c" definition { } } pagination { page: 2 })",
     R"(jobs { id: "a" } jobs { } jobs { id: "c" } pagination { page: 2 })"},
    {"create reply: the job stays, its definition goes", "api.varn.VarnJobCreateResponse",
     R"(job_id: "j" job { id: "j" definition { } })", R"(job_id: "j" job { id: "j" })"},
    {"create reply without a job", "api.varn.VarnJobCreateResponse", R"(job_id: "j")",
     R"(job_id: "j")"},
    {"get reply", "api.varn.VarnJobGetResponse", R"(job { id: "j" definition { } })",
     R"(job { id: "j" })"},
    {"create request loses its definition", "api.varn.VarnJobCreateRequest",
     R"(organization_id: "o" labels: "linux" definition { steps { } } name: "n")",
     R"(organization_id: "o" labels: "linux" name: "n")"},
    {"a message without secrets is copied as it is", "api.varn.VarnRunnerCreateRequest",
     R"(name: "r" public_key: "-----BEGIN PUBLIC KEY-----" labels: "l")",
     R"(name: "r" public_key: "-----BEGIN PUBLIC KEY-----" labels: "l")"},
};

// A row added to the table becomes a test without further change. The prefix Common tells these
// instances from other uses of the same suite.
INSTANTIATE_TEST_SUITE_P(Common, SanitizeRows, ::testing::ValuesIn(kSanitizeCases),
                         testing::RowName);

// want_id is what AuthResourceID() gives and want_ids what AuthResourceIDs() gives. The list tells
// apart two cases that both have an empty want_id: {""} means that an id was supplied, by the
// message or by one inside it, but was empty; {} means that none was supplied.
struct IdsCase {
  const char* type;
  const char* input;
  std::string want_id;
  std::vector<std::string> want_ids;
};

// An id of the message's own leads the list even when empty: the add request gives "" for itself,
// then "a", then "" for its second property. A message that is not set adds nothing, so an update
// request without a property gives just "r". Not every field that reads like an id counts: the
// labels request with organization "o" and service "s" answers "s", a resource's parent_id is left
// out, and VarnJob gives no id although two are filled in.
const IdsCase kIdsCases[] = {
    {"api.varn.VarnRunnerStartStepRequest", R"(job_id: "j")", "", {""}},
    {"api.varn.VarnJobCreateRequest", R"(organization_id: "o" definition { })", "o", {"o"}},
    {"api.version.GetNextVersionRequest", R"()", "", {""}},
    {"api.ListServiceLabelsRequest", R"(org_id: "o" service_id: "s")", "s", {"s"}},
    {"api.ListOrgLabelsRequest", R"(org_id: "o")", "o", {"o"}},
    {"api.Property", R"(resource_id: "r" string: "v")", "r", {"r"}},
    // A list cannot hold a null property here; an empty one gives its empty id.
    {"api.AddPropertiesRequest",
     R"(properties { resource_id: "a" } properties { resource_id: "" })",
     "",
     {"", "a", ""}},
    {"api.UpdatePropertyRequest",
     R"(resource_id: "r" property { resource_id: "p" })",
     "r",
     {"r", "p"}},
    {"api.UpdatePropertyRequest", R"(resource_id: "r")", "r", {"r"}},
    {"api.ExtendedProperty",
     R"(property { resource_id: "p" }
        tree { properties { resource_id: "t1" } properties { resource_id: "t2" } })",
     "",
     {"p", "t1", "t2"}},
    {"api.GetExtendedPropertiesResponse",
     R"(properties { property { resource_id: "a" } } properties { })",
     "",
     {"a"}},
    {"api.GetResourceResponse",
     R"(parents { id: "p1" } parents { id: "p2" } children { id: "c1" })",
     "",
     {"p1", "p2", "c1"}},
    {"api.GetResourceResponse", R"(resource { id: "r" } parents { id: "p1" })", "", {"r", "p1"}},
    {"api.AddResourceRequest", R"()", "", {}},
    {"api.AddResourceRequest", R"(resource { id: "x" parent_id: "y" })", "", {"x"}},
    {"api.UpdateResourcesRequest", R"(resources { name: "no id" })", "", {""}},
    {"api.ListResourcesResponse", R"(resources { id: "a" } resources { id: "b" })", "", {"a", "b"}},
    {"api.ListResourcesRequest", R"(id: "i" filter { include_disabled: true })", "i", {"i"}},
    {"api.varn.VarnJob", R"(id: "j" organization_id: "o")", "", {}},
};

// gtest finds this overload through the namespace of IdsCase and uses it to describe a row;
// without it the struct would be shown as raw bytes.
void PrintTo(const IdsCase& c, std::ostream* os) { *os << c.type << " {" << c.input << "}"; }

class IdsTest : public ::testing::TestWithParam<IdsCase> {
 protected:
  // Runs before every row, ahead of the lookup of the row's type by name in Parse().
  void SetUp() override { RegisterSchemas(); }
};

TEST_P(IdsTest, OwnIdFirstThenNestedInFieldOrder) {
  const IdsCase& c = GetParam();
  auto message = Parse(c.type, c.input);
  ASSERT_NE(message, nullptr);
  // Both calls get the message by its base class here, so the answer has to come from the type it
  // has at run time.
  EXPECT_EQ(AuthResourceID(message.get()), c.want_id) << c.type;
  EXPECT_EQ(AuthResourceIDs(message.get()), c.want_ids) << c.type << " " << c.input;
}

// With no name generator given, gtest numbers the rows, so a row put in the middle shifts the
// names of those after it.
INSTANTIATE_TEST_SUITE_P(Rows, IdsTest, ::testing::ValuesIn(kIdsCases));

// This suite has no fixture, so no SetUp() registers the schemas before its tests; they work on
// generated classes directly.
TEST(SanitizeEdgeTest, SecretPropertyAfterSanitizeHasOneEmptyId) {
  api::Property property;
  property.set_name("n");
  property.set_description("d");
  property.set_resource_id("r1");
  property.set_string("s");
  // The flag decides: with it set, the four fields filled in above are all emptied.
  property.set_is_secret(true);
  Sanitize_(&property);
  // Built from nothing with just the flag, so any field that survives makes the two differ.
  api::Property want;
  want.set_is_secret(true);
  EXPECT_TRUE(Same(&property, &want)) << Show(&property);
  // The id is emptied, not dropped from the list: the property still supplies one entry.
  EXPECT_EQ(AuthResourceIDs(&property), std::vector<std::string>{""});
}

TEST(SanitizeEdgeTest, NullInputs) {
  // The first call goes in by a concrete message class, the second by the base class; both must
  // pass null through.
  EXPECT_EQ(Sanitize(static_cast<const api::varn::VarnJob*>(nullptr)), nullptr);
  EXPECT_EQ(Sanitize(static_cast<const Message*>(nullptr)), nullptr);
  // For Sanitize_() here and PII() below, the test is just that the call returns.
  Sanitize_(nullptr);
  EXPECT_EQ(AuthResourceID(nullptr), "");
  EXPECT_TRUE(AuthResourceIDs(nullptr).empty());
  PII(nullptr);
}

TEST(SanitizeEdgeTest, TypedCopyKeepsTheType) {
  api::varn::VarnRunnerAssignedJob job;
  job.set_job_token("tok");
  job.mutable_definition()->add_steps()->mutable_command()->add_command("true");
  job.mutable_job()->set_id("j1");
  // Spelling the type out makes the compiler check that a typed argument gives an owning pointer
  // to the same class and not to the base.
  std::unique_ptr<api::varn::VarnRunnerAssignedJob> copy = Sanitize(&job);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->job_token(), "*****");
  // Both messages are unset and not merely emptied: for an empty one that is set, the has_ call
  // would still give true.
  EXPECT_FALSE(copy->has_definition());
  EXPECT_FALSE(copy->has_job());
  // The copy is deep: the source keeps its token, the definition with its step, and the inner job.
  EXPECT_EQ(job.job_token(), "tok");
  EXPECT_EQ(job.definition().steps_size(), 1);
  EXPECT_EQ(job.job().id(), "j1");
}

}  // namespace
}  // namespace schema::sanitize
