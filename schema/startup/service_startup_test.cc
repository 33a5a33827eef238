// Start-up rows of the services package that the golden rows do not show:
// which patterns a request path matches, what a filter leaves to the query
// string, and lookups in the permission tables (spot programs are in
// testdata/api.service/programs.rows).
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
using testing::Started;

// The verb is not part of a pattern, so one path can match several methods:
// the HTTP method tells them apart, and for some paths not even that (a
// service id "statuses").
TEST(ServiceStartup, PathsMatch) {
  const testing::PathCase cases[] = {
      {"/v1/resources/o1/services",
       {"ServiceEndpoint/AddService#0", "ServiceEndpoint/ListServices#0"},
       {{"org_id", "o1"}}},
      {"/v1/organizations/o1/services/s1",
       {"ServiceEndpoint/GetService#1", "ServiceEndpoint/UpdateService#1",
        "ServiceEndpoint/DeleteService#0"},
       {{"org_id", "o1"}, {"service_id", "s1"}}},
      {"/v1/resources/o1/components/c1/statuses",
       {"ServiceEndpoint/AddServiceStatus#1", "ServiceEndpoint/GetServiceStatus#1"},
       {{"org_id", "o1"}, {"component_id", "c1"}}},
      {"/v1/resources/o1/services/statuses",
       {"ServiceEndpoint/GetService#0", "ServiceEndpoint/UpdateService#0",
        "ServiceEndpoint/ListServiceStatuses#0"},
       {{"org_id", "o1"}, {"service_id", "statuses"}}},
      {"/v1/resources/r1/components/statuses/events",
       {"ServiceEndpoint/StreamServiceStatusEvents#1"},
       {{"resource_id", "r1"}}},
      {"/v1/resources/o1/services/s1/statuses/events", {}, {}},
      {"/v1/organizations/o1/components/statuses", {}, {}},
  };
  const FileTables* t = Started().File("service/service.proto");
  ASSERT_NE(t, nullptr);
  testing::ExpectMatching(std::span(t, 1), cases);
}

TEST(ServiceStartup, FilterAndPermissionLookups) {
  // The path fills org_id; the filter leaves type_filter to the query.
  const Filter* services = Started().FindFilter("/api.service.ServiceEndpoint/ListServices", 1);
  ASSERT_NE(services, nullptr);
  EXPECT_TRUE(services->filter.Skips("org_id"));
  EXPECT_FALSE(services->filter.Skips("type_filter"));
  EXPECT_EQ(Started().FindFilter("/api.service.ServiceEndpoint/GetService"), nullptr);
  // The first binding of GetAutomationRun leaves run_attempt to the query
  // string; the attempt binding has its path fill it and has no filter.
  const Filter* run = Started().FindFilter("/api.service.AutomationService/GetAutomationRun");
  ASSERT_NE(run, nullptr);
  EXPECT_TRUE(run->filter.Skips("run_id"));
  EXPECT_FALSE(run->filter.Skips("run_attempt"));
  EXPECT_EQ(Started().FindFilter("/api.service.AutomationService/GetAutomationRun", 1), nullptr);
  // A pattern and a permission entry, but no filter.
  EXPECT_EQ(Started().FindFilter("/api.service.PullRequestService/GetPullRequests"), nullptr);
  const auto* branches = Started().FindPermissionTable("api.service.BranchService");
  ASSERT_NE(branches, nullptr);
  ASSERT_EQ(branches->Entries().size(), 1u);
  const auto* list = branches->Find("/api.service.BranchService/ListBranches");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().action(), api::auth::permission::READ);
  EXPECT_EQ(list->front().type(), api::auth::permission::RESOURCE);
  EXPECT_EQ(Started().FindPermissionTable("api.service.ServiceEndpoint"), nullptr);
}

// The automation, run, branch and pull-request patterns across the package:
// one template serves several methods, the same field sits under two path
// words, and a last word is a plain segment, never a verb.
TEST(ServiceStartup, AutomationPathsMatch) {
  const std::string run = "/v1/organizations/o/components/c/automations/a/runs/r";
  const testing::PathCase cases[] = {
      {"/v1/organizations/o/services/s/automations/a",
       {"AutomationService/GetServiceAutomation#0", "AutomationService/UpdateAutomation#0",
        "AutomationService/DeleteAutomation#0"},
       {{"org_id", "o"}, {"service_id", "s"}, {"automation_id", "a"}}},
      {"/v1/organizations/o/services/s/automations/a/runs/r/attempts/2",
       {"AutomationService/GetAutomationRun#1"},
       {{"org_id", "o"},
        {"service_id", "s"},
        {"automation_id", "a"},
        {"run_id", "r"},
        {"run_attempt", "2"}}},
      {"/v1/organizations/o/services/c/runs",
       {"AutomationService/ListServiceRuns#0"},
       {{"org_id", "o"}, {"component_id", "c"}}},
      {"/v1/organizations/o/components/c/runs",
       {"AutomationService/ListServiceRuns#1"},
       {{"org_id", "o"}, {"component_id", "c"}}},
      {run + "/attempts/1/jobs/j/approve",
       {"AutomationRunService/ApproveManualGate#0"},
       {{"org_id", "o"},
        {"component_id", "c"},
        {"automation_id", "a"},
        {"run_id", "r"},
        {"run_attempt", "1"},
        {"job_id", "j"}}},
      {run + "/rerun",
       {"AutomationRunService/RerunAutomation#0"},
       {{"org_id", "o"}, {"component_id", "c"}, {"automation_id", "a"}, {"run_id", "r"}}},
      {"/v1/organizations/o/components/c/triggerTechScan",
       {"AutomationRunService/TriggerTechScan#0"},
       {{"org_id", "o"}, {"component_id", "c"}}},
      {"/v3/components/c/trigger",
       {"AutomationRunService/TriggerAutomationByBranchAndWFName#0"},
       {{"component_id", "c"}}},
      {"/v2/components/c/trigger",
       {"AutomationRunService/TriggerAutomationByBranchAndWFName#1"},
       {{"component_id", "c"}}},
      {"/v1/runs/res/events", {"AutomationRunService/GetEvents#0"}, {{"resource_id", "res"}}},
      {"/v4/automations/a/runs/r/attempts/1/jobs/j/policy-gate/check",
       {"AutomationRunService/CheckPolicyGatePermission#0"},
       {{"automation_id", "a"}, {"run_id", "r"}, {"run_attempt", "1"}, {"job_id", "j"}}},
      {"/v1/organizations/o/services/s/branches",
       {"BranchService/ListBranches#0"},
       {{"org_id", "o"}, {"service_id", "s"}}},
      {"/v1/pullrequests/s", {"PullRequestService/GetPullRequests#0"}, {{"service_id", "s"}}},
      {"/v1/organizations/o/flag-cleanup",
       {"AutomationRunService/TriggerFlagCleanup#0"},
       {{"org_id", "o"}}},
      {"/v1/pullrequests/s/automations", {}, {}},
  };
  const PackageTables* p = Started().Package("api.service");
  ASSERT_NE(p, nullptr);
  testing::ExpectMatching(p->files, cases);
}

}  // namespace
}  // namespace schema::startup
