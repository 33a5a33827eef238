// Start-up rows of the run search and the job search that the golden rows do
// not show: which patterns a request path matches, lookups in the filter and
// permission tables, and the file start-ups that register a same-package
// import first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "schema/registration.h"
#include "schema/startup/startup.h"
#include "schema/startup/store_testing.h"

namespace schema::startup {
namespace {

using ::testing::ElementsAre;
using testing::Started;

TEST(SearchStartup, PathsMatch) {
  const testing::PathCase search[] = {
      {"/v1/search/runs", {"RunsSearchService/SearchRuns#0"}, {}},
      {"/v1/resources/r1/search-filter",
       {"RunsSearchService/SearchFilter#0"},
       {{"resource_id", "r1"}}},
      {"/v1/resources/r1/r2/search-filter", {}, {}},
      {"/v1/search/runs/r1", {}, {}},
  };
  // The job search's last word is a path word, not a job id: only the job
  // registry's GetVarnJob takes "jobs" plus an id.
  const testing::PathCase varn[] = {
      {"/v1/organizations/o1/varn/jobs-search",
       {"VarnJobsSearchService/SearchVarnJobs#0"},
       {{"organization_id", "o1"}}},
      {"/v1/organizations/o1/varn/jobs/jobs-search",
       {"VarnJobRegistry/GetVarnJob#0"},
       {{"organization_id", "o1"}, {"job_id", "jobs-search"}}},
  };
  const PackageTables* p = Started().Package("api.search");
  ASSERT_NE(p, nullptr);
  testing::ExpectMatching(p->files, search);
  const PackageTables* v = Started().Package("api.varn");
  ASSERT_NE(v, nullptr);
  testing::ExpectMatching(v->files, varn);
}

TEST(SearchStartup, FilterAndPermissionLookups) {
  const Filter* filter = Started().FindFilter("/api.search.RunsSearchService/SearchFilter");
  ASSERT_NE(filter, nullptr);
  EXPECT_TRUE(filter->filter.Skips("resource_id"));
  for (const char* left : {"filter", "filter.types", "pagination", "pagination.page"}) {
    EXPECT_FALSE(filter->filter.Skips(left)) << left;
  }
  // Whole-body bindings have none.
  EXPECT_EQ(Started().FindFilter("/api.search.RunsSearchService/SearchRuns"), nullptr);
  EXPECT_EQ(Started().FindFilter("/api.varn.VarnJobsSearchService/SearchVarnJobs"), nullptr);

  struct Case {
    std::string service;
    std::string method;
    api::auth::permission::PermissionAction action;
    api::auth::permission::ApiType type;
  };
  const Case cases[] = {
      {"api.search.RunsSearchService", "SearchRuns", api::auth::permission::READ,
       api::auth::permission::AUTOMATION},
      {"api.search.RunsSearchService", "SearchFilter", api::auth::permission::READ,
       api::auth::permission::RESOURCE},
      {"api.varn.VarnJobsSearchService", "SearchVarnJobs", api::auth::permission::READ,
       api::auth::permission::VARN_RUNNER},
  };
  for (const Case& c : cases) {
    const auto* table = Started().FindPermissionTable(c.service);
    ASSERT_NE(table, nullptr) << c.service;
    const auto* list = table->Find("/" + c.service + "/" + c.method);
    ASSERT_NE(list, nullptr) << c.method;
    ASSERT_EQ(list->size(), 1u) << c.method;
    EXPECT_EQ(list->front().action(), c.action) << c.method;
    EXPECT_EQ(list->front().type(), c.type) << c.method;
  }
  // The job search's table is its own, apart from the job service's.
  const auto* jobs = Started().FindPermissionTable("api.varn.VarnJobsSearchService");
  ASSERT_NE(jobs, nullptr);
  EXPECT_EQ(jobs->Entries().size(), 1u);
  EXPECT_EQ(jobs->Find("/api.varn.VarnJobRegistry/ListVarnJobs"), nullptr);
}

// A file start-up registers the same-package file it imports first; run
// again, or for the import afterwards, it does nothing. Needs a process in
// which nothing has been registered (CTest gives each case its own).
TEST(SearchFileStartups, RegisterTheirSamePackageImportFirst) {
  if (!RegisteredFiles().empty()) GTEST_SKIP() << "needs a process of its own";
  EXPECT_TRUE(RegisterFile("varn/varn_jobs_search.proto"));
  EXPECT_THAT(RegisteredFiles(),
              ElementsAre("varn/varn_service.proto", "varn/varn_jobs_search.proto"));
  EXPECT_FALSE(RegisterFile("varn/varn_jobs_search.proto"));
  EXPECT_FALSE(RegisterFile("varn/varn_service.proto"));

  EXPECT_TRUE(RegisterFile("search/runs_search.proto"));
  EXPECT_FALSE(RegisterFile("search/search.proto"));
  EXPECT_THAT(RegisteredFiles(),
              ElementsAre("varn/varn_service.proto", "varn/varn_jobs_search.proto",
                          "search/search.proto", "search/runs_search.proto"));
  for (const std::string& path : RegisteredFiles()) {
    EXPECT_NE(RegisteredFile(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace schema::startup
