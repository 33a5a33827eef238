// The registered descriptors of the job search: its place in the job-service
// package, the hit records with their unused numbers, the job-service enums
// they take, and the one method with its binding and permission.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "testsupport/schema_rows.h"

namespace {

using google::protobuf::FileDescriptor;
using testsupport::MethodRow;
using Rows = std::vector<std::pair<std::string, std::string>>;

// Checks the job search schema through its descriptor: the file's shape, the fields of its
// messages, the origin of the enums they use, and the single REST method. Each test gets the
// descriptor from JobsSearchFile() and compares text built by the testsupport helpers with
// literals. The tests keep no state between them and need no order.
const FileDescriptor* JobsSearchFile() {
  return testsupport::SchemaFile("varn/varn_jobs_search.proto");
}

TEST(VarnJobsSearchFile, PackageImportsAndCounts) {
  const FileDescriptor* f = JobsSearchFile();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->package(), "api.varn");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(testsupport::Imports(f),
            (std::vector<std::string>{
                "google/api/field_behavior.proto", "google/api/annotations.proto",
                "google/protobuf/timestamp.proto", "annotations/field_behavior.proto",
                "varn/varn_service.proto", "search/search.proto", "service/automation.proto"}));
  // No enum is declared here; the state, result, mode and origin fields take theirs from the
  // imported job-service file, as the next test confirms.
  EXPECT_EQ(f->enum_type_count(), 0);
  EXPECT_EQ(f->message_type_count(), 8);
  EXPECT_EQ(f->service_count(), 1);
  EXPECT_EQ(f->extension_count(), 0);
  EXPECT_TRUE(testsupport::MapEntries(f).empty());
  EXPECT_TRUE(testsupport::Oneofs(f).empty());
  EXPECT_TRUE(testsupport::JsonNamesUnlike(f, testsupport::JsonRule::kDefault).empty());
}

TEST(VarnJobsSearchFile, MessagesInOrder) {
  // The leading space is part of the value: "10 created_at" + at gives "10 created_at Timestamp".
  const std::string at = " Timestamp";
  // Types of this package and Timestamp appear by short name, while those of other packages keep
  // theirs in full, such as api.search.SearchQuery.
  const Rows want = {
      {"SearchVarnJobsRequest", "1 organization_id string; 2 query api.search.SearchQuery"},
      {"SearchVarnJobsResponse",
       "1 jobs list VarnJobSearchResult; 2 distributions list api.search.Distribution; "
       "3 pagination api.search.SearchPagination"},
      {"VarnJobSearchResult",
       "1 id string; 2 organization_id string; 3 labels list string; 4 state VarnJobState; "
       "5 result Result; 6 required_execution_mode VarnJobExecutionMode; 7 origin VarnJobOrigin; "
       "10 created_at" +
           at + "; 11 assigned_at" + at + "; 12 dispatched_at" + at + "; 13 completed_at" + at +
           "; 14 staged_at" + at +
           "; 20 runner VarnJobSearchRunner; 21 run VarnJobSearchRun; 22 name string"},
      {"VarnJobSearchRunner",
       "1 id string; 2 organization_id string; 3 name string; 4 labels list string; "
       "5 execution_modes list string"},
      {"VarnJobSearchRun",
       "1 id string; 2 attempt int64; 3 job VarnJobSearchJob; 4 component VarnJobSearchComponent; "
       "5 automation VarnJobSearchAutomation; 6 number int64"},
      {"VarnJobSearchJob", "1 id string"},
      {"VarnJobSearchComponent", "1 id string; 2 name string"},
      {"VarnJobSearchAutomation",
       "1 id string; 2 name string; 3 source string; 4 target api.service.AutomationTarget"},
  };
  // Stops the test before the descriptor is walked and dereferenced below.
  ASSERT_NE(JobsSearchFile(), nullptr);
  Rows got;
  for (const auto* m : testsupport::Messages(JobsSearchFile())) {
    got.emplace_back(m->name(), testsupport::Signature(m));
  }
  testsupport::ExpectRows(got, want);
  // The enums are the job service's own, not copies.
  const auto* result = JobsSearchFile()->FindMessageTypeByName("VarnJobSearchResult");
  ASSERT_NE(result, nullptr);
  // The rows above print just a short name such as Result, which would look the same for a second
  // enum of that name. The declaring file settles which one the field uses.
  for (const char* field : {"state", "result", "required_execution_mode", "origin"}) {
    EXPECT_EQ(result->FindFieldByName(field)->enum_type()->file()->name(),
              "varn/varn_service.proto")
        << field;
  }
  // VarnJobSearchResult skips 8, 9 and 15 to 19, and the schema does not reserve them, so the
  // protobuf compiler would accept a new field with one of those numbers.
  EXPECT_EQ(result->reserved_range_count(), 0);
}

TEST(VarnJobsSearchFile, MarksAndTheMethod) {
  // The request's organization_id is the one marked field; the reply and the hit records carry no
  // marks.
  testsupport::ExpectRowsByKey(testsupport::MarkedFields(JobsSearchFile()),
                               {{"SearchVarnJobsRequest", {"organization_id: REQUIRED AUTH_ID"}}});
  // The organization comes from the path and the query from the body. Access is READ on
  // VARN_RUNNER, the same permission that listing jobs needs, but without classic_public.
  testsupport::ExpectRows(
      testsupport::MethodRows(JobsSearchFile()),
      std::vector<MethodRow>{{"VarnJobsSearchService", "SearchVarnJobs", "SearchVarnJobsRequest",
                              "SearchVarnJobsResponse",
                              "POST /v1/organizations/{organization_id}/varn/jobs-search body *",
                              "rbac READ VARN_RUNNER"}});
  // The row above holds the short service name, so the package is checked separately.
  EXPECT_EQ(JobsSearchFile()->service(0)->full_name(), "api.varn.VarnJobsSearchService");
}

}  // namespace
