// The registered descriptors of the source-control schemas: commits with
// their users, and provider events with header, repository and payloads.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/schema_rows.h"

namespace {

using google::protobuf::FileDescriptor;
using testsupport::SchemaFile;

// Holds only the file-level facts of a schema. Message fields, enum values and marks are compared
// in the other tests, so a new message needs both a new count here and a new row there.
struct FileRow {
  std::string path;
  // Stored per row because the two schemas live in different packages, which is also why the event
  // signatures spell out api.scm.commit.ScmUser.
  std::string package;
  std::vector<std::string> imports;
  // Top-level declarations only. The event file's 14 does not include the entry message generated
  // for the identity_claims map, since that one is nested inside ScmEvent.
  int enums, messages;
};

TEST(ScmSchemas, PackagesImportsAndCounts) {
  const FileRow rows[] = {
      {"scm/commit/commit.proto",
       "api.scm.commit",
       {"google/protobuf/timestamp.proto", "annotations/field_behavior.proto"},
       0,
       2},
      {"scm/event/event.proto",
       "api.scm.event",
       {"google/protobuf/timestamp.proto", "annotations/field_behavior.proto",
        "scm/commit/commit.proto", "version/version.proto"},
       4,
       14},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.path);
    const FileDescriptor* f = SchemaFile(row.path);
    // Guards the dereferences below and ends the test on a failed lookup, leaving later rows
    // unchecked.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), row.package);
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // Vector equality makes the import order part of the expectation, not just the set of imports.
    EXPECT_EQ(testsupport::Imports(f), row.imports);
    EXPECT_EQ(f->enum_type_count(), row.enums);
    EXPECT_EQ(f->message_type_count(), row.messages);
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    // Every JSON name is protobuf's default (targer_commit_sha included).
    EXPECT_EQ(testsupport::JsonNamesUnlike(f, testsupport::JsonRule::kDefault),
              std::vector<std::string>{});
  }
}

// The messages of both files in declaration order with their fields, which
// for the event header is not the order of the numbers.
TEST(ScmSchemas, MessagesInOrderWithTheirFields) {
  // The map is keyed by path, so the commit file is visited before the event file whatever order
  // they are written in. The inner lists are vectors because message order has to survive: a map
  // there would sort by name. Fields also stay in declaration order within a signature, so
  // ScmEventHeader begins 1, 3, 13, 2. A field in a oneof carries "oneof" and the group's name
  // before its type, and a map field is written map<key,value>.
  const std::map<std::string, std::vector<std::pair<std::string, std::string>>> files = {
      {"scm/commit/commit.proto",
       {{"ScmUser", "1 name string; 2 email string; 3 username string; 4 timestamp Timestamp"},
        {"ScmCommit",
         "1 commit_id string; 2 timestamp Timestamp; 3 url string; 4 author ScmUser; "
         "5 committer ScmUser; 6 comments string; 7 parent_commit_id string; "
         "8 added list string; 9 removed list string; 10 modified list string"}}},
      {"scm/event/event.proto",
       {{"ScmEventHeader",
         "1 component_id string; 3 resource_id string; 13 org_id string; "
         "2 connector_endpoint_id string; 4 trigger_id string; 5 event_qname string; "
         "6 target_name string; 7 timestamp Timestamp; 8 scm_provider ScmProvider; "
         "9 ref string; 10 raw_event_payload bytes; 11 raw_event_type string; "
         "12 version api.version.Version; 14 provider_url string"},
        {"ScmRepository",
         "1 clone_url string; 2 default_branch_name string; 3 full_name string; 4 host string; "
         "5 http_url string; 6 ssh_url string"},
        {"ScmPushEvent",
         "1 commit_sha string; 2 commits list api.scm.commit.ScmCommit; 3 action string; "
         "4 forced bool; 5 branch string; 6 code_churn CodeChurn; 7 ref string; "
         "8 pusher api.scm.commit.ScmUser"},
        {"ScmPullRequestEditEvent",
         "1 branch_name string; 2 title string; 3 url string; 4 destination_branch string; "
         "5 created_at Timestamp; 6 updated_at Timestamp; 7 closed_at Timestamp; "
         "8 merged_at Timestamp; 9 status PrStatus; 10 code_churn CodeChurn; "
         "11 merge_commit_sha_supported bool"},
        {"ScmPullRequestEvent",
         "1 pull_request_id string; 2 action string; 3 source_branch string; "
         "4 target_branch string; 5 pr_edit_event oneof event_data ScmPullRequestEditEvent; "
         "6 pr_review_event oneof event_data ScmPullRequestReviewEvent; "
         "7 merge_commit_sha string; 8 source_commit_sha string; 9 targer_commit_sha string; "
         "10 user api.scm.commit.ScmUser; 11 source_commit_url string"},
        {"ScmWorkflowEvent",
         "1 workflow_run_event oneof event_data ScmWorkflowRunEvent; "
         "2 workflow_job_event oneof event_data ScmWorkflowJobEvent"},
        {"ScmWorkflowRunEvent",
         "1 id string; 2 name string; 3 run_number string; 4 run_attempt string; "
         "5 event string; 6 head_sha string; 7 status string; 8 conclusion string; "
         "9 started_at string; 10 completed_at string; 11 file_path string; "
         "12 trigger_info ScmWorkflowRunTriggerInfoEvent; "
         "13 head_commit_info ScmWorkflowRunCommitInfoEvent; 14 pr_number string; "
         "15 display_title string"},
        {"ScmWorkflowRunTriggerInfoEvent", "1 login string"},
        {"ScmWorkflowRunCommitInfoEvent",
         "1 id string; 2 message string; 3 author_name string; 4 url string"},
        {"ScmWorkflowJobEvent",
         "1 id string; 2 run_id string; 3 run_attempt string; 4 head_sha string; "
         "5 status string; 6 conclusion string; 7 name string; 8 started_at string; "
         "9 completed_at string; 10 workflow_job_steps list ScmWorkflowJobStep"},
        {"ScmWorkflowJobStep",
         "1 name string; 2 number string; 3 status string; 4 conclusion string; "
         "5 started_at string; 6 completed_at string"},
        {"ScmPullRequestReviewEvent", "1 status ReviewStatus"},
        {"CodeChurn", "1 lines_added int32; 2 lines_modified int32; 3 lines_deleted int32"},
        {"ScmEvent",
         "1 header ScmEventHeader; 2 repository ScmRepository; 3 event_type ScmEventType; "
         "4 push_event oneof event_data ScmPushEvent; "
         "5 pr_event oneof event_data ScmPullRequestEvent; "
         "6 workflow_event oneof event_data ScmWorkflowEvent; "
         "7 identity_claims map<string,string>"}}},
  };
  for (const auto& [path, want] : files) {
    SCOPED_TRACE(path);
    const FileDescriptor* f = SchemaFile(path);
    // A failed lookup returns from the test, so the map and oneof checks after the loop are
    // skipped as well.
    ASSERT_NE(f, nullptr);
    // Collected afresh for each file in the order Messages yields them, using the same name and
    // signature pairs as the table.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto* m : testsupport::Messages(f)) {
      got.emplace_back(m->name(), testsupport::Signature(m));
    }
    testsupport::ExpectRows(got, want);
  }
  // The loop's pointer is out of scope here, and the checks below concern the event schema alone,
  // so it is looked up again by path.
  const FileDescriptor* event = SchemaFile("scm/event/event.proto");
  ASSERT_NE(event, nullptr);
  // Protobuf names the generated entry after the field in camel case plus "Entry", so
  // identity_claims gives IdentityClaimsEntry. Renaming the field would therefore change this
  // string as well as the ScmEvent signature.
  EXPECT_EQ(testsupport::MapEntries(event),
            std::vector<std::string>{"api.scm.event.ScmEvent.IdentityClaimsEntry"});
  // Each oneof is written as message.group{members}. Three messages use the same group name,
  // event_data, so the message prefix is what tells them apart. The extra parentheses are needed
  // because the preprocessor would otherwise split the macro's arguments at the commas between the
  // braces.
  EXPECT_EQ(testsupport::Oneofs(event),
            (std::vector<std::string>{
                "ScmPullRequestEvent.event_data{pr_edit_event,pr_review_event}",
                "ScmWorkflowEvent.event_data{workflow_run_event,workflow_job_event}",
                "ScmEvent.event_data{push_event,pr_event,workflow_event}"}));
}

// The numbers are what goes on the wire, so renumbering a value would change the meaning of stored
// or sent messages even if its name stayed the same.
TEST(ScmSchemas, EnumsOfTheEventSchema) {
  // In proto3 an enum field without presence reads as its zero value when unset. A
  // ScmPullRequestEditEvent with no status therefore reads as PR_OPEN, just as a review event with
  // none reads as APPROVED.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ScmProvider",
       "UNKNOWN=0 GITHUB=1 BITBUCKET_CLOUD=2 BITBUCKET=3 BITBUCKET_DATACENTER=4 GERRIT=5 "
       "GITLAB=6 CURSOR=7"},
      {"ScmEventType",
       "UNSPECIFIED=0 PUSH=1 PULL_REQUEST=2 REPO=3 INSTALLATION=4 WORKFLOW_DISPATCH=5 "
       "SCHEDULE=6 REPO_ONBOARD=7 CASC_FM_PUSH=8 CASC_FM_PULL_REQUEST=9 WORKFLOW=10"},
      // Approval is the zero value.
      {"ReviewStatus", "APPROVED=0 REJECTED=1 OPEN=2 CHANGES_REQUESTED=3"},
      {"PrStatus", "PR_OPEN=0 PR_MERGED=1 PR_CLOSED=2"},
  };
  const FileDescriptor* f = SchemaFile("scm/event/event.proto");
  ASSERT_NE(f, nullptr);
  // Built from the descriptor in the same name and values form as want, so a value that is added,
  // dropped or renumbered shows up as a changed string.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto* e : testsupport::Enums(f))
    got.emplace_back(e->name(), testsupport::EnumValues(e));
  testsupport::ExpectRows(got, want);
}

// Every marked field of both files; a field not listed has no mark.
TEST(ScmSchemas, FieldMarks) {
  // Expected marks are grouped under the message name, each written as "field: mark". ScmCommit
  // has no marked field and so has no entry.
  testsupport::ExpectRowsByKey(testsupport::MarkedFields(SchemaFile("scm/commit/commit.proto")),
                               {{"ScmUser", {"email: PII"}}});
  // Two kinds of mark appear in one listing: SANITIZE on the raw payload and protobuf's deprecated
  // on the push event's branch. Marking another field means adding it under its message here.
  testsupport::ExpectRowsByKey(testsupport::MarkedFields(SchemaFile("scm/event/event.proto")),
                               {{"ScmEventHeader", {"raw_event_payload: SANITIZE"}},
                                {"ScmPushEvent", {"branch: deprecated"}}});
}

}  // namespace
