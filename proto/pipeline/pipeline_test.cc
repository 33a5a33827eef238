// The registered descriptors of the nine pipeline schema files: pipelines,
// stages, jobs and steps, run records, the kick-off request and the enums.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/schema_rows.h"

namespace {

using google::protobuf::FileDescriptor;
using testsupport::SchemaFile;

using Rows = std::vector<std::pair<std::string, std::string>>;

// One expected schema file, written as plain text so that a descriptor can be compared by
// rendering it to the same strings. The expectations in the test that hold for every row, such as
// the package, are not stored here.
struct FileRow {
  std::string path;
  // Compared as a whole vector, so order counts: the job row starts with the timestamp import,
  // while the pipeline-run row ends with it.
  std::vector<std::string> imports;
  // All values of an enum share one string of NAME=number items separated by spaces, such as
  // "UNKNOWN=0 DELETED=1".
  Rows enums;     // name, values
  // A signature joins its fields with "; ", each as number, name and type. "5 steps list Step" is
  // a repeated field, and api.Property keeps its package while Step and Timestamp stand bare.
  Rows messages;  // name, signature
};

const std::string kTimestamp = "google/protobuf/timestamp.proto";

// Adding, renumbering, renaming or retyping a field changes the rendered signature, so a schema
// change has to be matched by an edit to its row here.
TEST(PipelineSchemas, EveryFileWithItsImportsEnumsAndMessages) {
  const FileRow files[] = {
      {"pipeline/external-run-status.proto",
       {},
       {{"ExternalRunStatus", "UNKNOWN=0 DELETED=1"}},
       {}},
      {"pipeline/invoke.proto",
       {},
       {},
       {{"PipelineKickOffRequest",
         "1 pipeline_id string; 2 correlation_id string; 3 commit_sha string; "
         "4 segment_name string; 5 branch_name string"}}},
      {"pipeline/job.proto",
       {kTimestamp, "pipeline/step.proto", "property.proto"},
       {},
       {{"JobReference", "1 job_id string; 2 stage_id string"},
        {"Job",
         "1 id string; 2 name string; 3 creation_time Timestamp; 4 stage_id string; "
         "5 steps list Step; 6 next_jobs list Job; 7 properties list api.Property"}}},
      {"pipeline/pipeline-run.proto",
       {"property.proto", "pipeline/status.proto", kTimestamp},
       {},
       {{"PipelineRun",
         "1 id string; 2 pipeline_id string; 3 pipeline_version int64; 4 status Status; "
         "5 pipeline_status string; 6 creation_time Timestamp; 7 sha string; "
         "8 run_number uint64; 9 properties list api.Property"}}},
      {"pipeline/pipeline.proto",
       {"property.proto", "pipeline/stage.proto", kTimestamp},
       {},
       {{"Pipeline",
         "1 id string; 2 version int64; 3 creation_time Timestamp; 4 name string; "
         "5 stages list StageReference; 6 properties list api.Property"}}},
      {"pipeline/stage-status.proto",
       {"property.proto", "pipeline/status.proto", kTimestamp},
       {},
       {{"StageStatus",
         "1 id string; 2 stage_id string; 3 run_id string; 4 status Status; "
         "5 description string; 6 status_time Timestamp; 7 errors list string; "
         "8 properties list api.Property"}}},
      {"pipeline/stage.proto",
       {"pipeline/job.proto", "property.proto", kTimestamp},
       {{"StageType",
         "STAGE_TYPE_UNKNOWN=0 STAGE_TYPE_TEKTON=1 STAGE_TYPE_JENKINS=2 STAGE_TYPE_TMCI=3 "
         "STAGE_TYPE_GITHUBACTIONS=4 STAGE_TYPE_SPINNAKER=5 STAGE_TYPE_ARGOCD=6 "
         "STAGE_TYPE_CIRCLECI=7 STAGE_TYPE_BAMBOO=8"}},
       {{"StageReference", "1 stage_id string; 2 pipeline_id string; 3 pipeline_version int64"},
        {"Stage",
         "1 id string; 2 name string; 3 type StageType; 4 creation_time Timestamp; "
         "5 pipeline_id string; 6 pipeline_version int64; 7 next_stages list StageReference; "
         "8 properties list api.Property; 9 jobs list JobReference"}}},
      {"pipeline/status.proto",
       {},
       {{"Status",
         "STATUS_UNKNOWN=0 PENDING=1 PAUSED=2 STARTED=3 FAILED=4 ERRORED=5 ABORTED=6 "
         "SUCCEEDED=7 PENDING_APPROVAL=8 TIMED_OUT=9 APPROVED=10 REJECTED=11 "
         "APPROVAL_TIMED_OUT=12 SKIPPED=13 UNSCHEDULED=14 UNSTABLE=15"}},
       {}},
      {"pipeline/step.proto",
       {kTimestamp, "property.proto"},
       {},
       {{"Step",
         "1 id string; 2 name string; 3 creation_time Timestamp; 4 job_id string; "
         "5 container string; 6 commands list string; 7 properties list api.Property"}}},
  };
  for (const FileRow& row : files) {
    // The same checks run for every row, so the path is attached to each failure to tell which
    // schema it came from.
    SCOPED_TRACE(row.path);
    const FileDescriptor* f = SchemaFile(row.path);
    // The lines below dereference f, so a failed lookup must stop here. ASSERT_NE returns from the
    // whole test body, which means the rows after a missing file are not checked either.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "api.pipeline");
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(testsupport::Imports(f), row.imports);
    // The descriptor counts are int and size() is unsigned, so the cast keeps EXPECT_EQ from
    // comparing mixed signedness. The expected count comes from the row itself: the stage row
    // lists one enum and two messages, giving 1 and 2.
    EXPECT_EQ(f->enum_type_count(), static_cast<int>(row.enums.size()));
    EXPECT_EQ(f->message_type_count(), static_cast<int>(row.messages.size()));
    // No row has a slot for services or extensions, so a schema that gains one fails here until
    // the table can describe it.
    EXPECT_EQ(f->service_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    // Declared inside the loop so that each file starts with empty lists and rows from an earlier
    // file cannot leak into the comparison.
    Rows enums, messages;
    for (const auto* e : testsupport::Enums(f))
      enums.emplace_back(e->name(), testsupport::EnumValues(e));
    for (const auto* m : testsupport::Messages(f)) {
      messages.emplace_back(m->name(), testsupport::Signature(m));
    }
    // The counts above only show how many there are; this compares names and contents with the
    // table.
    testsupport::ExpectRows(enums, row.enums);
    testsupport::ExpectRows(messages, row.messages);
    // Nothing marked, nothing nested, no oneof, default JSON names.
    EXPECT_TRUE(testsupport::MarkedFields(f).empty());
    // A map field makes protobuf generate a nested entry message, which message_type_count()
    // leaves out because it counts top-level messages only. Maps therefore need their own check.
    EXPECT_TRUE(testsupport::MapEntries(f).empty());
    EXPECT_TRUE(testsupport::Oneofs(f).empty());
    // The helper returns the fields whose JSON name departs from the rule, so empty means all
    // conform. By default pipeline_id becomes pipelineId.
    EXPECT_TRUE(testsupport::JsonNamesUnlike(f, testsupport::JsonRule::kDefault).empty());
  }
}

}  // namespace
