// The wire form of the automation, automation-run, branch and pull-request
// messages where it is easy to get wrong: camel-case field names, the two
// Status enums of a pull request, presence of the policy gate's expiry, the
// oneof of a step, 64-bit numbers, maps, reserved names, and where a field
// declared out of number order lands in each form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/jsoncodec/jsoncodec.h"
#include "schema/jsoncodec/wire_form_testing.h"
#include "service/automation.pb.h"
#include "service/automation_run_service.pb.h"

namespace schema::jsoncodec {
namespace {

using testing::WireCase;
using testing::WireCaseName;
using testing::WireForm;

// Supplies the rows that drive the parameterized WireForm test for automation, run-service, branch
// and pull-request messages, followed by tests for what a row cannot express. A row carries a
// title, a full message type name, a JSON text to read, the matching protobuf text form, and the
// JSON expected when writing. The separate tests work on the generated classes directly and look
// at exact field order, raw tag bytes and oneof switching. The codec calls, ToJson and FromJson,
// return results that must be tested for success before use.
const std::vector<WireCase>& AutomationCases() {
  // The input and output JSON differ where reading is more lenient than writing. A trigger with
  // "type":"USER" loses that key on output because USER is the zero value, and "logSuppressed"
  // vanishes because no field claims it. The run number 18446744073709551615 is the largest
  // unsigned 64-bit value; a double cannot hold it exactly, so JSON carries it as text. Times are
  // seconds in the text form: 1714557600 is 2024-05-01T10:00:00Z. An expiry at second 0 is still
  // written, since a message field has presence of its own.
  static const std::vector<WireCase> cases = {
      {"camel-case URL fields keep their names", "api.service.Automation",
       R"({"externalWorkflowRefUrl":"r","externalWorkflowConfigUrl":"c",
           "externalControllerUrl":"x","isStagedWorkflow":true,"targetBranchDeleted":true})",
       R"(externalWorkflowRefUrl: "r" externalWorkflowConfigUrl: "c" externalControllerUrl: "x"
          is_staged_workflow: true target_branch_deleted: true)",
       R"({"externalWorkflowRefUrl":"r","externalWorkflowConfigUrl":"c",
           "externalControllerUrl":"x","isStagedWorkflow":true,"targetBranchDeleted":true})"},
      {"the snake-case URL of a definition has the same key", "api.service.AutomationDefinition",
       R"({"externalWorkflowRefUrl":"r","target":{"type":"RESOURCE_TYPE_BRANCH"}})",
       R"(external_workflow_ref_url: "r" target { type: RESOURCE_TYPE_BRANCH })",
       R"({"externalWorkflowRefUrl":"r","target":{"type":"RESOURCE_TYPE_BRANCH"}})"},
      {"run state: numbers as text, enums by name", "api.service.AutomationRunState",
       R"({"runNumber":"18446744073709551615","runAttempt":"2","version":{"major":1},
           "externalRunStatus":"DELETED","statusReason":"RUN_STATUS_REASON_POLICY",
           "endedAt":"2024-05-01T10:00:00Z","trigger":{"type":"SCHEDULE","cron":"0 * * * *"}})",
       R"(run_number: 18446744073709551615 run_attempt: 2 version { major: 1 }
          external_run_status: DELETED status_reason: RUN_STATUS_REASON_POLICY
          ended_at { seconds: 1714557600 } trigger { type: SCHEDULE cron: "0 * * * *" })",
       R"({"runNumber":"18446744073709551615","runAttempt":"2","version":{"major":1},
           "externalRunStatus":"DELETED","statusReason":"RUN_STATUS_REASON_POLICY",
           "endedAt":"2024-05-01T10:00:00Z","trigger":{"type":"SCHEDULE","cron":"0 * * * *"}})"},
      {"a user trigger writes no type", "api.service.AutomationTrigger",
       R"({"type":"USER","triggeredBy":{"id":"u"}})", R"(type: USER triggered_by { id: "u" })",
       R"({"triggeredBy":{"id":"u"}})"},
      {"a step with neither member has neither key", "api.service.WorkflowStep",
       R"({"actionUri":"u"})", R"(action_uri: "u")", R"({"actionUri":"u"})"},
      {"actions nest inside steps inside actions", "api.service.WorkflowJob",
       R"({"steps":[{"action":{"id":"a1","steps":[{"action":{"id":"a2","steps":[
             {"step":{"id":"s","logPath":"l"}},{}]}}]}}],
           "childJobs":[{"childJobs":[{"childJobs":[{"id":"j4"}]}]}]})",
       R"(steps { action { id: "a1" steps { action { id: "a2"
             steps { step { id: "s" log_path: "l" } } steps { } } } } }
          child_jobs { child_jobs { child_jobs { id: "j4" } } })",
       R"({"steps":[{"action":{"id":"a1","steps":[{"action":{"id":"a2","steps":[
             {"step":{"id":"s","logPath":"l"}},{}]}}]}}],
           "childJobs":[{"childJobs":[{"childJobs":[{"id":"j4"}]}]}]})"},
      {"an unset expiry is absent", "api.service.PolicyGateInfo",
       R"({"policyDecision":"allow","recipients":["a@b.c"]})",
       R"(policy_decision: "allow" recipients: "a@b.c")",
       R"({"policyDecision":"allow","recipients":["a@b.c"]})"},
      {"an expiry at the epoch is present", "api.service.PolicyGateInfo",
       R"({"expiresAt":"1970-01-01T00:00:00Z"})", R"(expires_at { })",
       R"({"expiresAt":"1970-01-01T00:00:00Z"})"},
      {"reserved runner field name is an unknown key", "api.service.VarnRunnerInfo",
       R"({"id":"r","logSuppressed":true})", R"(id: "r")", R"({"id":"r"})"},
      {"reserved step field name is an unknown key", "api.service.WorkflowRunStep",
       R"({"id":"s","varnLogSuppressed":true})", R"(id: "s")", R"({"id":"s"})"},
      {"deprecated query mode still reads and writes", "api.service.ListServiceAutomationsRequest",
       R"({"serviceId":"s","queryMode":"QUERY_MODE_OLD","analyticsPeriod":7})",
       R"(service_id: "s" query_mode: QUERY_MODE_OLD analytics_period: 7)",
       R"({"serviceId":"s","queryMode":"QUERY_MODE_OLD","analyticsPeriod":7})"},
      // Run service.
      {"status event: signed attempt as text, resource type by name",
       "api.service.WorkflowStatusEvent",
       R"({"runId":"r","runAttempt":"-1","targetType":"RESOURCE_TYPE_AUTOMATION"})",
       R"(run_id: "r" run_attempt: -1 target_type: RESOURCE_TYPE_AUTOMATION)",
       R"({"runId":"r","runAttempt":"-1","targetType":"RESOURCE_TYPE_AUTOMATION"})"},
      {"inputs as an object", "api.service.TriggerAutomationByIdRequest",
       R"({"automationId":"a","inputs":{"env":"prod","dry":"1"}})",
       R"(automation_id: "a" inputs { key: "env" value: "prod" } inputs { key: "dry" value: "1" })",
       R"({"automationId":"a","inputs":{"env":"prod","dry":"1"}})"},
      {"provider message holds the provider enum", "api.service.TriggerAutomationRequest",
       R"({"workflow":{"workflowName":"w","provider":{"url":"https://git","type":"CURSOR"}}})",
       R"(workflow { workflow_name: "w" provider { url: "https://git" type: CURSOR } })",
       R"({"workflow":{"workflowName":"w","provider":{"url":"https://git","type":"CURSOR"}}})"},
      {"policy gate body under its own key", "api.service.PolicyGateRequest",
       R"({"runAttempt":"3","body":{"checkpoint":{"type":"t","position":"pre"},"reason":"ok"}})",
       R"(run_attempt: 3 body { checkpoint { type: "t" position: "pre" } reason: "ok" })",
       R"({"runAttempt":"3","body":{"checkpoint":{"type":"t","position":"pre"},"reason":"ok"}})"},
      {"permission answer by name", "api.service.CheckPolicyGatePermissionResponse",
       R"({"permission":"POLICY_GATE_PERMISSION_DENIED_NOT_REVIEWER"})",
       R"(permission: POLICY_GATE_PERMISSION_DENIED_NOT_REVIEWER)",
       R"({"permission":"POLICY_GATE_PERMISSION_DENIED_NOT_REVIEWER"})"},
      // Branches and pull requests.
      {"branch keys in camel case", "api.service.Branch",
       R"({"isDefault":true,"latestCommit":{"commitId":"abc"},"isDisabled":true})",
       R"(isDefault: true latest_commit { commit_id: "abc" } isDisabled: true)",
       R"({"isDefault":true,"latestCommit":{"commitId":"abc"},"isDisabled":true})"},
      {"run state and pull-request state by their own enums", "api.service.PullRequestInfo",
       R"({"status":"SUCCEEDED","prStatus":"PR_MERGED","runNumber":4,
           "commit":[{"id":"c","authors":[{"id":"u"}]}]})",
       R"(status: SUCCEEDED pr_status: PR_MERGED run_number: 4
          commit { id: "c" authors { id: "u" } })",
       R"({"status":"SUCCEEDED","prStatus":"PR_MERGED","runNumber":4,
           "commit":[{"id":"c","authors":[{"id":"u"}]}]})"},
      {"an open pull request of an unknown run writes neither state", "api.service.PullRequestInfo",
       R"({"status":"STATUS_UNKNOWN","prStatus":"PR_OPEN","title":"t"})", R"(title: "t")",
       R"({"title":"t"})"},
      {"a pull-request state name is not a run state", "api.service.PullRequestInfo", "",
       R"(status: PENDING pr_status: PR_CLOSED)", R"({"status":"PENDING","prStatus":"PR_CLOSED"})"},
  };
  // The table is a function-local static, built on the first call and kept until the program ends,
  // so the returned reference stays valid for the test registration that reads it.
  return cases;
}

// Turns each row into a test of its own, named by WireCaseName, so a failure points to one row.
// The leading :: on ::testing is needed: inside schema::jsoncodec, plain testing finds the nested
// namespace that holds WireCase, not the one of GoogleTest. Adding a row to the table is enough to
// add a test.
INSTANTIATE_TEST_SUITE_P(Automation, WireForm, ::testing::ValuesIn(AutomationCases()),
                         WireCaseName);

// JSON writes a job's fields in number order, as the binary and text forms
// do: services (12, declared between status and steps) comes after outputs
// (11) and before child_jobs (13).
TEST(AutomationWire, FieldsOfAJobInNumberOrder) {
  // services is added before steps and outputs on purpose. A writer that followed the order of the
  // calls or of the declarations would put it second and fail the comparison below.
  api::service::WorkflowJob job;
  job.set_status("done");
  job.add_services();
  job.add_steps();
  job.add_outputs();
  job.add_child_jobs();
  auto json = ToJson(job);
  // The result must be checked before it is dereferenced, and this check is fatal for that reason.
  // On failure the codec's own message is printed.
  ASSERT_TRUE(json) << json.error().Message();
  // Compared as raw text, not as parsed JSON, because a parsed comparison ignores key order, which
  // is what this test is about. The two adjacent literals join into one string. Empty elements
  // appear as {} and keep their place in the arrays.
  EXPECT_EQ(*json, R"({"status":"done","steps":[{}],"outputs":[{}],"services":[{}],)"
                   R"("childJobs":[{}]})");
}

// The same version is field 9 of a run state and field 10 of a listed run.
TEST(AutomationWire, VersionNumberDiffersBetweenRunStateAndRun) {
  api::service::AutomationRunState state;
  state.mutable_version()->set_major(1);
  api::service::AutomationRun run;
  run.mutable_version()->set_major(1);
  // 0x4a is 9 * 8 + 2, field 9 with a length, and 0x02 is that length. Inside, 0x10 0x01 is field
  // 2 of the version, major, with the value 1. The run below differs in the first byte alone: 0x52
  // is 10 * 8 + 2, field 10.
  EXPECT_EQ(state.SerializeAsString(), std::string("\x4a\x02\x10\x01", 4));
  EXPECT_EQ(run.SerializeAsString(), std::string("\x52\x02\x10\x01", 4));

  api::service::AutomationRun parsed;
  // The binary form names no message type, so decoding a run state as a run succeeds without any
  // error. Field 9 is the automation in a run, so the version's bytes end up there and the version
  // itself stays unset. Code that passes these messages around as bytes has to know which of the
  // two it holds.
  ASSERT_TRUE(parsed.ParseFromString(state.SerializeAsString()));
  EXPECT_FALSE(parsed.has_version());
  EXPECT_TRUE(parsed.has_automation());
}

TEST(AutomationWire, AStepHoldsOneMemberAtMost) {
  api::service::WorkflowStep step;
  // Calling the mutable accessor is what selects the oneof member; setting the id inside it then
  // gives the member a value whose loss can be observed later.
  step.mutable_step()->set_id("s");
  ASSERT_EQ(step.step_info_case(), api::service::WorkflowStep::kStep);
  // Selecting the action discards the step together with its id "s". The C++ accessors replace
  // silently, so the last call wins and no error is raised.
  step.mutable_action()->set_id("a");
  EXPECT_EQ(step.step_info_case(), api::service::WorkflowStep::kAction);
  EXPECT_FALSE(step.has_step());
  // step() may still be called after the switch. It returns the default instance, so the id reads
  // as empty instead of showing the old "s".
  EXPECT_EQ(step.step().id(), "");
  EXPECT_EQ(step.action().id(), "a");

  // A step that names both members is refused.
  api::service::WorkflowStep both;
  // JSON is stricter than the setters: two members of one oneof in the same object leave no
  // defined winner, so the read has to fail instead of keeping either one.
  EXPECT_FALSE(FromJson(R"({"step":{"id":"s"},"action":{"id":"a"}})", both));
}

}  // namespace
}  // namespace schema::jsoncodec
