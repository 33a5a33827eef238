// The wire form of the job-service messages. JSON is compared as parsed
// values, never as text: the writer emits keys in field-number order, which
// no reader may rely on.
#include "schema/jsoncodec/jsoncodec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "schema/jsoncodec/wire_form_testing.h"
#include "testsupport/stderr_capture.h"
#include "varn/varn_service.pb.h"

namespace {

using google::protobuf::Message;
using schema::jsoncodec::FromJson;
using schema::jsoncodec::FromOwnedJson;
using schema::jsoncodec::InvalidUtf8;
using schema::jsoncodec::Reader;
using schema::jsoncodec::ToJson;
using schema::jsoncodec::Writer;
using schema::jsoncodec::testing::FromText;
using schema::jsoncodec::testing::FullType;
using schema::jsoncodec::testing::NewMessage;
using schema::jsoncodec::testing::SameMessage;
using schema::jsoncodec::testing::WireCase;
using schema::jsoncodec::testing::WireCaseName;
using schema::jsoncodec::testing::WireForm;

// Each row gives a name, a message type, a JSON text to read, the message in protobuf text form
// and the JSON expected when that message is written. An empty JSON column means that direction is
// not checked for the row; "{}" is not empty and is checked. An empty message column stands for a
// message with no field set, so a row that reads a key and has "" there shows that the key was
// ignored.
const std::vector<WireCase>& WireCases() {
  // The same value can be written or left out depending on how its field is declared: step_idx 0
  // disappears from VarnRunnerStartStepRequest but stays in VarnJobUpdatedEvent, where the field
  // has presence. Written forms can also differ from what was read: a time-out of "1.5s" becomes 1
  // second and 500000000 nanos and is written as "1.500s", and a sequence read as the number 3
  // would be written as the text "3". The output bytes FF FE 61 62 give "//5hYg==", with the
  // padding kept.
  static const std::vector<WireCase> cases = {
      // Job description.
      {"mounts in lowerCamelCase", "VarnJobStep",
       R"({"container":{"image":"busybox","volume_mounts":[
            {"volumeName":"cache","mountPath":"/cache","readOnly":true}]}})",
       R"(container { image: "busybox"
            volume_mounts { volume_name: "cache" mount_path: "/cache" read_only: true } })",
       R"({"container":{"image":"busybox","volume_mounts":[
            {"volumeName":"cache","mountPath":"/cache","readOnly":true}]}})"},
      {"mounts by field name read the same", "VarnJobStep",
       R"({"container":{"image":"busybox","volume_mounts":[
            {"volume_name":"cache","mount_path":"/cache","read_only":true}]}})",
       R"(container { image: "busybox"
            volume_mounts { volume_name: "cache" mount_path: "/cache" read_only: true } })",
       ""},
      {"command step with env inside env", "VarnJobStep",
       R"({"command":{"command":["sh","-c","make"]},"env":{"env":{"A":"1"}}})",
       R"(command { command: ["sh", "-c", "make"] } env { env { key: "A" value: "1" } })",
       R"({"command":{"command":["sh","-c","make"]},"env":{"env":{"A":"1"}}})"},
      {"container step fields by their snake_case names", "VarnJobStepContainer",
       R"({"image":"alpine:3","command":"/bin/sh","args":["-c","true"],"uid":1000,
           "gid":1000,"working_directory":"/work"})",
       R"(image: "alpine:3" command: "/bin/sh" args: ["-c", "true"] uid: 1000 gid: 1000
          working_directory: "/work")",
       R"({"image":"alpine:3","command":"/bin/sh","args":["-c","true"],"uid":1000,
           "gid":1000,"working_directory":"/work"})"},
      {"lowerCamel key of a snake_case field is unknown", "VarnJob",
       R"({"requiredExecutionMode":"CONTAINER"})", "", ""},
      {"unknown origin name leaves origin unset", "VarnJob",
       R"({"id":"j1","origin":"VARN_JOB_ORIGIN_ON_MARS"})", R"(id: "j1")", ""},
      {"enum read from a number", "VarnJob", R"({"origin":4})",
       "origin: VARN_JOB_ORIGIN_JIRA_OPERATION", R"({"origin":"VARN_JOB_ORIGIN_JIRA_OPERATION"})"},
      {"definition time-out in seconds", "VarnJobDefinition", R"({"timeout":"90s"})",
       "timeout { seconds: 90 }", R"({"timeout":"90s"})"},
      {"fractional time-out", "VarnJobDefinition", R"({"timeout":"1.5s"})",
       "timeout { seconds: 1 nanos: 500000000 }", R"({"timeout":"1.500s"})"},
      {"empty definition is an empty object", "VarnJobDefinition", "{}", "", "{}"},
      {"security context and volumes", "VarnJobDefinition",
       R"({"volumes":[{"name":"cache"}],"security_context":{"fs_group":1000,
           "supplemental_groups":[10,20]}})",
       R"(volumes { name: "cache" } security_context { fs_group: 1000 supplemental_groups: [10, 20] })",
       R"({"volumes":[{"name":"cache"}],"security_context":{"fs_group":1000,
           "supplemental_groups":[10,20]}})"},
      {"job record timestamps in UTC", "VarnJob",
       R"({"id":"j1","created_at":"2024-05-01T10:00:00Z","staged_at":"2024-05-01T10:00:01.250Z"})",
       R"(id: "j1" created_at { seconds: 1714557600 } staged_at { seconds: 1714557601 nanos: 250000000 })",
       R"({"id":"j1","created_at":"2024-05-01T10:00:00Z","staged_at":"2024-05-01T10:00:01.250Z"})"},

      // Runner exchange.
      {"registration", "VarnRunnerCreateRequest", "",
       R"(name: "build-01" public_key: "-----BEGIN PUBLIC KEY-----\n" labels: ["linux", "x64"]
          execution_modes: ["native", "container"])",
       R"({"name":"build-01","public_key":"-----BEGIN PUBLIC KEY-----\n",
           "labels":["linux","x64"],"execution_modes":["native","container"]})"},
      {"registration reply", "VarnRunnerCreateResponse", R"({"runner_id":"r1"})",
       R"(runner_id: "r1")", ""},
      {"poll without a job", "VarnRunnerPollRequest", "", R"(runner_id: "r1")",
       R"({"runner_id":"r1"})"},
      {"poll while a job runs", "VarnRunnerPollRequest", "",
       R"(runner_id: "r1" current_job_token: "tok")",
       R"({"runner_id":"r1","current_job_token":"tok"})"},
      {"poll reply with nothing to do", "VarnRunnerPollResponse", "{}", "", "{}"},
      {"poll reply cancel with empty reason keeps the member", "VarnRunnerPollResponse",
       R"({"cancel":""})", R"(cancel: "")", R"({"cancel":""})"},
      {"poll reply runner_deleted", "VarnRunnerPollResponse", R"({"cancel":"runner_deleted"})",
       R"(cancel: "runner_deleted")", R"({"cancel":"runner_deleted"})"},
      {"poll reply with an assignment", "VarnRunnerPollResponse",
       R"({"job":{"job_token":"jt","definition":{"steps":[{"command":{"command":["make"]}}]},
           "job":{"id":"j1","organization_id":"o1","name":"build","url":"https://ci/j1",
                  "origin":"VARN_JOB_ORIGIN_WORKFLOW_JOB","required_execution_mode":"NATIVE",
                  "execution_mode_flags":{"IS_WORKFLOW":"true"}}}})",
       R"(job { job_token: "jt" definition { steps { command { command: "make" } } }
               job { id: "j1" organization_id: "o1" name: "build" url: "https://ci/j1"
                     origin: VARN_JOB_ORIGIN_WORKFLOW_JOB required_execution_mode: NATIVE
                     execution_mode_flags { key: "IS_WORKFLOW" value: "true" } } })",
       ""},
      {"assignment with only the deprecated ids has no job record", "VarnRunnerAssignedJob",
       R"({"job_id":"j1","organization_id":"o1","job_token":"jt"})",
       R"(job_id: "j1" organization_id: "o1" job_token: "jt")", ""},
      {"start of the first step leaves step_idx 0 out", "VarnRunnerStartStepRequest", "",
       R"(organization_id: "o1" job_id: "j1" step_idx: 0)",
       R"({"organization_id":"o1","job_id":"j1"})"},
      {"step completion", "VarnRunnerCompleteStepRequest", "",
       R"(organization_id: "o1" job_id: "j1" step_idx: 2 result: RESULT_FAILURE)",
       R"({"organization_id":"o1","job_id":"j1","step_idx":2,"result":"RESULT_FAILURE"})"},
      {"log URL request", "StartVarnJobStepLogsRequest", "",
       R"(organization_id: "o1" job_id: "j1" step_idx: 1 sequence: 1 count: 1)",
       R"({"organization_id":"o1","job_id":"j1","step_idx":1,"sequence":"1","count":1})"},
      {"log URL reply with sequence as text", "StartVarnJobStepLogsResponse",
       R"({"urls":[{"sequence":"3","url":"https://store/c3"}]})",
       R"(urls { sequence: 3 url: "https://store/c3" })",
       R"({"urls":[{"sequence":"3","url":"https://store/c3"}]})"},
      {"log URL reply with sequence as number", "StartVarnJobStepLogsResponse",
       R"({"urls":[{"sequence":3,"url":"https://store/c3"}]})",
       R"(urls { sequence: 3 url: "https://store/c3" })", ""},
      {"log notice that is not the last", "CompleteVarnJobStepLogsRequest", "",
       R"(organization_id: "o1" job_id: "j1" step_idx: 0 sequence: 3 final: false)",
       R"({"organization_id":"o1","job_id":"j1","sequence":"3"})"},
      {"last log notice", "CompleteVarnJobStepLogsRequest", "",
       R"(organization_id: "o1" job_id: "j1" step_idx: 0 sequence: 3 final: true)",
       R"({"organization_id":"o1","job_id":"j1","sequence":"3","final":true})"},
      {"job report without output or message", "VarnRunnerCompleteJobRequest", "",
       R"(organization_id: "o1" job_id: "j1" result: RESULT_SUCCESS output: "" message: "")",
       R"({"organization_id":"o1","job_id":"j1","result":"RESULT_SUCCESS"})"},
      {"job report output in padded standard Base64", "VarnRunnerCompleteJobRequest", "",
       R"(organization_id: "o1" job_id: "j1" result: RESULT_SUCCESS output: "\377\376ab")",
       R"({"organization_id":"o1","job_id":"j1","result":"RESULT_SUCCESS","output":"//5hYg=="})"},
      {"errored job report", "VarnRunnerCompleteJobRequest", "",
       R"(organization_id: "o1" job_id: "j1" result: RESULT_ERRORED message: "no executor")",
       R"({"organization_id":"o1","job_id":"j1","result":"RESULT_ERRORED",
           "message":"no executor"})"},
      {"self-removal", "VarnRunnerSelfDeleteRequest", "", R"(runner_id: "r1")",
       R"({"runner_id":"r1"})"},
      {"empty reply", "google.protobuf.Empty", "{}", "", "{}"},
      {"unknown keys are ignored", "VarnRunnerCreateResponse",
       R"({"runner_id":"r1","future":{"nested":[1,2,{"x":null}]},"other":"v"})",
       R"(runner_id: "r1")", ""},

      // Job records, events and management messages.
      {"update event naming step 0 and RESULT_UNKNOWN", "VarnJobUpdatedEvent",
       R"({"job_id":"j1","step_idx":0,"result":"RESULT_UNKNOWN"})",
       R"(job_id: "j1" step_idx: 0 result: RESULT_UNKNOWN)",
       R"({"job_id":"j1","step_idx":0,"result":"RESULT_UNKNOWN"})"},
      {"update event saying nothing of the step", "VarnJobUpdatedEvent", R"({"job_id":"j1"})",
       R"(job_id: "j1")", R"({"job_id":"j1"})"},
      {"update event with an empty step record", "VarnJobUpdatedEvent", R"({"step_info":{}})",
       "step_info {}", R"({"step_info":{}})"},
      {"update event lowerCamel fields", "VarnJobUpdatedEvent", "",
       R"(organization_id: "o1" runner_org_id: "o2" runner_id: "r1")",
       R"({"organizationId":"o1","runnerOrgId":"o2","runner_id":"r1"})"},
      {"mapping event 64-bit run number", "VarnJobMappingCreatedEvent",
       R"({"varn_job_id":"j1","run_number":42})", R"(varn_job_id: "j1" run_number: 42)",
       R"({"varnJobId":"j1","runNumber":"42"})"},
      {"job listing request", "VarnJobListRequest", "",
       R"(organization_id: "o1" filter_states: [VARN_JOB_CREATED, VARN_JOB_STAGED]
          runner_id: "r1")",
       R"({"organization_id":"o1","filterStates":["VARN_JOB_CREATED","VARN_JOB_STAGED"],
           "runnerId":"r1"})"},
      {"label listing reply", "VarnRunnerListLabelsResponse", "",
       R"(label_sets { labels: ["linux", "gpu"] })",
       R"({"labelSets":[{"labels":["linux","gpu"]}]})"},
      {"runner listing with pagination", "VarnRunnerListRequest", "",
       R"(organization_id: "o1" children: true pagination { page: 2 page_length: 50 })",
       R"({"organization_id":"o1","children":true,"pagination":{"page":2,"pageLength":50}})"},
      {"job output message", "VarnJobOutputMessage", "",
       R"(job_result: RESULT_TIMED_OUT output: "ok" origin: VARN_JOB_ORIGIN_SCM_OPERATION)",
       R"({"job_result":"RESULT_TIMED_OUT","output":"b2s=","origin":"VARN_JOB_ORIGIN_SCM_OPERATION"})"},
      {"valid multi-byte text passes unchanged", "VarnRunnerCompleteJobRequest",
       R"({"message":"naïve ✓ 😀"})", R"(message: "naïve ✓ 😀")", R"({"message":"naïve ✓ 😀"})"},
  };
  return cases;
}

// Records of the source-control, pipeline and services schemas, which keep
// protobuf's default lowerCamelCase JSON names.
const std::vector<WireCase>& ScmPipelineServiceCases() {
  // The large numbers would show a detour through floating point. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, and 18446744073709551615 is 2^64 - 1, read here even without
  // quotes. An enum at its zero value is left out when written, so APPROVED, PR_OPEN and SUCCESS
  // vanish, while an undeclared number such as type_filter 3 is kept and written as a number. The
  // payload "eyJ9" decodes to the three bytes 7B 22 7D, which are the text {"} in the message
  // column.
  static const std::vector<WireCase> cases = {
      {"misspelt target commit keeps its spelling", "api.scm.event.ScmPullRequestEvent",
       R"({"pullRequestId":"7","targerCommitSha":"def","sourceCommitSha":"abc"})",
       R"(pull_request_id: "7" targer_commit_sha: "def" source_commit_sha: "abc")",
       R"({"pullRequestId":"7","targerCommitSha":"def","sourceCommitSha":"abc"})"},
      {"target commit under its field name reads too", "api.scm.event.ScmPullRequestEvent",
       R"({"targer_commit_sha":"def"})", R"(targer_commit_sha: "def")", ""},
      {"correctly spelt target commit is an unknown key", "api.scm.event.ScmPullRequestEvent",
       R"({"targetCommitSha":"def"})", "", "{}"},
      {"approved review writes no status", "api.scm.event.ScmPullRequestEvent",
       R"({"prReviewEvent":{}})", R"(pr_review_event { status: APPROVED })",
       R"({"prReviewEvent":{}})"},
      {"rejected review", "api.scm.event.ScmPullRequestReviewEvent", R"({"status":"REJECTED"})",
       R"(status: REJECTED)", R"({"status":"REJECTED"})"},
      {"open pull request writes no status", "api.scm.event.ScmPullRequestEditEvent",
       R"({"title":"t","status":"PR_OPEN","mergedAt":null})", R"(title: "t" status: PR_OPEN)",
       R"({"title":"t"})"},
      {"event with a push, claims as an object", "api.scm.event.ScmEvent",
       R"({"header":{"orgId":"o","scmProvider":"CURSOR","rawEventPayload":"eyJ9"},
           "eventType":"PUSH",
           "pushEvent":{"commits":[{"commitId":"abc","added":["a.txt"],
                                    "author":{"email":"ann@example.com"}}],
                        "codeChurn":{"linesAdded":3}},
           "identityClaims":{"sub":"ann","iss":"https://idp"}})",
       R"(header { org_id: "o" scm_provider: CURSOR raw_event_payload: "{\"}" }
          event_type: PUSH
          push_event { commits { commit_id: "abc" added: "a.txt"
                                 author { email: "ann@example.com" } }
                       code_churn { lines_added: 3 } }
          identity_claims { key: "sub" value: "ann" }
          identity_claims { key: "iss" value: "https://idp" })",
       R"({"header":{"orgId":"o","scmProvider":"CURSOR","rawEventPayload":"eyJ9"},
           "eventType":"PUSH",
           "pushEvent":{"commits":[{"commitId":"abc","added":["a.txt"],
                                    "author":{"email":"ann@example.com"}}],
                        "codeChurn":{"linesAdded":3}},
           "identityClaims":{"sub":"ann","iss":"https://idp"}})"},
      {"workflow run values stay texts", "api.scm.event.ScmWorkflowEvent",
       R"({"workflowRunEvent":{"runNumber":"12","prNumber":"4","triggerInfo":{"login":"bo"}}})",
       R"(workflow_run_event { run_number: "12" pr_number: "4" trigger_info { login: "bo" } })",
       R"({"workflowRunEvent":{"runNumber":"12","prNumber":"4","triggerInfo":{"login":"bo"}}})"},
      {"pipeline version as text", "api.pipeline.Pipeline",
       R"({"id":"p","version":"9007199254740993","creationTime":"2024-05-01T10:00:00Z",
           "stages":[{"stageId":"s","pipelineVersion":"-2"}]})",
       R"(id: "p" version: 9007199254740993 creation_time { seconds: 1714557600 }
          stages { stage_id: "s" pipeline_version: -2 })",
       R"({"id":"p","version":"9007199254740993","creationTime":"2024-05-01T10:00:00Z",
           "stages":[{"stageId":"s","pipelineVersion":"-2"}]})"},
      {"run number, the largest unsigned", "api.pipeline.PipelineRun",
       R"({"runNumber":18446744073709551615,"status":"UNSTABLE"})",
       R"(run_number: 18446744073709551615 status: UNSTABLE)",
       R"({"runNumber":"18446744073709551615","status":"UNSTABLE"})"},
      {"job tree", "api.pipeline.Job",
       R"({"nextJobs":[{"id":"b","steps":[{"commands":["make"]}]}]})",
       R"(next_jobs { id: "b" steps { commands: "make" } })",
       R"({"nextJobs":[{"id":"b","steps":[{"commands":["make"]}]}]})"},
      {"component status metadata as an object", "api.service.ComponentStatus",
       R"({"orgId":"o","componentId":"c","statusCode":"SCM_TRIGGER_ERROR",
           "metadata":{"branch":"main","sha":"abc"},"timestamp":"2024-05-01T10:00:00.500Z"})",
       R"(org_id: "o" component_id: "c" status_code: SCM_TRIGGER_ERROR
          metadata { key: "branch" value: "main" } metadata { key: "sha" value: "abc" }
          timestamp { seconds: 1714557600 nanos: 500000000 })",
       R"({"orgId":"o","componentId":"c","statusCode":"SCM_TRIGGER_ERROR",
           "metadata":{"branch":"main","sha":"abc"},"timestamp":"2024-05-01T10:00:00.500Z"})"},
      {"successful status writes no code", "api.service.ComponentStatus",
       R"({"componentId":"c","statusCode":"SUCCESS"})", R"(component_id: "c")",
       R"({"componentId":"c"})"},
      {"no filter is 99", "api.service.ListServicesRequest", R"({"orgId":"o","typeFilter":99})",
       R"(org_id: "o" type_filter: NO_FILTER)", R"({"orgId":"o","typeFilter":"NO_FILTER"})"},
      {"undeclared filter number is kept and written as a number",
       "api.service.ListServicesRequest", R"({"typeFilter":3})", R"(type_filter: 3)",
       R"({"typeFilter":3})"},
      {"service record", "api.service.Service",
       R"({"id":"s","serviceType":"APPLICATION","linkedComponentIds":["c1","c2"],"varn":true,
           "serviceEndpointId":"e"})",
       R"(id: "s" service_type: APPLICATION linked_component_ids: ["c1", "c2"] varn: true
          service_endpoint_id: "e")",
       R"({"id":"s","serviceType":"APPLICATION","linkedComponentIds":["c1","c2"],"varn":true,
           "serviceEndpointId":"e"})"},
      {"component service writes no type", "api.service.Service",
       R"({"id":"s","serviceType":"COMPONENT"})", R"(id: "s")", R"({"id":"s"})"},
  };
  return cases;
}

// Takes one row through both directions against the same expected message. The reading half
// compares decoded messages, the writing half compares JSON values and then reads its own output
// back. Each half runs through the free functions first, then through objects with types described
// in advance, so the two ways of finding a type must agree.
TEST_P(WireForm, ReadsAndWrites) {
  const WireCase& c = GetParam();
  // The expected message comes from the text form and not from the JSON of the row, so a mistake
  // in reading cannot hide itself by showing up on both sides of the comparison.
  auto want = FromText(FullType(c.type), c.message);
  ASSERT_NE(want, nullptr);
  // A row without JSON to read skips this half; its reading is still exercised below if it has a
  // written form.
  if (!c.read.empty()) {
    auto got = NewMessage(FullType(c.type));
    auto status = FromJson(c.read, *got);
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // status that holds no error.
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_TRUE(SameMessage(*got, *want));
    // A reader that holds the type's description reads the same message,
    // as does one that holds others only, from a text whole or in pieces.
    const Reader holding({want->GetDescriptor()});
    // This reader's tables hold the poll request and what its fields reach. For a row of some
    // other type the lookup misses, and DescribedTypes passes the request on to the pool's
    // resolver, so this covers the path that describes a type per call.
    const Reader other({api::varn::VarnRunnerPollRequest::descriptor()});
    for (const Reader* reader : {&holding, &other}) {
      auto read = NewMessage(FullType(c.type));
      ASSERT_TRUE(reader->FromJson(c.read, *read));
      EXPECT_TRUE(SameMessage(*read, *want));
      // A new buffer is needed for each reader, because FromOwnedJson takes the one it is given
      // and uses it up while reading.
      core::BlockBuffer pieces;
      // Cuts the text every 7 bytes wherever that falls, inside keys, numbers or escapes; substr
      // shortens the last piece. A text of 16 bytes is appended as 7, 7 and 2.
      for (size_t at = 0; at < c.read.size(); at += 7) pieces.Append(c.read.substr(at, 7));
      auto owned = NewMessage(FullType(c.type));
      ASSERT_TRUE(reader->FromOwnedJson(std::move(pieces), *owned));
      EXPECT_TRUE(SameMessage(*owned, *want));
    }
  }
  // Rows that only show what reading accepts, such as field names used in place of JSON names,
  // leave this column empty, since the writer would not give the same keys back.
  if (!c.written.empty()) {
    auto json = ToJson(*want);
    ASSERT_TRUE(json) << json.error().Message();
    // Parsing both sides makes key order and white space irrelevant, yet keeps the kinds of values
    // apart: the text "3" is not equal to the number 3. That is how the rows pin 64-bit integers
    // to decimal texts. The order of array elements still counts.
    EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(c.written)) << *json;
    // A writer that holds the type's description writes the same bytes, as
    // does one that holds others only.
    const Writer holding({want->GetDescriptor()});
    // As with the readers, a type that is not in this writer's tables is described by the pool's
    // resolver. For the rows that write a poll request both writers hold the type.
    const Writer other({api::varn::VarnRunnerPollRequest::descriptor()});
    for (const Writer* writer : {&holding, &other}) {
      auto written = writer->ToJson(*want);
      ASSERT_TRUE(written) << written.error().Message();
      // Comparing text is right here, unlike above: both sides come from the same library writing
      // the same message object, so the way of looking up types must not change a byte.
      EXPECT_EQ(*written, *json);
    }
    // What we write, we read back as the same message.
    auto back = NewMessage(FullType(c.type));
    // Rows that have no JSON to read get their reading checked here. It also shows that leaving
    // out default values loses nothing: the missing keys must come back as the same message.
    ASSERT_TRUE(FromJson(*json, *back));
    EXPECT_TRUE(SameMessage(*back, *want));
  }
}

// Each table is a separate instantiation with its own prefix in the test names. The name of a row
// comes from WireCaseName, and gtest requires these names to be distinct within one instantiation,
// so two rows of a table must not end up with the same one.
INSTANTIATE_TEST_SUITE_P(JobService, WireForm, ::testing::ValuesIn(WireCases()), WireCaseName);
INSTANTIATE_TEST_SUITE_P(ScmPipelineServices, WireForm,
                         ::testing::ValuesIn(ScmPipelineServiceCases()), WireCaseName);

// Presence through the typed accessors the runner uses.
TEST(JsonCodec, PresenceSurvivesTheWire) {
  // An empty text is the default of a string field, but cancel is a member of a oneof, so naming
  // it selects that member even with nothing in it. Code that tested cancel for being empty could
  // not tell this reply from the one with no instruction below; message_case can.
  auto cancel = FromJson<api::varn::VarnRunnerPollResponse>(R"({"cancel":""})");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->message_case(), api::varn::VarnRunnerPollResponse::kCancel);
  auto nothing = FromJson<api::varn::VarnRunnerPollResponse>("{}");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->message_case(), api::varn::VarnRunnerPollResponse::MESSAGE_NOT_SET);

  // Zero is a value of its own for this field: it names the first step. The key being there must
  // set presence, and a key left out, as result is here and step_idx is in the next text, must
  // leave it unset.
  auto step0 = FromJson<api::varn::VarnJobUpdatedEvent>(R"({"step_idx":0})");
  ASSERT_TRUE(step0);
  EXPECT_TRUE(step0->has_step_idx());
  EXPECT_FALSE(step0->has_result());
  auto none = FromJson<api::varn::VarnJobUpdatedEvent>("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_step_idx());
}

TEST(JsonCodec, ReadingReplacesEarlierContents) {
  api::varn::VarnRunnerPollResponse reply;
  // The text "{}" names no field, so nothing in it could overwrite this member. It goes away
  // because reading starts from an empty message; a read that merged into the old contents would
  // leave kCancel in place.
  reply.set_cancel("old");
  ASSERT_TRUE(FromJson("{}", reply));
  EXPECT_EQ(reply.message_case(), api::varn::VarnRunnerPollResponse::MESSAGE_NOT_SET);
}

// A job definition can run to megabytes; its binary form on the way to the
// message spans many blocks, and no field may be lost or cut at their seams.
TEST(JsonCodec, MessageOfMegabytesReadsBackWhole) {
  // The token and the job id lie outside the large map, so the comparison at the end covers what
  // surrounds the map as well as its entries.
  api::varn::VarnRunnerAssignedJob job;
  job.set_job_token("token-after-the-map");
  // The doubled mutable_env is intended: the first opens the env message of the step, the second
  // the map field of the same name inside it.
  auto& env = *job.mutable_definition()->add_steps()->mutable_env()->mutable_env();
  // 977 and 2500 have no common factor, so the first 2500 entries take each length from 1 to 2500
  // once, in a scattered order: entry 0 has 1 byte, entry 1 has 978, entry 2 has 1955 and entry 3
  // has 432. Those values alone add up to 3126250 bytes, and the last 500 entries repeat the start
  // of the sequence. The letter changes from one entry to the next, so bytes taken from a
  // neighbour would show.
  for (int i = 0; i < 3000; ++i) {
    // Sizes that do not divide a block, so the seams fall inside fields.
    env["VAR_" + std::to_string(i)] =
        std::string(1 + (i * 977) % 2500, static_cast<char>('a' + i % 26));
  }
  job.mutable_job()->set_id("job-after-the-map");
  auto json = ToJson(job);
  ASSERT_TRUE(json);
  // Guards the point of the test: 3u << 20 is 3145728 bytes. If the loop were made smaller, this
  // would fail instead of letting the test pass on a message that no longer spans many blocks.
  ASSERT_GT(json->size(), 3u << 20);
  // Here the JSON is one contiguous text, read through an array stream; only the binary form in
  // between goes through blocks.
  auto back = FromJson<api::varn::VarnRunnerAssignedJob>(*json);
  ASSERT_TRUE(back) << back.error().Message();
  // Map fields are matched by key, so the order in which the entries were written or read plays no
  // part in the result.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*back, job));
  // The same from a text handed over in blocks, as a reply arrives.
  core::BlockBuffer text;
  // Now the JSON side is cut up too. With more than 3145728 bytes this makes at least 193 pieces,
  // since 192 of them cover only 3145152; the last one holds what is left.
  for (size_t at = 0; at < json->size(); at += 16381) text.Append(json->substr(at, 16381));
  api::varn::VarnRunnerAssignedJob owned;
  // The buffer is given away here and must not be used afterwards. The string it was filled from
  // is separate and stays as it was.
  ASSERT_TRUE(FromOwnedJson(std::move(text), owned));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(owned, job));
}

// A text handed over in pieces, each seam inside a character of several
// bytes: read whole, and a bad byte found wherever it lies.
TEST(JsonCodec, ATextInPiecesIsCheckedAndReadAcrossItsSeams) {
  // Each value holds characters of two, three and four bytes, so cutting the text into small
  // pieces splits many of them.
  api::varn::VarnRunnerAssignedJob job;
  auto& env = *job.mutable_definition()->add_steps()->mutable_env()->mutable_env();
  for (int i = 0; i < 200; ++i)
    env["V" + std::to_string(i)] = "h\u00e9 \u20ac \U0001F600 " + std::to_string(i);
  job.set_job_token("tok");
  auto json = ToJson(job);
  ASSERT_TRUE(json);
  // Returns the buffer by value, so each call below hands FromOwnedJson a fresh one of its own.
  // The last piece may be shorter than `size`.
  auto pieces = [](std::string_view text, size_t size) {
    core::BlockBuffer blocks;
    for (size_t at = 0; at < text.size(); at += size) blocks.Append(text.substr(at, size));
    return blocks;
  };
  // With one byte per piece each multi-byte character is split, and a four-byte one never fits
  // into three. The check must therefore carry its state from piece to piece: judged alone, a
  // piece holding just the lead byte C3 would be invalid, and the good text would be refused.
  for (size_t size : {size_t{1}, size_t{3}, size_t{5}}) {
    SCOPED_TRACE(size);
    api::varn::VarnRunnerAssignedJob back;
    ASSERT_TRUE(FromOwnedJson(pieces(*json, size), back));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, job));
    // A continuation byte replaced by one that is not: the text is refused.
    std::string bad = *json;
    const size_t euro = bad.find("\xe2\x82\xac");
    ASSERT_NE(euro, std::string::npos);
    // The sequence E2 82 AC becomes E2 28 AC, a lead byte with no continuation byte after it. The
    // length stays the same, so the seams fall where they did for the good text.
    bad[euro + 1] = '(';
    // `back` still holds the message from the good read. The size of 0 checked below shows that it
    // was cleared even though the text was refused before any of it was decoded.
    auto status = FromOwnedJson(pieces(bad, size), back);
    ASSERT_FALSE(status);
    // The cause is tested and not only the failure, because a JSON syntax error would make the
    // call fail as well.
    EXPECT_TRUE(status.error().Is(InvalidUtf8()));
    EXPECT_EQ(back.ByteSizeLong(), 0u);
  }
}

// A text that must not decode. Despite its name, error_part is compared with the start of the
// error message: the part the codec writes itself. For syntax errors the rest is the library's
// wording, which the table leaves open.
struct BadInput {
  std::string name;
  std::string json;
  std::string error_part;
};

// Covers both ways to fail in Decode: the refusal of invalid UTF-8, which comes before the library
// sees the text, and an error status from the library. Either way the message must end up empty
// and the error must begin with the context that names the type.
TEST(JsonCodec, BadInputIsAnErrorAndLeavesTheMessageEmpty) {
  const std::vector<BadInput> cases = {
      {"truncated", R"({"runner_id":)", "decode api.varn.VarnRunnerPollRequest from JSON: "},
      {"not an object", R"(["r1"])", "decode api.varn.VarnRunnerPollRequest from JSON: "},
      {"empty text", "", "decode api.varn.VarnRunnerPollRequest from JSON: "},
      {"text for a number", R"({"runner_id":"r1","current_job_id":5})",
       "decode api.varn.VarnRunnerPollRequest from JSON: "},
      {"invalid UTF-8 bytes", "{\"runner_id\":\"r\xc3\x28\"}",
       "decode api.varn.VarnRunnerPollRequest from JSON: input is not valid UTF-8"},
  };
  // One reader serves all the rows, so a failed read must not disturb the ones after it.
  const Reader reader({api::varn::VarnRunnerPollRequest::descriptor()});
  for (const BadInput& c : cases) {
    SCOPED_TRACE(c.name);
    api::varn::VarnRunnerPollRequest request;
    // Filled in first so that the size check below means something: a message that started out
    // empty would pass it even if nothing were cleared.
    request.set_runner_id("before");
    auto status = FromJson(c.json, request);
    ASSERT_FALSE(status);
    // The type name in the context comes from the descriptor of the message, so it is the full
    // name with its package.
    EXPECT_TRUE(status.error().Message().starts_with(c.error_part)) << status.error().Message();
    // The cause follows the context once, with nothing empty in between.
    EXPECT_EQ(status.error().Message().find(": : "), std::string::npos) << status.error().Message();
    // A size of 0 means that no field is set: neither the old runner_id nor whatever was decoded
    // before the fault was met.
    EXPECT_EQ(request.ByteSizeLong(), 0u);
    // A reader with the type described once fails alike, in the same words.
    request.set_runner_id("before");
    // The message was filled again above, so this call has to clear it on its own account.
    auto read = reader.FromJson(c.json, request);
    ASSERT_FALSE(read);
    // Comparing the whole text, the library's wording included, shows that types described in
    // advance do not change how a fault is reported.
    EXPECT_EQ(read.error().Message(), status.error().Message());
    EXPECT_EQ(request.ByteSizeLong(), 0u);
  }
  // The template form passes on the error of the two-argument FromJson, and its cause must survive
  // that, so that callers can test with Is instead of searching the text.
  auto status = FromJson<api::varn::VarnRunnerPollRequest>("{\"runner_id\":\"\xff\"}");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(InvalidUtf8()));
}

// The library's own error text quotes the input around the fault; an error
// must not carry a piece of a job token into a log.
TEST(JsonCodec, ParseErrorQuotesNothingOfTheInput) {
  // The missing comma puts the fault directly after the token, where an excerpt of the surrounding
  // input would be sure to include some of it.
  auto reply = FromJson<api::varn::VarnRunnerPollResponse>(
      R"({"job":{"job_token":"tok-5ecret" "origin":1}})");
  ASSERT_FALSE(reply);
  const std::string& text = reply.error().Message();
  EXPECT_TRUE(text.starts_with("decode api.varn.VarnRunnerPollResponse from JSON: ")) << text;
  // Looks for a fragment and not the whole token, since an excerpt may begin or end in the middle
  // of it.
  EXPECT_EQ(text.find("5ecret"), std::string::npos) << text;
  // StatusText cuts the library's message at its first line break, and the excerpt comes after
  // that, so a line break here would mean that the cut was not made.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
}

// The library would drop the bad bytes and report success; the codec names
// the field instead, and never the value (it may be a secret).
TEST(JsonCodec, InvalidUtf8InAnyTextFieldIsAnError) {
  // `make` returns the base class, which lets one table hold messages of different types. `path`
  // is the field path expected in the error, with list elements and map entries numbered from 0.
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Message>()> make;
    std::string path;
  };
  // The bytes FF and FE occur nowhere in valid UTF-8. The lambdas below capture this string by
  // reference, so it has to be declared before the table and outlive it.
  const std::string bad = "secret\xff\xfe";
  const std::vector<Case> cases = {
      {"message of a job report",
       [&] {
         auto m = std::make_unique<api::varn::VarnRunnerCompleteJobRequest>();
         m->set_organization_id("o1");
         m->set_message("exit: " + bad);
         return m;
       },
       "message"},
      {"truncated multi-byte sequence at the end",
       [&] {
         auto m = std::make_unique<api::varn::VarnRunnerCompleteJobRequest>();
         // C3 opens a two-byte character and the text ends there. Each byte present is allowed in
         // UTF-8, so the fault is found only by noticing that the sequence is unfinished.
         m->set_message("caf\xc3");
         return m;
       },
       "message"},
      {"element of a list",
       [&] {
         auto m = std::make_unique<api::varn::VarnRunnerCreateRequest>();
         // The valid element in front makes the expected index 1, so a path that always said 0
         // would fail. The valid first step in the next case does the same for steps[1].
         m->add_labels("linux");
         m->add_labels(bad);
         return m;
       },
       "labels[1]"},
      {"nested in a step of an assignment",
       [&] {
         auto m = std::make_unique<api::varn::VarnRunnerAssignedJob>();
         auto* def = m->mutable_definition();
         def->add_steps()->mutable_command()->add_command("true");
         def->add_steps()->mutable_container()->set_image(bad);
         return m;
       },
       "definition.steps[1].container.image"},
      {"map key",
       [&] {
         // A map entry is named by its position and by "key" or "value". Using the key itself in
         // the path would put the bad text into the error.
         auto m = std::make_unique<api::varn::VarnJobStep>();
         (*m->mutable_env()->mutable_env())[bad] = "v";
         return m;
       },
       "env.env[0].key"},
      {"map value",
       [&] {
         auto m = std::make_unique<api::varn::VarnJobStep>();
         (*m->mutable_env()->mutable_env())["K"] = bad;
         return m;
       },
       "env.env[0].value"},
      {"oneof member",
       [&] {
         auto m = std::make_unique<api::varn::VarnRunnerPollResponse>();
         m->set_cancel(bad);
         return m;
       },
       "cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = c.make();
    auto json = ToJson(*message);
    // The JSON is streamed only if the assertion fails, which is just when there is a value to
    // dereference.
    ASSERT_FALSE(json) << *json;
    EXPECT_TRUE(json.error().Is(InvalidUtf8()));
    // Equality with the full text, and not a search within it, also proves that the value of the
    // field appears nowhere in the error.
    EXPECT_EQ(json.error().Message(), "encode " + message->GetDescriptor()->full_name() +
                                          " as JSON: field " + c.path + " is not valid UTF-8");
    // The Writer is a temporary that lives until the end of this statement, which is long enough
    // as the result does not refer to it. Both ways of writing go through the same check before
    // they differ in how types are looked up, hence the same words.
    auto written = Writer({message->GetDescriptor()}).ToJson(*message);
    ASSERT_FALSE(written) << *written;
    EXPECT_EQ(written.error().Message(), json.error().Message());
  }
}

// The codec refuses the message before the protobuf library can drop bytes
// from it or print its own complaint.
TEST(JsonCodec, RefusedMessageLeavesNoLibraryComplaint) {
  // Has to be in place before the message is written, so that anything the library printed while
  // writing would be caught.
  testsupport::StderrCapture err;
  api::varn::VarnRunnerCompleteJobRequest report;
  report.set_message("bad\xff text");
  auto json = ToJson(report);
  ASSERT_FALSE(json);
  EXPECT_EQ(err.Text(), "");
}

// Bytes fields carry any bytes; only text fields must be UTF-8.
TEST(JsonCodec, BytesFieldsAreNotTextChecked) {
  api::varn::VarnRunnerCompleteJobRequest report;
  // The length is given because the second byte is zero: built from the literal alone, the string
  // would end there and hold one byte instead of three.
  report.set_output(std::string("\xff\x00\xfe", 3));
  auto json = ToJson(report);
  ASSERT_TRUE(json) << json.error().Message();
  // The bytes FF 00 FE split into the six-bit values 63, 48, 3 and 62, which are "/wD+" in the
  // standard alphabet; the URL-safe one would have "_" and "-" in the first and last place. Three
  // bytes fill the four characters exactly, so there is no padding.
  EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(R"({"output":"/wD+"})"));
}

}  // namespace
