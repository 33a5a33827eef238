// The registered descriptors of the job-service schema: what the runner and
// the service agree on (names, numbers, JSON keys, marks, REST bindings).
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "annotations/enumannos/enum_annos.pb.h"
#include "annotations/field_behavior.pb.h"
#include "google/api/annotations.pb.h"
#include "google/api/field_behavior.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "varn/varn_service.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;

const FileDescriptor* File() {
  const FileDescriptor* f =
      DescriptorPool::generated_pool()->FindFileByName("varn/varn_service.proto");
  EXPECT_NE(f, nullptr);
  return f;
}

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// A type as the tables below write it: own-package types without the
// package, well-known types without "google.protobuf.".
std::string ShortName(const std::string& full) {
  for (const std::string prefix : {"api.varn.", "google.protobuf."}) {
    if (full.starts_with(prefix)) return full.substr(prefix.size());
  }
  return full;
}

std::string TypeName(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return ShortName(f->message_type()->full_name());
  if (f->enum_type() != nullptr) return ShortName(f->enum_type()->full_name());
  return f->type_name();
}

// "<number> <name> <shape>" for each field in declaration order.
std::string Signature(const Descriptor* d) {
  std::vector<std::string> out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    std::string s = std::to_string(f->number()) + " " + f->name() + " ";
    if (f->is_map()) {
      s += "map<" + TypeName(f->message_type()->map_key()) + "," +
           TypeName(f->message_type()->map_value()) + ">";
    } else {
      if (f->is_repeated()) s += "list ";
      if (f->has_optional_keyword()) s += "optional ";
      if (f->real_containing_oneof() != nullptr) {
        s += "oneof " + f->real_containing_oneof()->name() + " ";
      }
      s += TypeName(f);
    }
    out.push_back(s);
  }
  return Join(out, "; ");
}

TEST(VarnServiceFile, PackageImportsAndCounts) {
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "api.varn");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  std::vector<std::string> deps;
  for (int i = 0; i < f->dependency_count(); ++i) deps.push_back(f->dependency(i)->name());
  EXPECT_EQ(deps, (std::vector<std::string>{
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
  EXPECT_EQ(f->enum_type_count(), 6);
  EXPECT_EQ(f->message_type_count(), 46);
  EXPECT_EQ(f->service_count(), 4);
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_EQ(f->FindMessageTypeByName("VarnJob")->full_name(), "api.varn.VarnJob");
}

TEST(VarnServiceFile, EnumsInOrderWithValuesAndLabels) {
  // Value rows "NAME=number" or "NAME=number:label".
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
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->enum_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < f->enum_type_count(); ++i) {
    const EnumDescriptor* e = f->enum_type(i);
    SCOPED_TRACE(e->name());
    EXPECT_EQ(e->name(), want[i].first);
    EXPECT_FALSE(e->options().deprecated());
    std::vector<std::string> rows;
    for (int v = 0; v < e->value_count(); ++v) {
      const auto* value = e->value(v);
      EXPECT_FALSE(value->options().deprecated()) << value->name();
      std::string row = value->name() + "=" + std::to_string(value->number());
      if (value->options().HasExtension(api::annotations::enumannos::value_label)) {
        row += ":" + value->options().GetExtension(api::annotations::enumannos::value_label);
      }
      rows.push_back(row);
    }
    EXPECT_EQ(Join(rows, " "), want[i].second);
  }
}

// Every message in declaration order with its fields, as the protocol lists them.
TEST(VarnServiceFile, MessagesInOrderWithTheirFields) {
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
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(f->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    SCOPED_TRACE(d->name());
    EXPECT_EQ(d->name(), want[i].first) << "at index " << i;
    EXPECT_EQ(Signature(d), want[i].second);
    EXPECT_FALSE(d->options().deprecated());
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->extension_count(), 0);
  }
}

// The only nested types are the six map entries, and the only real oneofs
// are the step of a step and the message of a poll reply.
TEST(VarnServiceFile, MapEntriesAndOneofs) {
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  std::vector<std::string> nested;
  std::vector<std::string> oneofs;
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    for (int n = 0; n < d->nested_type_count(); ++n) {
      const Descriptor* e = d->nested_type(n);
      EXPECT_TRUE(e->options().map_entry()) << e->full_name();
      nested.push_back(e->full_name());
    }
    for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
      std::vector<std::string> members;
      for (int m = 0; m < d->oneof_decl(o)->field_count(); ++m) {
        members.push_back(d->oneof_decl(o)->field(m)->name());
      }
      oneofs.push_back(d->name() + "." + d->oneof_decl(o)->name() + "{" + Join(members, ",") + "}");
    }
  }
  EXPECT_EQ(nested, (std::vector<std::string>{
                        "api.varn.VarnJobStepEnv.EnvEntry",
                        "api.varn.VarnJob.ExecutionModeFlagsEntry",
                        "api.varn.VarnJobCreatedEvent.MetadataEntry",
                        "api.varn.VarnJobCreateRequest.ExecutionModeFlagsEntry",
                        "api.varn.VarnRunnerTelemetry.MetadataEntry",
                        "api.varn.VarnRunnerAssignedJob.ExecutionModeFlagsEntry",
                    }));
  EXPECT_EQ(oneofs, (std::vector<std::string>{"VarnJobStep.step{command,container}",
                                              "VarnRunnerPollResponse.message{job,cancel}"}));
  // The three optional fields of the update event each sit in a synthetic
  // oneof of their own, so an unset step index differs from step 0.
  const Descriptor* event = api::varn::VarnJobUpdatedEvent::descriptor();
  EXPECT_EQ(event->oneof_decl_count(), 3);
  for (const char* name : {"step_idx", "result", "step_info"}) {
    EXPECT_TRUE(event->FindFieldByName(name)->has_presence()) << name;
  }
}

std::string LowerCamel(const std::string& snake) {
  std::string out;
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// Every field declares its JSON name, and the name is the field name except
// for this list, which uses the lowerCamelCase form.
TEST(VarnServiceFile, JsonNamesFollowTheSnakeCaseRuleExceptTheListedFields) {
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
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  int camel_seen = 0;
  int snake_with_underscore = 0;
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    auto it = camel.find(d->name());
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* field = d->field(j);
      SCOPED_TRACE(field->full_name());
      EXPECT_TRUE(field->has_json_name());
      const bool listed = it != camel.end() && it->second.contains(field->name());
      EXPECT_EQ(field->json_name(), listed ? LowerCamel(field->name()) : field->name());
      camel_seen += listed;
      snake_with_underscore += !listed && field->name().find('_') != std::string::npos;
    }
  }
  // Every listed field exists (a misspelt entry would otherwise pass).
  size_t listed_total = 0;
  for (const auto& [_, fields] : camel) listed_total += fields.size();
  EXPECT_EQ(camel_seen, static_cast<int>(listed_total));
  EXPECT_GT(snake_with_underscore, 50);
}

std::vector<std::string> Marks(const FieldDescriptor* f) {
  std::vector<std::string> out;
  const auto& opts = f->options();
  if (opts.deprecated()) out.push_back("deprecated");
  for (int i = 0; i < opts.ExtensionSize(google::api::field_behavior); ++i) {
    out.push_back(
        google::api::FieldBehavior_Name(opts.GetExtension(google::api::field_behavior, i)));
  }
  for (int i = 0; i < opts.ExtensionSize(api::annotations::field_behavior); ++i) {
    out.push_back(api::annotations::FieldBehavior_Name(
        opts.GetExtension(api::annotations::field_behavior, i)));
  }
  return out;
}

// Every marked field of the file; a field that is not listed has no mark.
TEST(VarnServiceFile, FieldMarks) {
  const std::string org = "organization_id: REQUIRED AUTH_ID";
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
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  std::map<std::string, std::vector<std::string>> got;
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    for (int j = 0; j < d->field_count(); ++j) {
      std::vector<std::string> marks = Marks(d->field(j));
      if (!marks.empty()) got[d->name()].push_back(d->field(j)->name() + ": " + Join(marks, " "));
    }
  }
  std::set<std::string> names;
  for (const auto& [name, _] : want) names.insert(name);
  for (const auto& [name, _] : got) names.insert(name);
  for (const std::string& name : names) {
    EXPECT_EQ(got[name], want.contains(name) ? want.at(name) : std::vector<std::string>{}) << name;
  }
}

struct MethodRow {
  std::string service;
  std::string method;
  std::string request;
  std::string reply;
  std::string binding;  // "VERB path [body]" or empty for none
  std::string access;   // "rbac ACTION TYPE" or the flags that are set
};

std::string Binding(const MethodDescriptor* m) {
  if (!m->options().HasExtension(google::api::http)) return "";
  const google::api::HttpRule& rule = m->options().GetExtension(google::api::http);
  EXPECT_EQ(rule.additional_bindings_size(), 0) << m->full_name();
  std::string out;
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet:
      out = "GET " + rule.get();
      break;
    case google::api::HttpRule::kPost:
      out = "POST " + rule.post();
      break;
    case google::api::HttpRule::kPut:
      out = "PUT " + rule.put();
      break;
    case google::api::HttpRule::kDelete:
      out = "DELETE " + rule.delete_();
      break;
    case google::api::HttpRule::kPatch:
      out = "PATCH " + rule.patch();
      break;
    default:
      out = "?";
  }
  if (!rule.body().empty()) out += " body " + rule.body();
  return out;
}

std::string Access(const MethodDescriptor* m) {
  const auto& o = m->options();
  std::vector<std::string> out;
  for (int i = 0; i < o.ExtensionSize(api::annotations::rbac); ++i) {
    const auto& p = o.GetExtension(api::annotations::rbac, i);
    out.push_back("rbac " + api::auth::permission::PermissionAction_Name(p.action()) + " " +
                  api::auth::permission::ApiType_Name(p.type()));
  }
  if (o.GetExtension(api::annotations::bypass_rbac)) out.push_back("bypass_rbac");
  if (o.GetExtension(api::annotations::internal_only)) out.push_back("internal_only");
  if (o.GetExtension(api::annotations::workflow_only)) out.push_back("workflow_only");
  if (o.GetExtension(api::annotations::workflow_allowed)) out.push_back("workflow_allowed");
  if (o.GetExtension(api::annotations::classic_public)) out.push_back("classic_public");
  return Join(out, " ");
}

TEST(VarnServiceFile, ServicesMethodsBindingsAndAccess) {
  const std::string jobs = "/v1/organizations/{organization_id}/varn/jobs";
  const std::string step = jobs + "/{job_id}/steps/{step_idx}";
  const std::string runners = "/v1/organizations/{organization_id}/varn/runners";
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
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  std::vector<std::string> services;
  size_t row = 0;
  for (int s = 0; s < f->service_count(); ++s) {
    const auto* service = f->service(s);
    services.push_back(service->full_name());
    EXPECT_EQ(service->options().ByteSizeLong(), 0u) << service->full_name();
    for (int m = 0; m < service->method_count(); ++m, ++row) {
      const MethodDescriptor* method = service->method(m);
      SCOPED_TRACE(method->full_name());
      ASSERT_LT(row, want.size());
      const MethodRow& w = want[row];
      EXPECT_EQ(service->name(), w.service);
      EXPECT_EQ(method->name(), w.method);
      EXPECT_EQ(ShortName(method->input_type()->full_name()), w.request);
      EXPECT_EQ(ShortName(method->output_type()->full_name()), w.reply);
      EXPECT_FALSE(method->client_streaming());
      EXPECT_FALSE(method->server_streaming());
      EXPECT_EQ(Binding(method), w.binding);
      EXPECT_EQ(Access(method), w.access);
    }
  }
  EXPECT_EQ(row, want.size());
  EXPECT_EQ(services,
            (std::vector<std::string>{"api.varn.VarnJobBroker", "api.varn.VarnJobSink",
                                      "api.varn.VarnJobRegistry", "api.varn.VarnRunnerRegistry"}));
  // "Empty" above is the well-known type, not one of our own.
  EXPECT_EQ(f->service(0)->method(0)->output_type()->full_name(), "google.protobuf.Empty");
}

// The OpenAPI operation sits on the five methods that need a permission.
TEST(VarnServiceFile, OpenApiOperations) {
  const std::map<std::string, std::string> summaries = {
      {"ListVarnJobs", "List varn jobs"},
      {"GetVarnJob", "Get an varn job"},
      {"ListVarnRunners", "List varn runners"},
      {"GetVarnRunner", "Get an varn runner"},
      {"DeleteVarnRunner", "Unregister an varn runner"},
  };
  const auto& ext = grpc::gateway::protoc_gen_openapiv2::options::openapiv2_operation;
  const FileDescriptor* f = File();
  ASSERT_NE(f, nullptr);
  std::map<std::string, std::string> got;
  for (int s = 0; s < f->service_count(); ++s) {
    for (int m = 0; m < f->service(s)->method_count(); ++m) {
      const MethodDescriptor* method = f->service(s)->method(m);
      if (!method->options().HasExtension(ext)) continue;
      const auto& op = method->options().GetExtension(ext);
      SCOPED_TRACE(method->name());
      ASSERT_EQ(op.tags_size(), 1);
      EXPECT_EQ(op.tags(0), "Varn runners");
      EXPECT_FALSE(op.description().empty());
      EXPECT_TRUE(op.operation_id().empty());
      got[method->name()] = op.summary();
    }
  }
  EXPECT_EQ(got, summaries);
}

}  // namespace
