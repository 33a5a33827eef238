// The start-up tables of the job-service package api.varn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "schema/startup/startup.h"
#include "schema/startup/store_testing.h"

namespace schema::startup {
namespace {

using ::testing::ElementsAre;
using testing::ExpectEnumMaps;
using ::testing::IsEmpty;
using testing::Row;
using testing::Rows;
using testing::Started;
using Action = api::auth::permission::PermissionAction;
using Type = api::auth::permission::ApiType;

const FileTables& VarnService() {
  const FileTables* t = Started().File("varn/varn_service.proto");
  EXPECT_NE(t, nullptr);
  static const FileTables none;
  return t == nullptr ? none : *t;
}

// A pattern as its rows are written: the literal words and {captured}
// variables in path order.
std::vector<std::string> Words(const routes::Pattern& p) {
  const auto& in = p.Input();
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < in.ops.size(); i += 2) {
    const auto operand = static_cast<size_t>(in.ops[i + 1]);
    if (in.ops[i] == 2) out.push_back(in.pool[operand]);
    if (in.ops[i] == 5) out.push_back("{" + in.pool[operand] + "}");
  }
  return out;
}

TEST(VarnStartup, FileTables) {
  const FileTables& t = VarnService();
  EXPECT_EQ(t.enum_infos.size(), 6u);
  ASSERT_EQ(t.message_infos.size(), 52u);
  EXPECT_EQ(t.message_infos[0]->name(), "VarnJobStepCommand");
  EXPECT_EQ(t.message_infos[45]->name(), "CompleteVarnJobStepLogsRequest");
  for (size_t i = 46; i < 52; ++i) {
    EXPECT_TRUE(t.message_infos[i]->options().map_entry()) << t.message_infos[i]->full_name();
  }
  std::vector<std::string> maps, tables;
  for (const auto& m : t.enum_maps) maps.push_back(m.enum_name);
  for (const auto& p : t.permission_tables) tables.push_back(p.service);
  EXPECT_THAT(maps, ElementsAre("api.varn.VarnJobState", "api.varn.VarnJobStepState",
                                "api.varn.Result", "api.varn.VarnJobOrigin",
                                "api.varn.VarnJobExecutionMode", "api.varn.VarnRunnerState"));
  EXPECT_THAT(tables, ElementsAre("api.varn.VarnJobBroker", "api.varn.VarnJobSink",
                                  "api.varn.VarnJobRegistry", "api.varn.VarnRunnerRegistry"));
}

TEST(VarnStartup, SixteenRoutePatternsInServiceAndMethodOrder) {
  struct RouteRow {
    std::string method;
    std::vector<std::string> words;
    std::string verb;
  };
  const std::vector<std::string> job = {"v1",   "organizations", "{organization_id}",
                                        "varn", "jobs",          "{job_id}"};
  auto with = [](std::vector<std::string> base, std::initializer_list<std::string> more) {
    base.insert(base.end(), more);
    return base;
  };
  const std::vector<std::string> step = with(job, {"steps", "{step_idx}"});
  const std::vector<std::string> logs = with(step, {"logs"});
  const std::vector<std::string> jobs = {"v1", "organizations", "{organization_id}", "varn",
                                         "jobs"};
  const std::vector<std::string> runners = {"v1", "organizations", "{organization_id}", "varn",
                                            "runners"};
  const RouteRow rows[] = {
      {"/api.varn.VarnJobBroker/RemoveThisVarnRunner", {"varn", "runners", "{runner_id}"}, ""},
      {"/api.varn.VarnJobBroker/Poll", {"varn", "runners", "{runner_id}"}, "poll"},
      {"/api.varn.VarnJobBroker/CompleteVarnJob", job, "complete"},
      {"/api.varn.VarnJobBroker/StartVarnJobStep", step, "start"},
      {"/api.varn.VarnJobBroker/CompleteVarnJobStep", step, "complete"},
      {"/api.varn.VarnJobBroker/StartVarnJobStepLogs", logs, "start"},
      {"/api.varn.VarnJobBroker/CompleteVarnJobStepLogs", logs, "complete"},
      {"/api.varn.VarnJobSink/CreateVarnJob", jobs, ""},
      {"/api.varn.VarnJobSink/CancelVarnJob", job, "cancel"},
      {"/api.varn.VarnJobSink/StageVarnJob", job, "stage"},
      {"/api.varn.VarnJobRegistry/ListVarnJobs", jobs, ""},
      {"/api.varn.VarnJobRegistry/GetVarnJob", job, ""},
      {"/api.varn.VarnRunnerRegistry/CreateVarnRunner", runners, ""},
      {"/api.varn.VarnRunnerRegistry/ListVarnRunners", runners, ""},
      {"/api.varn.VarnRunnerRegistry/GetVarnRunner", with(runners, {"{runner_id}"}), ""},
      {"/api.varn.VarnRunnerRegistry/DeleteVarnRunner", with(runners, {"{runner_id}"}), ""},
  };
  const FileTables& t = VarnService();
  ASSERT_EQ(t.routes.size(), std::size(rows));
  for (size_t i = 0; i < t.routes.size(); ++i) {
    const Route& r = t.routes[i];
    EXPECT_EQ(r.binding.method, rows[i].method);
    EXPECT_EQ(Words(r.pattern), rows[i].words) << rows[i].method;
    EXPECT_EQ(r.pattern.Verb(), rows[i].verb) << rows[i].method;
    EXPECT_EQ(r.pattern.Input().version, 1) << rows[i].method;
  }
  EXPECT_EQ(Started().FindRoute("/api.varn.VarnRunnerRegistry/ListVarnRunnerLabels"), nullptr);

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
  struct Case {
    const char* path;
    const char* verb;
    std::vector<std::string> matching;  // methods whose pattern matches
    routes::Bindings bindings;          // of the first of them
  };
  const Case cases[] = {
      {"varn/runners/r1", "poll", {"/api.varn.VarnJobBroker/Poll"}, {{"runner_id", "r1"}}},
      {"varn/runners/r1",
       "",
       {"/api.varn.VarnJobBroker/RemoveThisVarnRunner"},
       {{"runner_id", "r1"}}},
      {"/v1/organizations/o1/varn/jobs/j1/steps/0/logs",
       "complete",
       {"/api.varn.VarnJobBroker/CompleteVarnJobStepLogs"},
       {{"organization_id", "o1"}, {"job_id", "j1"}, {"step_idx", "0"}}},
      // One template, two methods told apart by the HTTP method alone.
      {"/v1/organizations/o1/varn/runners/r1",
       "",
       {"/api.varn.VarnRunnerRegistry/GetVarnRunner",
        "/api.varn.VarnRunnerRegistry/DeleteVarnRunner"},
       {{"organization_id", "o1"}, {"runner_id", "r1"}}},
      {"/v1/organizations/o1/varn/jobs/j1",
       "stage",
       {"/api.varn.VarnJobSink/StageVarnJob"},
       {{"organization_id", "o1"}, {"job_id", "j1"}}},
      {"varn/runners/r1", "stage", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> matching;
    routes::Bindings first;
    for (const Route& r : VarnService().routes) {
      if (auto b = r.pattern.Match(c.path, c.verb)) {
        if (matching.empty()) first = *b;
        matching.push_back(r.binding.method);
      }
    }
    EXPECT_EQ(matching, c.matching) << c.path << ":" << c.verb;
    EXPECT_EQ(first, c.bindings) << c.path << ":" << c.verb;
  }
  const Route* remove = Started().FindRoute("/api.varn.VarnJobBroker/RemoveThisVarnRunner");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->binding.http_method, "DELETE");
}

TEST(VarnStartup, QueryParameterFilters) {
  const FileTables& t = VarnService();
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const Filter& f : t.filters) got.emplace_back(f.binding.method, f.filter.Fields());
  using F = std::pair<std::string, std::vector<std::string>>;
  EXPECT_THAT(got,
              ElementsAre(F{"/api.varn.VarnJobRegistry/ListVarnJobs", {"organization_id"}},
                          F{"/api.varn.VarnRunnerRegistry/ListVarnRunners", {"organization_id"}}));
  // A query key organization_id is skipped, so the path's value stands; the
  // other fields come from the query.
  const Filter* jobs = Started().FindFilter("/api.varn.VarnJobRegistry/ListVarnJobs");
  ASSERT_NE(jobs, nullptr);
  EXPECT_TRUE(jobs->filter.Skips("organization_id"));
  for (const char* left : {"runner_id", "filter_states", "pagination", "pagination.page"}) {
    EXPECT_FALSE(jobs->filter.Skips(left)) << left;
  }
  EXPECT_THAT(jobs->filter.Base(), ElementsAre(1, 1, 0));
  EXPECT_THAT(jobs->filter.Check(), ElementsAre(0, 1, 2));
}

TEST(VarnStartup, PermissionTables) {
  const std::pair<Action, Type> read = {Action::READ, Type::VARN_RUNNER};
  const std::pair<Action, Type> del = {Action::DELETE, Type::VARN_RUNNER};
  struct Case {
    std::string service;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"api.varn.VarnJobBroker",
       {{"/api.varn.VarnJobBroker/RemoveThisVarnRunner", {}},
        {"/api.varn.VarnJobBroker/Poll", {}},
        {"/api.varn.VarnJobBroker/CompleteVarnJob", {}},
        {"/api.varn.VarnJobBroker/StartVarnJobStep", {}},
        {"/api.varn.VarnJobBroker/CompleteVarnJobStep", {}},
        {"/api.varn.VarnJobBroker/StartVarnJobStepLogs", {}},
        {"/api.varn.VarnJobBroker/CompleteVarnJobStepLogs", {}}}},
      {"api.varn.VarnJobSink",
       {{"/api.varn.VarnJobSink/CreateVarnJob", {}},
        {"/api.varn.VarnJobSink/CancelVarnJob", {}},
        {"/api.varn.VarnJobSink/StageVarnJob", {}}}},
      {"api.varn.VarnJobRegistry",
       {{"/api.varn.VarnJobRegistry/ListVarnJobs", {read}},
        {"/api.varn.VarnJobRegistry/GetVarnJob", {read}}}},
      {"api.varn.VarnRunnerRegistry",
       {{"/api.varn.VarnRunnerRegistry/CreateVarnRunner", {}},
        {"/api.varn.VarnRunnerRegistry/ListVarnRunners", {read}},
        {"/api.varn.VarnRunnerRegistry/GetVarnRunner", {read}},
        {"/api.varn.VarnRunnerRegistry/DeleteVarnRunner", {del}},
        {"/api.varn.VarnRunnerRegistry/ListVarnRunnerLabels", {}}}},
  };
  for (const Case& c : cases) {
    const MethodPermissionTable* t = Started().FindPermissionTable(c.service);
    ASSERT_NE(t, nullptr) << c.service;
    EXPECT_EQ(Rows(*t), c.rows) << c.service;
  }
  // An exempt method has its key with an empty list: found, not missing.
  const auto* broker = Started().FindPermissionTable("api.varn.VarnJobBroker");
  ASSERT_NE(broker, nullptr);
  const auto* poll = broker->Find("/api.varn.VarnJobBroker/Poll");
  ASSERT_NE(poll, nullptr);
  EXPECT_THAT(*poll, IsEmpty());
  EXPECT_EQ(broker->Find("/api.varn.VarnJobSink/CreateVarnJob"), nullptr);
}

TEST(VarnStartup, EnumMaps) {
  using Names = std::map<int32_t, std::string>;
  struct Case {
    std::string enum_name;
    Names names;
  };
  const Case cases[] = {
      {"api.varn.VarnJobState",
       {{0, "VARN_JOB_UNKNOWN"},
        {1, "VARN_JOB_CREATED"},
        {2, "VARN_JOB_ASSIGNED"},
        {3, "VARN_JOB_DISPATCHED"},
        {4, "VARN_JOB_COMPLETED"},
        {5, "VARN_JOB_STAGED"}}},
      {"api.varn.VarnJobStepState",
       {{0, "VARN_JOB_STEP_UNKNOWN"},
        {1, "VARN_JOB_STEP_PENDING"},
        {2, "VARN_JOB_STEP_RUNNING"},
        {3, "VARN_JOB_STEP_COMPLETED"}}},
      {"api.varn.Result",
       {{0, "RESULT_UNKNOWN"},
        {1, "RESULT_SUCCESS"},
        {2, "RESULT_FAILURE"},
        {3, "RESULT_ABORTED"},
        {4, "RESULT_SKIPPED"},
        {5, "RESULT_TIMED_OUT"},
        {6, "RESULT_ERRORED"}}},
      {"api.varn.VarnJobOrigin",
       {{0, "VARN_JOB_ORIGIN_OTHER"},
        {1, "VARN_JOB_ORIGIN_WORKFLOW_JOB"},
        {2, "VARN_JOB_ORIGIN_SCM_OPERATION"},
        {3, "VARN_JOB_ORIGIN_WORKFLOW_FETCH"},
        {4, "VARN_JOB_ORIGIN_JIRA_OPERATION"}}},
      {"api.varn.VarnJobExecutionMode", {{0, "MODE_UNKNOWN"}, {1, "NATIVE"}, {2, "CONTAINER"}}},
      {"api.varn.VarnRunnerState",
       {{0, "VARN_RUNNER_STATE_UNDEFINED"},
        {1, "VARN_RUNNER_STATE_IDLE"},
        {2, "VARN_RUNNER_STATE_BUSY"},
        {3, "VARN_RUNNER_STATE_OFFLINE"},
        {4, "VARN_RUNNER_STATE_STALLED"}}},
  };
  for (const Case& c : cases) {
    ExpectEnumMaps(c.enum_name, c.names);
  }
}

}  // namespace
}  // namespace schema::startup
