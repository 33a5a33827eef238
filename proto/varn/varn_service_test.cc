// The registered descriptors of the job-service schema: what the runner and
// the service agree on (names, numbers, JSON keys, marks, REST bindings).
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "testsupport/schema_rows.h"
#include "varn/varn_service.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FileDescriptor;
using testsupport::MethodRow;

// Compares the whole job-service schema with literals: counts, enums, messages, oneofs, JSON
// names, field marks, REST bindings and OpenAPI texts. Each test fetches the descriptor through
// ServiceFile(), asserts that it is not null, and then walks it directly or through the
// testsupport helpers. Tables in declaration order are checked by position, while those without a
// useful order are compared by key or as sets. The tests only read the descriptor, so they are
// independent of each other. One schema change can touch several tables: a new request field may
// need a signature, a JSON name and a mark.
const FileDescriptor* ServiceFile() { return testsupport::SchemaFile("varn/varn_service.proto"); }

TEST(VarnServiceFile, PackageImportsAndCounts) {
  const FileDescriptor* f = ServiceFile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "api.varn");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Order counts in this comparison, so moving an import fails the test too. The extra parentheses
  // let the commas in the braces pass through the macro as one argument.
  EXPECT_EQ(testsupport::Imports(f), (std::vector<std::string>{
                                         "google/api/field_behavior.proto",
                                         "google/api/annotations.proto",
                                         "google/protobuf/empty.proto",
                                         "google/protobuf/duration.proto",
                                         "google/protobuf/timestamp.proto",
                                         "annotations/enumannos/enum_annos.proto",
                                         "annotations/field_behavior.proto",
                                         "protoc-gen-openapiv2/options/annotations.proto",
                                         "label.proto",
                                         "pagination.proto",
                                     }));
  // Nested types are not part of these totals; the tests below look inside the messages for those.
  EXPECT_EQ(f->enum_type_count(), 6);
  EXPECT_EQ(f->message_type_count(), 46);
  EXPECT_EQ(f->service_count(), 4);
  EXPECT_EQ(f->extension_count(), 0);
  // The lookup takes the name without its package, and full_name() adds it back.
  EXPECT_EQ(f->FindMessageTypeByName("VarnJob")->full_name(), "api.varn.VarnJob");
}

// Among these enums only VarnJobOrigin has labels. A label may contain spaces, so in "1:Workflow
// Job VARN_JOB_ORIGIN_SCM_OPERATION=2:SCM Operation" the first label ends before the next
// NAME=number. A field that was never set reads as value 0, which is an unknown or undefined value
// in five of the enums but Other for the origin.
TEST(VarnServiceFile, EnumsInOrderWithValuesAndLabels) {
  // Value rows "NAME=number" or "NAME=number:label"; none is deprecated.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"VarnJobState",
       "VARN_JOB_UNKNOWN=0 VARN_JOB_CREATED=1 VARN_JOB_ASSIGNED=2 VARN_JOB_DISPATCHED=3 "
       "VARN_JOB_COMPLETED=4 VARN_JOB_STAGED=5"},
      {"VarnJobStepState",
       "VARN_JOB_STEP_UNKNOWN=0 VARN_JOB_STEP_PENDING=1 VARN_JOB_STEP_RUNNING=2 "
       "VARN_JOB_STEP_COMPLETED=3"},
      {"Result",
       "RESULT_UNKNOWN=0 RESULT_SUCCESS=1 RESULT_FAILURE=2 RESULT_ABORTED=3 RESULT_SKIPPED=4 "
       "RESULT_TIMED_OUT=5 RESULT_ERRORED=6"},
      {"VarnJobOrigin",
       "VARN_JOB_ORIGIN_OTHER=0:Other VARN_JOB_ORIGIN_WORKFLOW_JOB=1:Workflow Job "
       "VARN_JOB_ORIGIN_SCM_OPERATION=2:SCM Operation VARN_JOB_ORIGIN_WORKFLOW_FETCH=3:Workflow "
       "Fetch VARN_JOB_ORIGIN_JIRA_OPERATION=4:Jira Operation"},
      {"VarnJobExecutionMode", "MODE_UNKNOWN=0 NATIVE=1 CONTAINER=2"},
      {"VarnRunnerState",
       "VARN_RUNNER_STATE_UNDEFINED=0 VARN_RUNNER_STATE_IDLE=1 VARN_RUNNER_STATE_BUSY=2 "
       "VARN_RUNNER_STATE_OFFLINE=3 VARN_RUNNER_STATE_STALLED=4"},
  };
  const FileDescriptor* f = ServiceFile();
  ASSERT_NE(f, nullptr);
  // The loop indexes want by enum position. With more enums in the schema than rows here, want[i]
  // would read past the end, so unequal sizes must end the test first.
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < f->enum_type_count(); ++i) {
    const EnumDescriptor* e = f->enum_type(i);
    // Adds the enum's name to every failure in this pass of the loop, since the messages of the
    // checks themselves may not show which enum was being read.
    SCOPED_TRACE(e->name());
    EXPECT_EQ(e->name(), want[i].first);
    // This reads the option of the enum as a whole, not the options of its single values.
    EXPECT_FALSE(e->options().deprecated());
    EXPECT_EQ(testsupport::EnumValues(e), want[i].second);
  }
}

// Every message in declaration order with its fields, as the protocol lists them.
TEST(VarnServiceFile, MessagesInOrderWithTheirFields) {
  // Beyond number, name and type, a row shows how a field is held: "1 command oneof step
  // VarnJobStepCommand" is field 1 in the oneof called step, and "3 step_idx optional int32" has
  // explicit presence. Numbers come from the schema and not from the position, so gaps stay
  // visible: VarnJob goes from 17 to 19, and VarnRunner from 2 to 4. When a field is added, its
  // row needs the number declared in the schema, placed where the field is declared.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"VarnJobStepCommand", "1 command list string"},
      {"VarnJobStepContainer",
       "1 image string; 2 command string; 3 args list string; 4 volume_mounts list VolumeMount; "
       "5 uid int32; 6 gid int32; 7 working_directory string"},
      {"VarnJobStep",
       "1 command oneof step VarnJobStepCommand; 2 container oneof step VarnJobStepContainer; "
       "3 env VarnJobStepEnv; 4 timeout Duration"},
      {"VarnJobStepEnv", "1 env map<string,string>"},
      {"Volume", "1 name string"},
      {"VolumeMount",
       "1 volume_name string; 2 mount_path string; 3 read_only bool; 4 sub_path string"},
      {"SecurityContext", "1 fs_group int32; 2 supplemental_groups list int32"},
      {"VarnJobDefinition",
       "1 steps list VarnJobStep; 2 timeout Duration; 3 volumes list Volume; "
       "4 security_context SecurityContext"},
      {"VarnJobEnv", "1 step_envs list VarnJobStepEnv"},
      {"VarnJob",
       "1 id string; 2 organization_id string; 3 service_id string; 4 labels list string; "
       "5 definition VarnJobDefinition; 6 state VarnJobState; 7 runner_id string; 8 result Result; "
       "9 steps_info list VarnJobStepInfo; 10 created_at Timestamp; 11 assigned_at Timestamp; "
       "12 dispatched_at Timestamp; 13 completed_at Timestamp; "
       "14 required_execution_mode VarnJobExecutionMode; "
       "15 execution_mode_flags map<string,string>; 16 staged_at Timestamp; "
       "17 runner_org_id string; 19 origin VarnJobOrigin; 20 completion_message string; "
       "21 name string; 22 url string"},
      {"VarnJobCreatedEvent",
       "1 job_id string; 2 tenant_id string; 3 tenant_name string; 4 organization_id string; "
       "5 service_id string; 6 metadata map<string,string>; 7 labels list string; "
       "8 required_execution_mode VarnJobExecutionMode; 9 origin VarnJobOrigin; "
       "10 created_at Timestamp; 11 staged_at Timestamp; 12 name string"},
      {"VarnJobUpdatedEvent",
       "1 job_id string; 2 state VarnJobState; 3 step_idx optional int32; 4 runner_id string; "
       "5 result optional Result; 6 step_info optional VarnJobStepInfo; 7 created_at Timestamp; "
       "8 assigned_at Timestamp; 9 dispatched_at Timestamp; 10 completed_at Timestamp; "
       "11 message string; 12 steps_info list VarnJobStepInfo; 13 organization_id string; "
       "14 runner_org_id string; 15 staged_at Timestamp; 16 origin VarnJobOrigin; 17 name string"},
      {"VarnJobMappingCreatedEvent",
       "1 varn_job_id string; 2 varn_job_org_id string; 3 component_id string; "
       "4 workflow_id string; 5 run_id string; 6 run_attempt int64; 7 workflow_job_id string; "
       "8 automation_id string; 9 run_number int64"},
      {"VarnJobStepInfo",
       "1 state VarnJobStepState; 2 result Result; 3 started_at Timestamp; "
       "4 completed_at Timestamp; 5 timeout Duration"},
      {"VarnJobCreateRequest",
       "1 organization_id string; 2 service_id string; 3 labels list string; "
       "4 definition VarnJobDefinition; 5 required_execution_mode VarnJobExecutionMode; "
       "6 execution_mode_flags map<string,string>; 7 skip_auto_staging bool; "
       "8 origin VarnJobOrigin; 9 idempotency_key string; 10 name string"},
      {"VarnJobCreateResponse", "1 job_id string; 2 job VarnJob"},
      {"VarnJobListRequest",
       "1 organization_id string; 2 filter_states list VarnJobState; "
       "3 pagination api.Pagination; 4 runner_id string"},
      {"VarnJobListResponse", "1 jobs list VarnJob; 2 pagination api.Pagination"},
      {"VarnJobGetRequest", "1 organization_id string; 2 job_id string"},
      {"VarnJobGetResponse", "1 job VarnJob"},
      {"VarnRunnerServiceRestriction", "1 organization_id string; 2 service_id string"},
      {"VarnRunner",
       "1 id string; 2 organization_id string; 4 name string; 5 public_key string; "
       "6 labels list string; 7 created_at Timestamp; 8 last_connected_at Timestamp; "
       "9 last_job_dispatched_at Timestamp; 10 current_job_id string; "
       "11 execution_modes list string; 12 state VarnRunnerState"},
      {"VarnRunnerCreateRequest",
       "1 name string; 2 organization_id string; 3 public_key string; 4 labels list string; "
       "5 execution_modes list string"},
      {"VarnRunnerCreateResponse", "1 runner_id string"},
      {"VarnRunnerTelemetry",
       "1 tenant_id string; 2 tenant_name string; 3 organization_id string; 4 runner_id string; "
       "5 metadata map<string,string>"},
      {"VarnRunnerGetRequest", "1 organization_id string; 2 runner_id string"},
      {"VarnRunnerGetResponse", "1 runner VarnRunner"},
      {"VarnRunnerDeleteRequest", "1 organization_id string; 2 runner_id string"},
      {"VarnRunnerListRequest",
       "1 organization_id string; 2 parents bool; 3 children bool; 4 pagination api.Pagination"},
      {"VarnRunnerListResponse", "1 runners list VarnRunner; 2 pagination api.Pagination"},
      {"VarnRunnerListLabelsRequest", "1 organization_id string; 2 service_id string"},
      {"VarnRunnerListLabelsResponse", "1 label_sets list api.LabelSet"},
      {"VarnRunnerSelfDeleteRequest", "1 runner_id string"},
      {"VarnRunnerPollRequest",
       "1 runner_id string; 2 current_job_id string; 3 current_job_token string"},
      {"VarnRunnerPollResponse",
       "1 job oneof message VarnRunnerAssignedJob; 2 cancel oneof message string"},
      {"VarnRunnerAssignedJob",
       "1 organization_id string; 2 job_id string; 3 job_token string; "
       "4 definition VarnJobDefinition; 5 required_execution_mode VarnJobExecutionMode; "
       "6 execution_mode_flags map<string,string>; 7 job VarnJob"},
      {"VarnRunnerStartStepRequest", "1 organization_id string; 2 job_id string; 3 step_idx int32"},
      {"VarnRunnerCompleteStepRequest",
       "1 organization_id string; 2 job_id string; 3 step_idx int32; 4 result Result"},
      {"VarnRunnerCompleteJobRequest",
       "1 organization_id string; 2 job_id string; 3 result Result; 4 output bytes; "
       "5 message string"},
      {"VarnJobOutputMessage",
       "1 job_result Result; 2 output bytes; 3 origin VarnJobOrigin; 4 message string"},
      {"VarnJobCancelRequest", "1 organization_id string; 2 job_id string"},
      {"VarnJobStageRequest", "1 organization_id string; 2 job_id string"},
      {"StartVarnJobStepLogsRequest",
       "1 organization_id string; 2 job_id string; 3 step_idx int32; 4 sequence int64; "
       "5 count int32"},
      {"VarnJobStepLogUrl", "1 sequence int64; 2 url string"},
      {"StartVarnJobStepLogsResponse", "1 urls list VarnJobStepLogUrl"},
      {"CompleteVarnJobStepLogsRequest",
       "1 organization_id string; 2 job_id string; 3 step_idx int32; 4 sequence int64; "
       "5 final bool"},
  };
  const FileDescriptor* f = ServiceFile();
  ASSERT_NE(f, nullptr);
  // Guards want[i] below in the same way as for the enums: without equal sizes the loop could run
  // off the table.
  ASSERT_EQ(f->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    SCOPED_TRACE(d->name());
    // After an insertion in the middle, every later message is off by one row. The index in the
    // output helps find the first mismatch, which is the real change.
    EXPECT_EQ(d->name(), want[i].first) << "at index " << i;
    EXPECT_EQ(testsupport::Signature(d), want[i].second);
    EXPECT_FALSE(d->options().deprecated());
    // An enum or extension declared inside a message would not appear in the file-level counts, so
    // each message has to have none. Nested messages are handled by the map entry test.
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
  }
}

// The only nested types are the six map entries, and the only real oneofs
// are the step of a step and the message of a poll reply.
TEST(VarnServiceFile, MapEntriesAndOneofs) {
  const FileDescriptor* f = ServiceFile();
  ASSERT_NE(f, nullptr);
  // Messages() leaves the map entries out: every other type is top-level.
  EXPECT_EQ(testsupport::Messages(f).size(), static_cast<size_t>(f->message_type_count()));
  // The entry type is named after its field, execution_mode_flags giving ExecutionModeFlagsEntry.
  // A new map field therefore needs a line here as well as in its message's row, at the place
  // where its message is declared.
  EXPECT_EQ(testsupport::MapEntries(f),
            (std::vector<std::string>{
                "api.varn.VarnJobStepEnv.EnvEntry",
                "api.varn.VarnJob.ExecutionModeFlagsEntry",
                "api.varn.VarnJobCreatedEvent.MetadataEntry",
                "api.varn.VarnJobCreateRequest.ExecutionModeFlagsEntry",
                "api.varn.VarnRunnerTelemetry.MetadataEntry",
                "api.varn.VarnRunnerAssignedJob.ExecutionModeFlagsEntry",
            }));
  // Each string is the message, the oneof and its members in braces. Oneofs that the compiler
  // makes for optional fields are not in this list, which is why VarnJobUpdatedEvent is examined
  // on its own below.
  EXPECT_EQ(testsupport::Oneofs(f),
            (std::vector<std::string>{"VarnJobStep.step{command,container}",
                                      "VarnRunnerPollResponse.message{job,cancel}"}));
  // The three optional fields of the update event each sit in a synthetic
  // oneof of their own, so an unset step index differs from step 0.
  const Descriptor* event = api::varn::VarnJobUpdatedEvent::descriptor();
  // oneof_decl_count() includes the synthetic oneofs, so 3 means one for each optional field and
  // no real oneof in this message.
  EXPECT_EQ(event->oneof_decl_count(), 3);
  // Presence depends on the optional keyword for step_idx and result, which are a scalar and an
  // enum. step_info is a message and would have presence even without it.
  for (const char* name : {"step_idx", "result", "step_info"}) {
    EXPECT_TRUE(event->FindFieldByName(name)->has_presence()) << name;
  }
}

// Every field declares its JSON name, and the name is the field name except
// for this list, which uses the lowerCamelCase form.
TEST(VarnServiceFile, JsonNamesFollowTheSnakeCaseRuleExceptTheListedFields) {
  // The form is chosen per field, so one message can mix both: in VarnJobCreatedEvent tenant_id is
  // written tenantId, but job_id stays job_id. The same name can also differ between messages, as
  // created_at is createdAt in the created event and created_at in the updated one. Names without
  // an underscore, such as labels, are the same in both forms and need no entry.
  const std::map<std::string, std::set<std::string>> camel = {
      {"VolumeMount", {"volume_name", "mount_path", "read_only", "sub_path"}},
      {"VarnJobCreatedEvent",
       {"tenant_id", "tenant_name", "organization_id", "service_id", "required_execution_mode",
        "created_at", "staged_at"}},
      {"VarnJobUpdatedEvent", {"organization_id", "runner_org_id", "staged_at"}},
      {"VarnJobMappingCreatedEvent",
       {"varn_job_id", "varn_job_org_id", "component_id", "workflow_id", "run_id", "run_attempt",
        "workflow_job_id", "automation_id", "run_number"}},
      {"VarnJobListRequest", {"filter_states", "runner_id"}},
      {"VarnRunnerTelemetry", {"tenant_id", "tenant_name", "organization_id", "runner_id"}},
      {"VarnRunnerListLabelsRequest", {"organization_id", "service_id"}},
      {"VarnRunnerListLabelsResponse", {"label_sets"}},
  };
  const FileDescriptor* f = ServiceFile();
  ASSERT_NE(f, nullptr);
  // Exactly the listed fields break the rule, each with the lowerCamelCase
  // name (a misspelt entry would show as missing).
  std::set<std::string> want;
  // Builds the text that the helper reports for a field off the rule. For volume_name in
  // VolumeMount this is "VolumeMount.volume_name: volumeName".
  for (const auto& [message, fields] : camel) {
    for (const std::string& field : fields) {
      want.insert(message + "." + field + ": " + testsupport::DefaultJsonName(field));
    }
  }
  // kFieldName asks for the fields whose JSON name is not the plain field name, the opposite
  // starting point from the kDefault rule, which expects lowerCamelCase.
  const auto unlike = testsupport::JsonNamesUnlike(f, testsupport::JsonRule::kFieldName);
  // Comparing as sets drops the order of the file, since want is sorted, but still catches both a
  // field missing from the table and one too many in it.
  EXPECT_EQ(std::set<std::string>(unlike.begin(), unlike.end()), want);
  int snake_with_underscore = 0;
  for (const auto* field : testsupport::Fields(f)) {
    // json_name() falls back to a derived name when none is declared, so its value alone would not
    // prove that the schema states one.
    EXPECT_TRUE(field->has_json_name()) << field->full_name();
    // The bool adds 1 for a field such as organization_id whose JSON name is kept as it is. A name
    // like labels adds 0, because without an underscore it says nothing about which form was
    // chosen.
    snake_with_underscore +=
        field->json_name() == field->name() && field->name().find('_') != std::string::npos;
  }
  // A lower bound and not an exact count, so adding fields does not break it. It also keeps the
  // loop from passing without having looked at anything, as it would on an empty field list.
  EXPECT_GT(snake_with_underscore, 50);
}

// Every marked field of the file; a field that is not listed has no mark.
TEST(VarnServiceFile, FieldMarks) {
  // In this file organization_id has both marks wherever it is required, so a single constant
  // serves those rows.
  const std::string org = "organization_id: REQUIRED AUTH_ID";
  // The map sorts by message name, so the rows are matched by key and not by position. Within a
  // message the fields stand in declaration order, as in VarnRunnerCreateRequest, where name comes
  // before the organization. "deprecated" is the standard field option and is written ahead of the
  // other marks. The token strings carry SANITIZE, while the message-typed fields definition and
  // job carry SANITIZE_FIELD. The deprecated fields of VarnRunnerAssignedJob all have a
  // counterpart inside its job field.
  const std::map<std::string, std::vector<std::string>> want = {
      {"VarnJob", {"definition: deprecated SANITIZE_FIELD"}},
      {"VarnJobCreateRequest", {org, "labels: REQUIRED", "definition: REQUIRED SANITIZE_FIELD"}},
      {"VarnJobListRequest", {org}},
      {"VarnJobGetRequest", {org, "job_id: REQUIRED"}},
      {"VarnRunnerCreateRequest", {"name: REQUIRED", org, "public_key: REQUIRED"}},
      {"VarnRunnerTelemetry", {"tenant_id: REQUIRED", "runner_id: REQUIRED"}},
      {"VarnRunnerGetRequest", {org, "runner_id: REQUIRED"}},
      {"VarnRunnerDeleteRequest", {org, "runner_id: REQUIRED"}},
      {"VarnRunnerListRequest", {org}},
      {"VarnRunnerListLabelsRequest", {org}},
      {"VarnRunnerSelfDeleteRequest", {"runner_id: REQUIRED"}},
      {"VarnRunnerPollRequest",
       {"runner_id: REQUIRED", "current_job_id: deprecated", "current_job_token: SANITIZE"}},
      {"VarnRunnerAssignedJob",
       {"organization_id: deprecated", "job_id: deprecated", "job_token: SANITIZE",
        "definition: SANITIZE_FIELD", "required_execution_mode: deprecated",
        "execution_mode_flags: deprecated", "job: SANITIZE_FIELD"}},
      {"VarnRunnerStartStepRequest", {org, "job_id: REQUIRED", "step_idx: REQUIRED"}},
      {"VarnRunnerCompleteStepRequest",
       {org, "job_id: REQUIRED", "step_idx: REQUIRED", "result: REQUIRED"}},
      {"VarnRunnerCompleteJobRequest", {org, "job_id: REQUIRED", "result: REQUIRED"}},
      {"VarnJobCancelRequest", {org, "job_id: REQUIRED"}},
      {"VarnJobStageRequest", {org, "job_id: REQUIRED"}},
      {"StartVarnJobStepLogsRequest",
       {org, "job_id: REQUIRED", "step_idx: REQUIRED", "sequence: REQUIRED", "count: REQUIRED"}},
      {"CompleteVarnJobStepLogsRequest",
       {org, "job_id: REQUIRED", "step_idx: REQUIRED", "sequence: REQUIRED", "final: REQUIRED"}},
  };
  const FileDescriptor* f = ServiceFile();
  ASSERT_NE(f, nullptr);
  testsupport::ExpectRowsByKey(testsupport::MarkedFields(f), want);
}

TEST(VarnServiceFile, ServicesMethodsBindingsAndAccess) {
  // The three prefixes build on each other: step expands to
  // /v1/organizations/{organization_id}/varn/jobs/{job_id}/steps/{step_idx}. Editing jobs
  // therefore changes every job and step route expected below.
  const std::string jobs = "/v1/organizations/{organization_id}/varn/jobs";
  const std::string step = jobs + "/{job_id}/steps/{step_idx}";
  const std::string runners = "/v1/organizations/{organization_id}/varn/runners";
  // Rows run service by service, with the methods of each in declaration order. A suffix such as
  // ":start" is a custom verb on the same resource, so step + ":start" and step + "/logs:start"
  // are different routes. Removing a runner and polling use /varn/runners without an organization,
  // as their requests have no organization_id to bind. ListVarnRunnerLabels has an empty binding
  // column because it declares no REST route, and its access is internal_only. The five rows with
  // an rbac permission are also the five that are classic_public.
  const std::vector<MethodRow> want = {
      {"VarnJobBroker", "RemoveThisVarnRunner", "VarnRunnerSelfDeleteRequest", "Empty",
       "DELETE /varn/runners/{runner_id}", "bypass_rbac"},
      {"VarnJobBroker", "Poll", "VarnRunnerPollRequest", "VarnRunnerPollResponse",
       "POST /varn/runners/{runner_id}:poll body *", "bypass_rbac"},
      {"VarnJobBroker", "CompleteVarnJob", "VarnRunnerCompleteJobRequest", "Empty",
       "POST " + jobs + "/{job_id}:complete body *", "bypass_rbac"},
      {"VarnJobBroker", "StartVarnJobStep", "VarnRunnerStartStepRequest", "Empty",
       "POST " + step + ":start body *", "bypass_rbac"},
      {"VarnJobBroker", "CompleteVarnJobStep", "VarnRunnerCompleteStepRequest", "Empty",
       "POST " + step + ":complete body *", "bypass_rbac"},
      {"VarnJobBroker", "StartVarnJobStepLogs", "StartVarnJobStepLogsRequest",
       "StartVarnJobStepLogsResponse", "POST " + step + "/logs:start body *", "bypass_rbac"},
      {"VarnJobBroker", "CompleteVarnJobStepLogs", "CompleteVarnJobStepLogsRequest", "Empty",
       "POST " + step + "/logs:complete body *", "bypass_rbac"},
      {"VarnJobSink", "CreateVarnJob", "VarnJobCreateRequest", "VarnJobCreateResponse",
       "POST " + jobs + " body *", "bypass_rbac workflow_allowed"},
      {"VarnJobSink", "CancelVarnJob", "VarnJobCancelRequest", "Empty",
       "POST " + jobs + "/{job_id}:cancel body *", "bypass_rbac"},
      {"VarnJobSink", "StageVarnJob", "VarnJobStageRequest", "Empty",
       "POST " + jobs + "/{job_id}:stage body *", "bypass_rbac"},
      {"VarnJobRegistry", "ListVarnJobs", "VarnJobListRequest", "VarnJobListResponse",
       "GET " + jobs, "rbac READ VARN_RUNNER classic_public"},
      {"VarnJobRegistry", "GetVarnJob", "VarnJobGetRequest", "VarnJobGetResponse",
       "GET " + jobs + "/{job_id}", "rbac READ VARN_RUNNER classic_public"},
      {"VarnRunnerRegistry", "CreateVarnRunner", "VarnRunnerCreateRequest",
       "VarnRunnerCreateResponse", "POST " + runners + " body *", "bypass_rbac"},
      {"VarnRunnerRegistry", "ListVarnRunners", "VarnRunnerListRequest", "VarnRunnerListResponse",
       "GET " + runners, "rbac READ VARN_RUNNER classic_public"},
      {"VarnRunnerRegistry", "GetVarnRunner", "VarnRunnerGetRequest", "VarnRunnerGetResponse",
       "GET " + runners + "/{runner_id}", "rbac READ VARN_RUNNER classic_public"},
      {"VarnRunnerRegistry", "DeleteVarnRunner", "VarnRunnerDeleteRequest", "Empty",
       "DELETE " + runners + "/{runner_id}", "rbac DELETE VARN_RUNNER classic_public"},
      {"VarnRunnerRegistry", "ListVarnRunnerLabels", "VarnRunnerListLabelsRequest",
       "VarnRunnerListLabelsResponse", "", "internal_only"},
  };
  const FileDescriptor* f = ServiceFile();
  ASSERT_NE(f, nullptr);
  testsupport::ExpectRows(testsupport::MethodRows(f), want);
  std::vector<std::string> services;
  // The method rows hold short service names only, so the full names are gathered here, in file
  // order.
  for (int s = 0; s < f->service_count(); ++s) {
    services.push_back(f->service(s)->full_name());
    // Nothing may be set at service level: with zero bytes of options, the access shown in the
    // rows cannot come from the service. The name is appended because the loop would otherwise not
    // say which service failed.
    EXPECT_EQ(f->service(s)->options().ByteSizeLong(), 0u) << f->service(s)->full_name();
  }
  EXPECT_EQ(services,
            (std::vector<std::string>{"api.varn.VarnJobBroker", "api.varn.VarnJobSink",
                                      "api.varn.VarnJobRegistry", "api.varn.VarnRunnerRegistry"}));
  // "Empty" above is the well-known type, not one of our own.
  EXPECT_EQ(f->service(0)->method(0)->output_type()->full_name(), "google.protobuf.Empty");
}

// The OpenAPI operation sits on the five methods that need a permission.
TEST(VarnServiceFile, OpenApiOperations) {
  // Keyed by the method name alone, which is enough because none of these names occurs in two
  // services.
  const std::map<std::string, std::string> summaries = {
      {"ListVarnJobs", "List varn jobs"},
      {"GetVarnJob", "Get an varn job"},
      {"ListVarnRunners", "List varn runners"},
      {"GetVarnRunner", "Get an varn runner"},
      {"DeleteVarnRunner", "Unregister an varn runner"},
  };
  // The reference gives a short name to the generated extension identifier, which is the key for
  // both HasExtension and GetExtension.
  const auto& ext = grpc::gateway::protoc_gen_openapiv2::options::openapiv2_operation;
  const FileDescriptor* f = ServiceFile();
  ASSERT_NE(f, nullptr);
  std::map<std::string, std::string> got;
  // The search runs over all four services, not just the two registries where operations are
  // expected, so one added to the broker or the sink is noticed.
  for (int s = 0; s < f->service_count(); ++s) {
    for (int m = 0; m < f->service(s)->method_count(); ++m) {
      const google::protobuf::MethodDescriptor* method = f->service(s)->method(m);
      // Methods without the option are passed over in silence; one that should have had it is then
      // missing from got and fails the final comparison.
      if (!method->options().HasExtension(ext)) continue;
      const auto& op = method->options().GetExtension(ext);
      SCOPED_TRACE(method->name());
      // This has to be an ASSERT, since tags(0) on the next line is out of range when the list is
      // empty. It ends the whole test, so later methods go unchecked in that run.
      ASSERT_EQ(op.tags_size(), 1);
      EXPECT_EQ(op.tags(0), "Varn runners");
      // The description may be reworded freely, but not dropped. The summary is held to its exact
      // text through got.
      EXPECT_FALSE(op.description().empty());
      EXPECT_TRUE(op.operation_id().empty());
      got[method->name()] = op.summary();
    }
  }
  // Equality of the maps covers both directions, a listed method without an operation and an
  // operation on a method that is not listed, as well as a changed summary.
  EXPECT_EQ(got, summaries);
}

}  // namespace
