// Start-up rows of the job-service package that the golden rows do not show:
// a compiled program, which patterns a request path and verb match, and
// lookups in the filters and permission tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "schema/startup/startup.h"
#include "schema/startup/store_testing.h"

namespace schema::startup {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Started;

TEST(VarnStartup, CompiledProgram) {
  const Route* logs_start = Started().FindRoute("/api.varn.VarnJobBroker/StartVarnJobStepLogs");
  ASSERT_NE(logs_start, nullptr);
  EXPECT_THAT(logs_start->pattern.Input().pool,
              ElementsAre("v1", "organizations", "organization_id", "varn", "jobs", "job_id",
                          "steps", "step_idx", "logs"));
  EXPECT_THAT(logs_start->pattern.Input().ops,
              ElementsAre(2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 2, 4, 1, 0, 4, 1, 5, 5, 2, 6, 1, 0, 4,
                          1, 5, 7, 2, 8));
  EXPECT_EQ(logs_start->pattern.Verb(), "start");
}

TEST(VarnStartup, APathMatchesByItsVerb) {
  const testing::PathCase cases[] = {
      {"varn/runners/r1", {"VarnJobBroker/Poll#0"}, {{"runner_id", "r1"}}, "poll"},
      {"varn/runners/r1", {"VarnJobBroker/RemoveThisVarnRunner#0"}, {{"runner_id", "r1"}}},
      {"/v1/organizations/o1/varn/jobs/j1/steps/0/logs",
       {"VarnJobBroker/CompleteVarnJobStepLogs#0"},
       {{"organization_id", "o1"}, {"job_id", "j1"}, {"step_idx", "0"}},
       "complete"},
      // One template, two methods told apart by the HTTP method alone.
      {"/v1/organizations/o1/varn/runners/r1",
       {"VarnRunnerRegistry/GetVarnRunner#0", "VarnRunnerRegistry/DeleteVarnRunner#0"},
       {{"organization_id", "o1"}, {"runner_id", "r1"}}},
      {"/v1/organizations/o1/varn/jobs/j1",
       {"VarnJobSink/StageVarnJob#0"},
       {{"organization_id", "o1"}, {"job_id", "j1"}},
       "stage"},
      {"varn/runners/r1", {}, {}, "stage"},
  };
  const FileTables* t = Started().File("varn/varn_service.proto");
  ASSERT_NE(t, nullptr);
  testing::ExpectMatching(std::span(t, 1), cases);
}

// A query key organization_id is skipped, so the path's value stands; the
// other fields, nested ones included, come from the query.
TEST(VarnStartup, FilterLeavesNestedFieldsToTheQuery) {
  const Filter* jobs = Started().FindFilter("/api.varn.VarnJobRegistry/ListVarnJobs");
  ASSERT_NE(jobs, nullptr);
  EXPECT_TRUE(jobs->filter.Skips("organization_id"));
  for (const char* left : {"runner_id", "filter_states", "pagination", "pagination.page"}) {
    EXPECT_FALSE(jobs->filter.Skips(left)) << left;
  }
}

// An exempt method has its key with an empty list: found, not missing.
TEST(VarnStartup, PermissionLookups) {
  const auto* broker = Started().FindPermissionTable("api.varn.VarnJobBroker");
  ASSERT_NE(broker, nullptr);
  const auto* poll = broker->Find("/api.varn.VarnJobBroker/Poll");
  ASSERT_NE(poll, nullptr);
  EXPECT_THAT(*poll, IsEmpty());
  EXPECT_EQ(broker->Find("/api.varn.VarnJobSink/CreateVarnJob"), nullptr);
  EXPECT_EQ(Started().FindRoute("/api.varn.VarnRunnerRegistry/ListVarnRunnerLabels"), nullptr);
}

}  // namespace
}  // namespace schema::startup
