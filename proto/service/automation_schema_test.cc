// The registered descriptors of the automation, automation-run, branch and
// pull-request schemas where they are easy to get wrong: the messages' fixed
// order, fields declared out of number order, reserved and unused numbers,
// camel-case field names, presence and the one real oneof, the two Status
// enums of a pull request, the marks, and the services' methods with their
// bindings and options.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "testsupport/schema_rows.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using testsupport::MethodRow;

// The order matters: several tests collect rows file by file in this order and compare them with
// one flat list. A path added here also needs an entry in the table of MessagesInDeclarationOrder,
// and its enums, methods and deprecated items in the other lists. FieldMarks has its own table of
// paths.
const char* const kFiles[] = {
    "service/automation.proto",
    "service/automation_rpc.proto",
    "service/automation_run_service.proto",
    "service/branch.proto",
    "service/pullrequest.proto",
};

// Takes a name without its package, so "Branch" is looked up as api.service.Branch. An unknown
// name is recorded as a failure and null is returned, because gtest's ASSERT macros work only in
// functions that return void. A caller that goes on to use the result in a loop asserts on it
// again.
const Descriptor* Message(const std::string& name) {
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
      "api.service." + name);
  EXPECT_NE(d, nullptr) << name;
  return d;
}

// Splits at runs of whitespace, with no empty words in the result. An empty text gives an empty
// vector, which is how a file without messages is written in the table below.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The declaration order fixes each message's index in its file (the legacy
// index paths and the message-info tables follow it).
TEST(AutomationSchema, MessagesInDeclarationOrder) {
  // Each name list is built from adjacent string literals, which the compiler joins with nothing
  // in between. The space at the end of each piece is therefore needed: without it the last name
  // of one line and the first of the next would fuse into one word. The empty list for
  // automation_rpc.proto says that it declares no messages.
  const std::map<std::string, std::string> want = {
      {"service/automation.proto",
       "Automation ServiceAutomation AutomationTarget AutomationRunState WorkflowInput "
       "ServiceCommit AutomationTrigger WorkflowTrigger ManualGateInfo PolicyCheckpoint "
       "PolicyGateInfo WorkflowJobOutput WorkflowJob VarnRunnerInfo StageDefinition "
       "WorkflowService WorkflowStep WorkflowAction WorkflowRunStep "
       "ListOrganizationAutomationsRequest AutomationDefinition AutomationRun "
       "ApplicationReleaseRef ListOrganizationAutomationsResponse ListServiceAutomationsRequest "
       "ListServiceAutomationsResponse AnalyticsRequest AnalyticsResponse Analytics "
       "ListBranchAutomationsRequest ListBranchAutomationsResponse "
       "ListPullRequestAutomationsRequest ListPullRequestAutomationsResponse "
       "GetServiceAutomationRequest GetServiceAutomationResponse CreateAutomationRequest "
       "CreateAutomationResponse GenerateApplicationDeployerYAMLRequest "
       "GenerateApplicationDeployerYAMLResponse GetApplicationDeployerWorkflowRequest "
       "GetApplicationDeployerWorkflowResponse UpdateAutomationRequest UpdateAutomationResponse "
       "DeleteAutomationRequest GetAutomationYamlRequest GetAutomationYamlResponse "
       "GetAutomationRunRequest WorkflowRun GetAutomationRunResponse WorkflowFilter "
       "ListServiceRunsRequest ListServiceRunsResponse StreamAutomationEventsRequest "
       "WorkflowJobEvent"},
      {"service/automation_rpc.proto", ""},
      // No order is given for this file; the messages follow its tables.
      {"service/automation_run_service.proto",
       "ManualGateRequest ManualGateResponse PolicyGateCheckpoint PolicyGateRequestBody "
       "PolicyGateRequest PolicyGateResponse CheckPolicyGatePermissionBody "
       "CheckPolicyGatePermissionRequest CheckPolicyGatePermissionResponse StopAutomationRequest "
       "StopAutomationResponse RerunAutomationRequest RerunAutomationResponse "
       "TriggerAutomationResponse TriggerFlagCleanupResponse StreamEventsRequest "
       "WorkflowStatusEvent TriggerAutomationRequest WorkflowRef ScmProvider "
       "TriggerTechScanRequest TriggerAutomationByIdRequest "
       "TriggerAutomationByBranchAndWFNameRequest TriggerApplicationReleaseWorkflowRequest "
       "TriggerApplicationReleaseWorkflowResponse TriggerFlagCleanupRequest"},
      {"service/branch.proto", "Branch BranchesResponse ListBranchesRequest ListBranchesResponse"},
      {"service/pullrequest.proto", "PullRequestInfo GetPullRequestsReq GetPullRequestsResp"},
  };
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    // The index is the declaration index, and it covers top-level messages only. The entry types
    // that protobuf makes for map fields, such as inputs, are nested in their message and do not
    // appear.
    for (int i = 0; i < f->message_type_count(); ++i) got.push_back(f->message_type(i)->name());
    // at() throws when a path in kFiles has no entry in the table, so a new file cannot slip
    // through with its messages unchecked.
    testsupport::ExpectRows(got, Split(want.at(path)));
  }
  // The two large files are also counted by number, apart from the lists. Adding a message means
  // changing the list and the number together.
  EXPECT_EQ(testsupport::SchemaFile("service/automation.proto")->message_type_count(), 54);
  EXPECT_EQ(testsupport::SchemaFile("service/automation_run_service.proto")->message_type_count(),
            26);
}

// Where the fields are not simply 1, 2, 3, ... in order, or where a type is
// easy to take for another.
TEST(AutomationSchema, FieldsWhereTheyAreEasyToSlip) {
  // A signature lists fields in declaration order, each with its own number, so it catches a moved
  // field as well as a renumbered one. In WorkflowJob the numbers run 4, 12, 5. AutomationRunState
  // and AutomationRun agree in fields 1 to 8 and then part: number 9 is the version in one and the
  // automation in the other, and ended_at is 20 in one and 18 in the other. Bytes of one must not
  // be parsed as the other.
  const std::vector<std::pair<std::string, std::string>> want = {
      // services (12) between status and steps.
      {"WorkflowJob",
       "1 id string; 2 uuid string; 3 name string; 4 status string; "
       "12 services list WorkflowService; 5 steps list WorkflowStep; 6 started_at Timestamp; "
       "7 updated_at Timestamp; 8 manual_gate ManualGateInfo; 9 dependencies list string; "
       "10 status_message string; 11 outputs list WorkflowJobOutput; "
       "13 child_jobs list WorkflowJob; 14 custom_job bool; 15 icon string; "
       "16 external_workflow_job_log_url string; 17 stage StageDefinition; "
       "18 varn_runner VarnRunnerInfo; 19 policy_gate PolicyGateInfo"},
      {"WorkflowStep",
       "1 step oneof step_info WorkflowRunStep; 2 action oneof step_info WorkflowAction; "
       "10 action_uri string"},
      {"WorkflowAction", "1 id string; 2 name string; 3 steps list WorkflowStep; 4 status string"},
      {"VarnRunnerInfo",
       "1 id string; 2 name string; 3 organization_id string; 4 labels list string; "
       "5 organization_name string"},
      {"WorkflowRunStep",
       "1 id string; 2 name string; 3 status string; 4 started_at Timestamp; "
       "5 updated_at Timestamp; 6 log_path string"},
      // No field 5.
      {"ManualGateInfo",
       "1 approved bool; 2 comment string; 3 user_id string; 4 user_name string; "
       "6 received_at Timestamp"},
      {"PolicyGateInfo",
       "1 policy_decision string; 2 checkpoint PolicyCheckpoint; 3 reviewer_user_id string; "
       "4 review_comments string; 5 recipients list string; 6 expires_at optional Timestamp"},
      // Version 9 in a run state, 10 in a listed run.
      {"AutomationRunState",
       "1 id string; 2 run_number uint64; 3 status string; 4 trigger AutomationTrigger; "
       "5 commit ServiceCommit; 6 started_at Timestamp; 7 updated_at Timestamp; "
       "8 run_attempt uint64; 9 version api.version.Version; 10 workflow_trigger WorkflowTrigger; "
       "11 inputs list WorkflowInput; 12 source string; 13 external_run_id string; "
       "14 external_run_url string; 15 application_release ApplicationReleaseRef; "
       "16 external_workflow_run_log_url string; "
       "17 external_run_status api.pipeline.ExternalRunStatus; 18 status_message string; "
       "19 status_reason RunStatusReason; 20 ended_at Timestamp"},
      {"AutomationRun",
       "1 id string; 2 run_number uint64; 3 status string; 4 trigger AutomationTrigger; "
       "5 commit ServiceCommit; 6 started_at Timestamp; 7 updated_at Timestamp; "
       "8 run_attempt uint64; 9 automation AutomationDefinition; 10 version api.version.Version; "
       "11 workflow_trigger WorkflowTrigger; 12 source string; "
       "13 application_release ApplicationReleaseRef; 14 target_branch_deleted bool; "
       "15 is_disabled bool; 16 internal_tool_type string; 17 status_reason RunStatusReason; "
       "18 ended_at Timestamp"},
      {"Automation",
       "1 id string; 2 name string; 3 file_name string; 4 target AutomationTarget; "
       "5 repository_url string; 6 status string; 7 runs list AutomationRunState; "
       "8 analytics Analytics; 9 source string; 10 externalWorkflowRefUrl string; "
       "11 is_staged_workflow bool; 12 externalWorkflowConfigUrl string; "
       "13 externalControllerUrl string; 14 target_branch_deleted bool"},
      {"AutomationDefinition",
       "1 id string; 2 name string; 3 file_name string; 4 target AutomationTarget; "
       "5 source string; 6 external_workflow_ref_url string"},
      {"AutomationTrigger",
       "1 type AutomationTriggerType; 2 triggered_by api.auth.User; 3 cron string"},
      {"ServiceCommit",
       "1 id string; 2 message string; 3 time Timestamp; 4 authors list api.auth.User; "
       "5 url string"},
      {"AutomationTarget",
       "1 id string; 2 name string; 3 type api.ResourceType; 4 default_branch bool; "
       "5 repository_ref_url string; 6 provider string"},
      {"GetAutomationRunResponse",
       "1 run AutomationRunState; 2 jobs list WorkflowJob; 3 run_attempts list WorkflowRun; "
       "4 automation AutomationDefinition; 5 application_release ApplicationReleaseRef; "
       "6 target_branch_deleted bool"},
      {"ListOrganizationAutomationsRequest",
       "1 org_id string; 2 runs int32; 3 pagination api.Pagination; 4 query_mode QueryMode; "
       "5 disabled bool; 6 type_filter ListServiceTypeFilter"},
      {"ListServiceRunsRequest",
       "1 org_id string; 2 component_id string; 3 last int32; 4 filter WorkflowFilter"},
      // Run service: two numbers only; a signed attempt; a message named
      // like the enum it holds.
      {"StreamEventsRequest", "1 resource_id string; 4 run_id string"},
      {"WorkflowStatusEvent",
       "1 component_id string; 2 run_id string; 3 run_attempt int64; 4 automation_id string; "
       "5 status string; 6 trigger_id string; 7 workflow_name string; 8 target_name string; "
       "9 target_type api.ResourceType"},
      {"ManualGateRequest",
       "1 org_id string; 2 component_id string; 3 automation_id string; 4 run_id string; "
       "5 run_attempt uint64; 6 job_id string; 7 reason string"},
      {"WorkflowRef",
       "1 workflow_name string; 2 repository_url string; 3 ref string; 4 provider ScmProvider"},
      {"ScmProvider", "1 url string; 2 type api.scm.event.ScmProvider"},
      {"TriggerApplicationReleaseWorkflowRequest",
       "1 org_id string; 2 component_id string; 3 automation_id string; 4 application_id string; "
       "5 release_id string; 6 release_name string; 7 manifest string; "
       "8 commit api.scm.commit.ScmCommit; 9 inputs map<string,string>"},
      {"TriggerAutomationByBranchAndWFNameRequest",
       "1 component_id string; 2 branch_name string; 3 workflow_file_name string; "
       "4 inputs map<string,string>"},
      // Branches and pull requests: camel-case names, and the pipeline's run
      // state beside this package's pull-request state.
      {"Branch",
       "1 id string; 2 name string; 3 isDefault bool; 4 latest_commit api.scm.commit.ScmCommit; "
       "5 isDisabled bool"},
      {"ListBranchesRequest", "1 org_id string; 2 service_id string; 3 pagination api.Pagination"},
      {"PullRequestInfo",
       "1 id string; 2 name string; 3 run_number int32; 4 status api.pipeline.Status; "
       "5 commit list ServiceCommit; 6 service_id string; 7 service_name string; "
       "8 clone_url string; 9 started_at Timestamp; 10 updated_at Timestamp; 11 title string; "
       "12 pr_status Status; 13 created Timestamp; 14 url string; 15 run_id string"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  // The names come from the table itself, so the rows are in its order by construction and a
  // message that is not listed is not looked at. Unlike in the test above, the order of the table
  // carries no meaning here.
  for (const auto& [name, _] : want) {
    const Descriptor* d = Message(name);
    // Message has already recorded the failure; this stops the test before Signature is handed a
    // null descriptor.
    ASSERT_NE(d, nullptr);
    got.emplace_back(name, testsupport::Signature(d));
  }
  testsupport::ExpectRows(got, want);
  // The signature shows this field's type as plain "Status", next to a status field of type
  // api.pipeline.Status. The full name settles which enum the short form means.
  EXPECT_EQ(Message("PullRequestInfo")->FindFieldByName("pr_status")->enum_type()->full_name(),
            "api.service.Status");
}

TEST(AutomationSchema, ReservedDeprecatedAndOptional) {
  // Three flat lists, filled as the descriptors are walked and compared as whole vectors at the
  // end. The order of the walk is therefore part of what is expected.
  std::vector<std::string> reserved, deprecated, optional;
  for (const Descriptor* d : testsupport::Messages(kFiles)) {
    // A range is written with both ends included, so the single reserved number 6 reads "6-6". A
    // reserved name follows as an entry of its own, as with log_suppressed.
    for (const std::string& r : testsupport::Reserved(d)) reserved.push_back(d->name() + " " + r);
    // A message comes ahead of its own fields in the list. Deprecating a message does not mark its
    // fields: AnalyticsRequest is listed, while its automation_id is not.
    if (d->options().deprecated()) deprecated.push_back(d->name());
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (f->options().deprecated()) deprecated.push_back(d->name() + "." + f->name());
      // Every field of the deprecated enum is deprecated too.
      if (f->enum_type() != nullptr && f->enum_type()->name() == "QueryMode") {
        // The enum is matched by its short name, after a null test because enum_type() is null for
        // a field of another type. This catches a new QueryMode field that was added without its
        // own deprecated option, which the enum's option does not supply.
        EXPECT_TRUE(f->options().deprecated()) << f->full_name();
      }
      // protobuf implements proto3 optional by wrapping the field in a synthetic oneof of its own,
      // named after the field with an underscore in front. For expires_at that is _expires_at. A
      // plain field has no such oneof, so the checks apply only under the keyword.
      if (f->has_optional_keyword()) {
        optional.push_back(d->name() + "." + f->name());
        ASSERT_NE(f->containing_oneof(), nullptr);
        EXPECT_EQ(f->containing_oneof()->name(), "_" + f->name());
      }
    }
  }
  // Enums and methods need a second walk because the loop above sees only messages and their
  // fields. Within a file the enums come before the methods. That is why QueryMode and the
  // analytics method stand at the end of the deprecated list, after the messages and fields of all
  // five files.
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    for (const auto* e : testsupport::Enums(f)) {
      if (e->options().deprecated()) deprecated.push_back(e->name());
    }
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        // Methods go in under their full name, unlike messages, fields and enums, so the entry
        // also shows the package and the service.
        if (method->options().deprecated()) deprecated.push_back(method->full_name());
      }
    }
  }
  // ManualGateInfo lacks number 5 and does not reserve it.
  EXPECT_EQ(reserved, (std::vector<std::string>{
                          "VarnRunnerInfo 6-6", "VarnRunnerInfo log_suppressed",
                          "WorkflowRunStep 7-7", "WorkflowRunStep varn_log_suppressed"}));
  // Entries must stand in the order of the two walks, not by kind or by name. A newly deprecated
  // field belongs among the fields, at the place where its message is declared; a newly deprecated
  // enum or method belongs in the tail.
  EXPECT_EQ(
      deprecated,
      (std::vector<std::string>{
          "Automation.analytics", "ListOrganizationAutomationsRequest.query_mode",
          "ListServiceAutomationsRequest.analytics_period",
          "ListServiceAutomationsRequest.query_mode", "AnalyticsRequest", "AnalyticsResponse",
          "Analytics", "ListBranchAutomationsRequest.query_mode",
          "ListPullRequestAutomationsRequest.query_mode", "GetServiceAutomationRequest.query_mode",
          "GetAutomationRunResponse.run", "GetAutomationRunResponse.jobs", "QueryMode",
          "api.service.AutomationService.GetServiceAutomationAnalytics"}));
  // A message field such as expires_at has presence even without the keyword, so has_expires_at()
  // would exist either way. What the keyword changes is the descriptor, through the synthetic
  // oneof checked above.
  EXPECT_EQ(optional, std::vector<std::string>{"PolicyGateInfo.expires_at"});
  std::vector<std::string> oneofs;
  for (const char* path : kFiles) {
    for (const std::string& o : testsupport::Oneofs(testsupport::SchemaFile(path))) {
      oneofs.push_back(o);
    }
  }
  // The synthetic oneof of expires_at does not appear here; the list holds just oneofs that are
  // written as such in the schema. A step is either a run step or an action, and since an action
  // holds a list of steps in turn, steps can nest to any depth.
  EXPECT_EQ(oneofs, std::vector<std::string>{"WorkflowStep.step_info{step,action}"});
}

// Every JSON name is protobuf's default, which for the camel-case fields is
// the field name itself.
TEST(AutomationSchema, JsonNames) {
  for (const char* path : kFiles) {
    // The result is compared with an empty vector instead of being tested with empty(), so that a
    // failure prints the offending names along with the path.
    EXPECT_EQ(testsupport::JsonNamesUnlike(testsupport::SchemaFile(path),
                                           testsupport::JsonRule::kDefault),
              std::vector<std::string>{})
        << path;
  }
  // The default rule drops underscores and capitalises the letter after each. A name without
  // underscores passes unchanged, so externalWorkflowRefUrl in Automation and
  // external_workflow_ref_url in AutomationDefinition end up with the same JSON name. They belong
  // to different messages, so they do not clash.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Automation.externalWorkflowRefUrl", "externalWorkflowRefUrl"},
      {"Automation.externalWorkflowConfigUrl", "externalWorkflowConfigUrl"},
      {"Automation.externalControllerUrl", "externalControllerUrl"},
      {"AutomationDefinition.external_workflow_ref_url", "externalWorkflowRefUrl"},
      {"Branch.isDefault", "isDefault"},
      {"Branch.isDisabled", "isDisabled"},
      {"Branch.latest_commit", "latestCommit"},
      {"PullRequestInfo.pr_status", "prStatus"},
  };
  for (const auto& [field, json] : want) {
    // The pool wants the full name, so "Branch.isDefault" is looked up as
    // api.service.Branch.isDefault. A field that was renamed is not found and stops the test with
    // the name in the message.
    const auto* f =
        google::protobuf::DescriptorPool::generated_pool()->FindFieldByName("api.service." + field);
    ASSERT_NE(f, nullptr) << field;
    EXPECT_EQ(f->json_name(), json) << field;
  }
}

// Every field mark but REQUIRED, which is documentation only; a field not
// listed has none.
TEST(AutomationSchema, FieldMarks) {
  // Keyed by path, then by message, with one string per marked field: its name, a colon and its
  // marks. The maps sort their keys, so the order of messages here means nothing. A message whose
  // fields carry no mark other than REQUIRED must be left out altogether.
  const std::map<std::string, std::map<std::string, std::vector<std::string>>> want = {
      {"service/automation.proto",
       {
           {"Automation", {"analytics: deprecated"}},
           {"ServiceCommit", {"authors: SANITIZE"}},
           {"AutomationTrigger", {"triggered_by: SANITIZE"}},
           {"PolicyGateInfo", {"recipients: PII"}},
           {"ListOrganizationAutomationsRequest", {"org_id: AUTH_ID", "query_mode: deprecated"}},
           {"ListServiceAutomationsRequest",
            {"service_id: AUTH_ID", "analytics_period: deprecated", "query_mode: deprecated"}},
           {"AnalyticsRequest", {"automation_id: AUTH_ID"}},
           {"ListBranchAutomationsRequest", {"branch_id: AUTH_ID", "query_mode: deprecated"}},
           {"ListPullRequestAutomationsRequest",
            {"pull_request_id: AUTH_ID", "query_mode: deprecated"}},
           {"GetServiceAutomationRequest", {"automation_id: AUTH_ID", "query_mode: deprecated"}},
           {"CreateAutomationRequest", {"service_id: AUTH_ID"}},
           {"GenerateApplicationDeployerYAMLRequest", {"application_id: AUTH_ID"}},
           {"GetApplicationDeployerWorkflowRequest", {"application_id: AUTH_ID"}},
           {"UpdateAutomationRequest", {"automation_id: AUTH_ID"}},
           {"DeleteAutomationRequest", {"automation_id: AUTH_ID"}},
           {"GetAutomationYamlRequest", {"automation_id: AUTH_ID"}},
           {"GetAutomationRunRequest",
            {"automation_id: AUTH_ID", "run_id: RUN_ID", "run_attempt: OPTIONAL"}},
           {"GetAutomationRunResponse", {"run: deprecated", "jobs: deprecated"}},
           {"ListServiceRunsRequest", {"component_id: AUTH_ID"}},
           {"StreamAutomationEventsRequest", {"component_id: AUTH_ID"}},
       }},
      {"service/automation_run_service.proto",
       {
           {"ManualGateRequest", {"automation_id: AUTH_ID", "run_id: RUN_ID"}},
           {"PolicyGateRequest", {"automation_id: AUTH_ID", "run_id: RUN_ID"}},
           {"CheckPolicyGatePermissionRequest", {"automation_id: AUTH_ID", "run_id: RUN_ID"}},
           {"StopAutomationRequest", {"component_id: AUTH_ID", "run_id: RUN_ID"}},
           {"RerunAutomationRequest", {"automation_id: AUTH_ID", "run_id: RUN_ID"}},
           {"StreamEventsRequest", {"resource_id: AUTH_ID", "run_id: RUN_ID"}},
           {"WorkflowStatusEvent", {"run_id: RUN_ID"}},
           {"TriggerAutomationRequest", {"component_id: AUTH_ID"}},
           {"TriggerTechScanRequest", {"component_id: AUTH_ID"}},
           {"TriggerAutomationByIdRequest", {"automation_id: AUTH_ID"}},
           {"TriggerAutomationByBranchAndWFNameRequest", {"component_id: AUTH_ID"}},
           {"TriggerApplicationReleaseWorkflowRequest",
            {"org_id: AUTH_ID", "commit: OPTIONAL", "inputs: OPTIONAL"}},
           {"TriggerFlagCleanupRequest", {"org_id: AUTH_ID"}},
       }},
      {"service/branch.proto", {{"ListBranchesRequest", {"service_id: AUTH_ID"}}}},
      {"service/pullrequest.proto", {{"GetPullRequestsReq", {"service_id: AUTH_ID"}}}},
  };
  for (const auto& [path, marks] : want) {
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& [message, fields] : testsupport::MarkedFields(testsupport::SchemaFile(path))) {
      for (const std::string& field : fields) {
        // Rebuilds the string without the word REQUIRED. "run_id: REQUIRED RUN_ID" is split into
        // three words and comes out as "run_id: RUN_ID".
        std::string kept;
        for (const std::string& word : Split(field)) {
          if (word != "REQUIRED") kept += (kept.empty() ? "" : " ") + word;
        }
        // A field marked REQUIRED and nothing else shrinks to its name and colon, a single word
        // without a space, and is dropped. The test comes before got[message] because operator[]
        // creates the entry: a message with no other marks would otherwise appear with an empty
        // list and not match the table.
        if (kept.find(' ') != std::string::npos) got[message].push_back(kept);
      }
    }
    SCOPED_TRACE(path);
    testsupport::ExpectRowsByKey(got, marks);
  }
  // REQUIRED sits beside the other marks where the request has it, and is
  // absent where it has not.
  EXPECT_EQ(testsupport::FieldMarks(Message("StopAutomationRequest")->FindFieldByName("run_id")),
            "REQUIRED RUN_ID");
  EXPECT_EQ(testsupport::FieldMarks(Message("GetPullRequestsReq")->FindFieldByName("service_id")),
            "AUTH_ID");
}

TEST(AutomationSchema, EnumValues) {
  // The value numbered 0 is what an unset field reads as. For some of these enums that is a real
  // value and not an "unspecified" one: a trigger whose type was never set reads as USER, and a
  // pull request without a pr_status as PR_OPEN.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"AutomationTriggerType", "USER=0 NEW_SCM_COMMIT=1 NEW_SCM_BRANCH=2 SCHEDULE=3"},
      {"RunStatusReason", "RUN_STATUS_REASON_UNSPECIFIED=0 RUN_STATUS_REASON_POLICY=1"},
      {"QueryMode", "QUERY_MODE_UNKNOWN=0 QUERY_MODE_NEW=1 QUERY_MODE_OLD=2"},
      {"PolicyGatePermission",
       "POLICY_GATE_PERMISSION_UNSPECIFIED=0 POLICY_GATE_PERMISSION_ALLOWED=1 "
       "POLICY_GATE_PERMISSION_DENIED_NOT_REVIEWER=2"},
      {"Status", "PR_OPEN=0 PR_MERGED=1 PR_CLOSED=2"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  // Enums of the five files go into one list, so an enum added to any of them gives an extra row
  // and must be entered in the table at its file's place.
  for (const char* path : kFiles) {
    for (const auto* e : testsupport::Enums(testsupport::SchemaFile(path))) {
      got.emplace_back(e->name(), testsupport::EnumValues(e));
    }
  }
  testsupport::ExpectRows(got, want);
}

TEST(AutomationSchema, ServicesMethodsBindingsAndOptions) {
  // The path prefixes build on one another: aut expands to
  // /v1/organizations/{org_id}/services/{service_id}/automations/{automation_id}. A change to one
  // of them moves each route that is built from it, so a route that changes alone should be
  // written out in its row.
  const std::string org = "/v1/organizations/{org_id}";
  const std::string svc = org + "/services/{service_id}";
  const std::string aut = svc + "/automations/{automation_id}";
  // Runs hang below components, not below services, so the run prefix starts from this one and not
  // from aut. The two differ in the path segment and in the request field it fills: component_id
  // here, service_id there.
  const std::string comp = org + "/components/{component_id}";
  const std::string run = comp + "/automations/{automation_id}/runs/{run_id}";
  // Written out in full because it starts at /v4 and shares no prefix with the others. It already
  // contains the attempt and the job, so the rows add just /approve or /reject. The permission
  // check has a shorter path without organization and component, and spells it out itself.
  const std::string gate =
      "/v4/organizations/{org_id}/components/{component_id}/automations/{automation_id}/"
      "runs/{run_id}/attempts/{run_attempt}/jobs/{job_id}/policy-gate";
  const std::string read = "rbac READ AUTOMATION";
  const std::string exec = "rbac EXECUTE AUTOMATION";
  // The columns are service, method, request, response, HTTP bindings and options. Several
  // bindings are joined by "; ", as for GetAutomationRun, where the second adds the attempt. An
  // empty binding means no HTTP route. "stream" before a response marks server streaming. "body *"
  // takes the body as the whole request, while "body body" puts it into the field named body and
  // leaves the ids to the path.
  const std::vector<MethodRow> want = {
      {"AutomationService", "ListOrganizationAutomations", "ListOrganizationAutomationsRequest",
       "ListOrganizationAutomationsResponse", "GET " + org + "/automations", read},
      {"AutomationService", "ListServiceAutomations", "ListServiceAutomationsRequest",
       "ListServiceAutomationsResponse", "GET " + svc + "/automations", read},
      {"AutomationService", "GetServiceAutomationAnalytics", "AnalyticsRequest",
       "AnalyticsResponse", "GET " + aut + "/analytics", "rbac READ VSM deprecated"},
      {"AutomationService", "ListBranchAutomations", "ListBranchAutomationsRequest",
       "ListBranchAutomationsResponse", "GET " + svc + "/branches/{branch_id}/automations", read},
      {"AutomationService", "ListPullRequestAutomations", "ListPullRequestAutomationsRequest",
       "ListPullRequestAutomationsResponse",
       "GET " + svc + "/pullrequests/{pull_request_id}/automations", read},
      {"AutomationService", "GetServiceAutomation", "GetServiceAutomationRequest",
       "GetServiceAutomationResponse", "GET " + aut, read},
      {"AutomationService", "CreateAutomation", "CreateAutomationRequest",
       "CreateAutomationResponse", "POST " + svc + "/automations body *", "rbac CREATE AUTOMATION"},
      {"AutomationService", "GenerateApplicationDeployerYAML",
       "GenerateApplicationDeployerYAMLRequest", "GenerateApplicationDeployerYAMLResponse",
       "GET /v3/applications/{application_id}/generate-deployer-yaml", read},
      {"AutomationService", "GetApplicationDeployerWorkflow",
       "GetApplicationDeployerWorkflowRequest", "GetApplicationDeployerWorkflowResponse",
       "GET /v3/applications/{application_id}/deployer", read},
      {"AutomationService", "UpdateAutomation", "UpdateAutomationRequest",
       "UpdateAutomationResponse", "PUT " + aut + " body *", "rbac UPDATE AUTOMATION"},
      {"AutomationService", "DeleteAutomation", "DeleteAutomationRequest", "Empty", "DELETE " + aut,
       "rbac DELETE AUTOMATION"},
      {"AutomationService", "GetAutomationYaml", "GetAutomationYamlRequest",
       "GetAutomationYamlResponse", "GET " + aut + "/yaml", read},
      {"AutomationService", "GetAutomationRun", "GetAutomationRunRequest",
       "GetAutomationRunResponse",
       "GET " + aut + "/runs/{run_id}; GET " + aut + "/runs/{run_id}/attempts/{run_attempt}", read},
      {"AutomationService", "ListServiceRuns", "ListServiceRunsRequest", "ListServiceRunsResponse",
       "GET " + org + "/services/{component_id}/runs; GET " + comp + "/runs", read},
      {"AutomationService", "GetAutomationEvents", "StreamAutomationEventsRequest",
       "stream WorkflowJobEvent", "GET " + comp + "/triggers/{trigger_id}/events", read},
      {"AutomationRunService", "ApproveManualGate", "ManualGateRequest", "ManualGateResponse",
       "POST " + run + "/attempts/{run_attempt}/jobs/{job_id}/approve body *", exec},
      {"AutomationRunService", "RejectManualGate", "ManualGateRequest", "ManualGateResponse",
       "POST " + run + "/attempts/{run_attempt}/jobs/{job_id}/reject body *", exec},
      {"AutomationRunService", "StopAutomation", "StopAutomationRequest", "StopAutomationResponse",
       "POST " + run + "/attempts/{run_attempt}/stop body *", exec},
      {"AutomationRunService", "RerunAutomation", "RerunAutomationRequest",
       "RerunAutomationResponse", "POST " + run + "/rerun body *", exec},
      {"AutomationRunService", "GetEvents", "StreamEventsRequest", "stream WorkflowStatusEvent",
       "GET /v1/runs/{resource_id}/events", "rbac READ AUTOMATION"},
      {"AutomationRunService", "TriggerAutomation", "TriggerAutomationRequest",
       "TriggerAutomationResponse", "POST " + comp + "/trigger body *", exec},
      {"AutomationRunService", "TriggerTechScan", "TriggerTechScanRequest",
       "TriggerAutomationResponse", "POST " + comp + "/triggerTechScan body *", exec},
      {"AutomationRunService", "TriggerAutomationById", "TriggerAutomationByIdRequest",
       "TriggerAutomationResponse", "POST " + comp + "/automations/{automation_id}/trigger body *",
       exec},
      {"AutomationRunService", "TriggerAutomationByBranchAndWFName",
       "TriggerAutomationByBranchAndWFNameRequest", "TriggerAutomationResponse",
       "POST /v3/components/{component_id}/trigger body *; "
       "POST /v2/components/{component_id}/trigger body *",
       exec},
      {"AutomationRunService", "TriggerApplicationReleaseWorkflow",
       "TriggerApplicationReleaseWorkflowRequest", "TriggerApplicationReleaseWorkflowResponse", "",
       exec},
      {"AutomationRunService", "ApprovePolicyGate", "PolicyGateRequest", "PolicyGateResponse",
       "POST " + gate + "/approve body body", exec},
      {"AutomationRunService", "RejectPolicyGate", "PolicyGateRequest", "PolicyGateResponse",
       "POST " + gate + "/reject body body", exec},
      {"AutomationRunService", "CheckPolicyGatePermission", "CheckPolicyGatePermissionRequest",
       "CheckPolicyGatePermissionResponse",
       "POST /v4/automations/{automation_id}/runs/{run_id}/attempts/{run_attempt}/jobs/{job_id}/"
       "policy-gate/check body body",
       "rbac READ APPROVAL"},
      {"AutomationRunService", "TriggerFlagCleanup", "TriggerFlagCleanupRequest",
       "TriggerFlagCleanupResponse", "POST " + org + "/flag-cleanup body *", exec},
      {"BranchService", "ListBranches", "ListBranchesRequest", "ListBranchesResponse",
       "GET " + svc + "/branches", "rbac READ RESOURCE"},
      {"PullRequestService", "GetPullRequests", "GetPullRequestsReq", "GetPullRequestsResp",
       "GET /v1/pullrequests/{service_id}", "rbac READ SERVICE"},
  };
  std::vector<MethodRow> got;
  // Rows follow the order of kFiles and, within a file, the order MethodRows gives them. A method
  // added to a schema therefore needs its row beside its neighbours.
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    for (MethodRow& row : testsupport::MethodRows(f)) got.push_back(std::move(row));
    for (int s = 0; s < f->service_count(); ++s) {
      // A serialized size of zero means that no option is set on the service, and this holds for
      // extensions the test does not know by name too, since unknown fields count towards the
      // size. Access rules and deprecation sit on the methods.
      EXPECT_EQ(f->service(s)->options().ByteSizeLong(), 0u) << f->service(s)->full_name();
    }
  }
  testsupport::ExpectRows(got, want);
  // The row shows the response as plain "Empty", which a message of that name in another package
  // might match as well. The full name pins it to the well-known type.
  EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()
                ->FindMethodByName("api.service.AutomationService.DeleteAutomation")
                ->output_type()
                ->full_name(),
            "google.protobuf.Empty");
}

// CreateAutomation alone carries an OpenAPI operation: its conflict reply.
TEST(AutomationSchema, OpenApiOperation) {
  // The generated extension identifier serves as the key for both HasExtension and GetExtension
  // below; the reference merely shortens its name.
  const auto& ext = grpc::gateway::protoc_gen_openapiv2::options::openapiv2_operation;
  // Gathers the full name of each method that carries the option, over all five files. A second
  // method with an OpenAPI operation fails the test just as a missing one does.
  std::vector<std::string> with;
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        if (method->options().HasExtension(ext)) with.push_back(method->full_name());
      }
    }
  }
  // ASSERT rather than EXPECT, because with[0] is read next and an empty vector has no such
  // element.
  ASSERT_EQ(with, std::vector<std::string>{"api.service.AutomationService.CreateAutomation"});
  const auto& op = google::protobuf::DescriptorPool::generated_pool()
                       ->FindMethodByName(with[0])
                       ->options()
                       .GetExtension(ext);
  // The operation sets none of these, so it adds a reply and does not replace the tags, summary,
  // description or id that a generator derives by itself.
  EXPECT_EQ(op.tags_size(), 0);
  EXPECT_TRUE(op.summary().empty());
  EXPECT_TRUE(op.description().empty());
  EXPECT_TRUE(op.operation_id().empty());
  ASSERT_EQ(op.responses_size(), 1);
  // Responses are a map from the status code, as a string, to the reply. The key is asserted first
  // because at() on a protobuf map aborts the program when the key is missing, which would take
  // the remaining tests down with it.
  ASSERT_EQ(op.responses().count("409"), 1u);
  const auto& conflict = op.responses().at("409");
  EXPECT_EQ(conflict.description(), "Conflict. The resource already exists.");
  // The reference is a fully qualified message name with a leading dot, not a JSON pointer. It
  // names the same message that CreateAutomation returns on success, so a client can parse the
  // conflict reply with the type it already has. Renaming the message means changing this string
  // in the schema too.
  EXPECT_EQ(conflict.schema().json_schema().ref(), ".api.service.CreateAutomationResponse");
}

}  // namespace
