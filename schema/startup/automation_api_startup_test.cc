// The start-up of the source-control, pipeline and services packages: their
// file tables and enum maps; and the route patterns, query-parameter filters
// and permission tables of every package with golden rows in a schema
// directory (proto/<dir>/testdata/: routes.txt, filters.txt, permissions.txt).
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "schema/registration.h"
#include "schema/startup/startup.h"
#include "schema/startup/store_testing.h"
#include "testsupport/schema_rows.h"

namespace schema::startup {
namespace {

using google::protobuf::DescriptorPool;
using ::testing::ElementsAre;
using testing::ExpectEnumMaps;
using ::testing::IsEmpty;
using testing::Started;

// The whitespace-separated rows of one kind of golden file ("routes.txt"),
// of every schema directory that has one. A row with a column count outside
// [min, max] fails the test.
std::vector<std::vector<std::string>> ReadRows(const std::string& name, size_t min, size_t max) {
  std::vector<std::filesystem::path> files;
  for (const auto& dir : std::filesystem::directory_iterator(PROTO_SOURCE_DIR)) {
    const auto file = dir.path() / "testdata" / name;
    if (std::filesystem::exists(file)) files.push_back(file);
  }
  // A directory iterator gives its entries in no set order. Sorting by path makes the order of the
  // rows, and with it the numbering checks on the routes, the same on every machine.
  std::sort(files.begin(), files.end());
  std::vector<std::vector<std::string>> rows;
  for (const auto& file : files) {
    for (const std::string& line : testsupport::ReadRowFile(file.string())) {
      std::vector<std::string> row;
      std::stringstream cells(line);
      for (std::string cell; cells >> cell;) row.push_back(cell);
      // A row of the wrong width is reported here and then left out, so callers index only rows
      // whose column count lies within the limits they passed.
      EXPECT_TRUE(row.size() >= min && row.size() <= max) << file << ": " << line;
      if (row.size() >= min && row.size() <= max) rows.push_back(std::move(row));
    }
  }
  return rows;
}

// An unknown service fails the test and gives an empty package name, so the caller carries on and
// files its row under "".
std::string PackageOf(const std::string& service) {
  const auto* s = DescriptorPool::generated_pool()->FindServiceByName(service);
  EXPECT_NE(s, nullptr) << service;
  return s == nullptr ? "" : s->file()->package();
}

// Empty parts in the middle are kept and one after a final separator is not: "a,,b" gives three
// parts, "a," gives one. An empty text gives no parts at all.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

// A pattern as its template reads: the literal words and {captured}
// variables in path order.
std::vector<std::string> Words(const routes::Pattern& p) {
  const auto& in = p.Input();
  std::vector<std::string> out;
  // The program is a flat list of pairs, a code and then its operand, hence the step of two. Only
  // codes 2 and 5 use the operand as an index into the pool; the other pairs are passed over, as
  // they add no word. With the pool v1, resources, org_id, the pairs 2 0, 2 1, 1 0, 4 1, 5 2 read
  // as v1, resources, {org_id}.
  for (size_t i = 0; i + 1 < in.ops.size(); i += 2) {
    const auto operand = static_cast<size_t>(in.ops[i + 1]);
    if (in.ops[i] == 2) out.push_back(in.pool[operand]);
    if (in.ops[i] == 5) out.push_back("{" + in.pool[operand] + "}");
  }
  return out;
}

// One row of routes.txt. The number ties the files together: a row of filters.txt names its route
// by it, and the numbers run on without a gap within a package.
struct GoldenRoute {
  int no;
  std::string method;  // full method name
  size_t binding;      // 0 for the first, then the additional ones in order
  std::string verb, path, body;
};

// Golden routes by package, in file order.
std::map<std::string, std::vector<GoldenRoute>> GoldenRoutes() {
  std::map<std::string, std::vector<GoldenRoute>> out;
  std::map<std::string, size_t> bindings_seen;
  for (const auto& r : ReadRows("routes.txt", 7, 7)) {
    const std::string method = "/" + r[1] + "/" + r[2];
    // The file does not state the index, so it is counted: the first row of a method gets 0, its
    // next row 1. The word in the fourth column must agree with that count, which catches an
    // additional binding listed before the first one.
    const size_t index = bindings_seen[method]++;
    EXPECT_EQ(r[3], index == 0 ? "first" : "additional") << method;
    // The columns are number, service, method, first or additional, verb, path and body. The row
    // format cannot hold an empty cell, since cells are split at white space, so a missing body is
    // written "none" and turned back into an empty text here.
    out[PackageOf(r[1])].push_back(
        {std::stoi(r[0]), method, index, r[4], r[5], r[6] == "none" ? "" : r[6]});
  }
  return out;
}

// Routes of all files of the package in one list, file by file, so that they can be compared with
// the golden rows by position. The pointers lead into the tables of the started store and own
// nothing.
std::vector<const Route*> StoreRoutes(const std::string& package) {
  std::vector<const Route*> out;
  const PackageTables* p = Started().Package(package);
  EXPECT_NE(p, nullptr) << package;
  if (p == nullptr) return out;
  for (const FileTables& f : p->files) {
    for (const Route& r : f.routes) out.push_back(&r);
  }
  return out;
}

// Pins the number of entries each file adds to the store, and the order of the files within a
// package. Adding an enum, message, route or filter to one of these schemas means changing its row
// here.
TEST(AutomationApiStartup, FileTablesAndTheirOrder) {
  struct Case {
    std::string path;
    size_t enums, messages, routes, filters;
    std::string last_message;  // full name of the last message-info entry
  };
  const std::map<std::string, std::vector<Case>> packages = {
      {"api.scm.commit", {{"scm/commit/commit.proto", 0, 2, 0, 0, "api.scm.commit.ScmCommit"}}},
      {"api.scm.event",
       {{"scm/event/event.proto", 4, 15, 0, 0, "api.scm.event.ScmEvent.IdentityClaimsEntry"}}},
      // In the order of the file names: a hyphen sorts before the point.
      {"api.pipeline",
       {{"pipeline/external-run-status.proto", 1, 0, 0, 0, ""},
        {"pipeline/invoke.proto", 0, 1, 0, 0, "api.pipeline.PipelineKickOffRequest"},
        {"pipeline/job.proto", 0, 2, 0, 0, "api.pipeline.Job"},
        {"pipeline/pipeline-run.proto", 0, 1, 0, 0, "api.pipeline.PipelineRun"},
        {"pipeline/pipeline.proto", 0, 1, 0, 0, "api.pipeline.Pipeline"},
        {"pipeline/stage-status.proto", 0, 1, 0, 0, "api.pipeline.StageStatus"},
        {"pipeline/stage.proto", 1, 2, 0, 0, "api.pipeline.Stage"},
        {"pipeline/status.proto", 1, 0, 0, 0, ""},
        {"pipeline/step.proto", 0, 1, 0, 0, "api.pipeline.Step"}}},
      {"api.service",
       {{"service/service.proto", 3, 17, 17, 2, "api.service.ComponentStatus.MetadataEntry"}}},
  };
  for (const auto& [package, cases] : packages) {
    const PackageTables* p = Started().Package(package);
    ASSERT_NE(p, nullptr) << package;
    // Has to stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(p->files.size(), cases.size()) << package;
    for (size_t i = 0; i < cases.size(); ++i) {
      const FileTables& t = p->files[i];
      const Case& c = cases[i];
      SCOPED_TRACE(c.path);
      EXPECT_EQ(t.path, c.path);
      EXPECT_EQ(t.enum_infos.size(), c.enums);
      EXPECT_EQ(t.message_infos.size(), c.messages);
      EXPECT_THAT(t.extension_infos, IsEmpty());
      EXPECT_EQ(t.routes.size(), c.routes);
      EXPECT_EQ(t.filters.size(), c.filters);
      EXPECT_THAT(t.permission_tables, IsEmpty());
      // A file without messages is compared as "", since back() on an empty list is undefined.
      // pipeline/status.proto, with one enum and no message, takes this way.
      EXPECT_EQ(t.message_infos.empty() ? "" : t.message_infos.back()->full_name(), c.last_message);
    }
  }
}

// Same-package imports are registered first; the other files by name.
TEST(AutomationApiStartup, RegistrationOrder) {
  // Called for its effect alone: the store has to be started before the list of registered files
  // is read.
  Started();
  const std::vector<std::string> all = RegisteredFiles();
  auto in_order = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& f : all) {
      if (f.starts_with(prefix)) out.push_back(f);
    }
    return out;
  };
  // Here pipeline/step.proto stands before pipeline/job.proto, against the alphabet, because
  // imports from the same package go first. The file tables of the same package are in plain name
  // order, so the two orders must not be mixed up.
  EXPECT_THAT(in_order("pipeline/"),
              ElementsAre("pipeline/external-run-status.proto", "pipeline/invoke.proto",
                          "pipeline/step.proto", "pipeline/job.proto", "pipeline/status.proto",
                          "pipeline/pipeline-run.proto", "pipeline/stage.proto",
                          "pipeline/pipeline.proto", "pipeline/stage-status.proto"));
  // The position of a file in the registration order; a file that is not registered gets the size
  // of the list, one past the last position.
  auto at = [&](const std::string& path) {
    return std::find(all.begin(), all.end(), path) - all.begin();
  };
  // The commit schema comes early, the event schema after the version schema
  // it imports, the pipelines after the common types, then the services and
  // the job service.
  const std::vector<std::string> chain = {"annotations/field_behavior.proto",
                                          "scm/commit/commit.proto",
                                          "log/log.proto",
                                          "version/version.proto",
                                          "scm/event/event.proto",
                                          "property.proto",
                                          "pipeline/step.proto",
                                          "service/service.proto",
                                          "varn/varn_service.proto"};
  for (size_t i = 1; i < chain.size(); ++i) {
    // Only the order of neighbours in the chain is checked; other files may be registered between
    // them. The second check is needed because a missing file has the position all.size(), which
    // would pass as later than its predecessor.
    EXPECT_LT(at(chain[i - 1]), at(chain[i])) << chain[i];
    EXPECT_LT(at(chain[i]), static_cast<long>(all.size())) << chain[i];
  }
}

TEST(AutomationApiStartup, EnumMaps) {
  using Names = std::map<int32_t, std::string>;
  const std::map<std::string, Names> cases = {
      {"api.scm.event.ReviewStatus",
       {{0, "APPROVED"}, {1, "REJECTED"}, {2, "OPEN"}, {3, "CHANGES_REQUESTED"}}},
      {"api.scm.event.PrStatus", {{0, "PR_OPEN"}, {1, "PR_MERGED"}, {2, "PR_CLOSED"}}},
      {"api.pipeline.ExternalRunStatus", {{0, "UNKNOWN"}, {1, "DELETED"}}},
      {"api.service.ServiceType", {{0, "COMPONENT"}, {1, "APPLICATION"}}},
      {"api.service.ListServiceTypeFilter",
       {{0, "SERVICE_WITH_REPO_FILTER"},
        {1, "APPLICATION_FILTER"},
        {2, "COMPONENT_FILTER"},
        {99, "NO_FILTER"}}},
      {"api.service.ComponentStatusCode", {{0, "SUCCESS"}, {1, "SCM_TRIGGER_ERROR"}}},
  };
  for (const auto& [name, names] : cases) ExpectEnumMaps(name, names);
  // These enums are known to the store's file tables but have no name maps. api.scm.event shows
  // the difference: its file lists four enums, and only ReviewStatus and PrStatus have maps.
  for (const char* none : {"api.scm.event.ScmProvider", "api.scm.event.ScmEventType",
                           "api.pipeline.Status", "api.pipeline.StageType"}) {
    EXPECT_EQ(Started().FindEnumMaps(none), nullptr) << none;
  }
  // The maps of a file come in the enums' declaration order.
  const FileTables* service = Started().File("service/service.proto");
  ASSERT_NE(service, nullptr);
  std::vector<std::string> order;
  for (const auto& m : service->enum_maps) order.push_back(m.enum_name);
  EXPECT_THAT(order, ElementsAre("api.service.ServiceType", "api.service.ListServiceTypeFilter",
                                 "api.service.ComponentStatusCode"));
}

// Compares golden rows and store routes by position, so a route that is right but out of order
// fails too. Each row is checked twice over: the binding as declared, and the compiled pattern
// read back into words.
TEST(AutomationApiStartup, RoutePatternsAsTheGoldenRows) {
  const auto golden = GoldenRoutes();
  ASSERT_FALSE(golden.empty());
  for (const auto& [package, rows] : golden) {
    SCOPED_TRACE(package);
    const std::vector<const Route*> routes = StoreRoutes(package);
    ASSERT_EQ(routes.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const GoldenRoute& g = rows[i];
      const Route& r = *routes[i];
      SCOPED_TRACE(std::to_string(g.no) + " " + g.method);
      if (i > 0) {
        // The numbers must rise by one within a package; a row lost from the middle or two rows
        // swapped would break the run.
        EXPECT_EQ(g.no, rows[i - 1].no + 1);
      }
      EXPECT_EQ(r.binding.method, g.method);
      EXPECT_EQ(r.binding.index, g.binding);
      EXPECT_EQ(r.binding.http_method, g.verb);
      EXPECT_EQ(r.binding.path, g.path);
      EXPECT_EQ(r.binding.body, g.body);
      // The compiled pattern reads as the template, segment by segment, with
      // two numbers per literal and six per variable and no custom verb.
      std::vector<std::string> segments = Split(g.path.substr(1), '/');
      EXPECT_EQ(Words(r.pattern), segments);
      size_t variables = 0;
      for (const auto& s : segments) variables += s.starts_with('{');
      // With five segments of which one is a variable, this is 2 * 4 + 6 * 1 = 14 numbers, the
      // length of the ListServiceStatuses program spelled out in ServicePathsMatch.
      EXPECT_EQ(r.pattern.Input().ops.size(), 2 * (segments.size() - variables) + 6 * variables);
      EXPECT_EQ(r.pattern.Input().version, 1);
      EXPECT_EQ(r.pattern.Verb(), "");
    }
  }
}

TEST(AutomationApiStartup, QueryParameterFiltersAsTheGoldenRows) {
  const auto golden_routes = GoldenRoutes();
  // Points into golden_routes, which therefore has to stay unchanged and alive for as long as the
  // map is used.
  std::map<int, const GoldenRoute*> route_by_no;
  for (const auto& [package, rows] : golden_routes) {
    for (const auto& r : rows) route_by_no[r.no] = &r;
  }
  using F = std::tuple<std::string, size_t, std::vector<std::string>>;
  std::map<std::string, std::vector<F>> want;
  for (const auto& r : ReadRows("filters.txt", 5, 5)) {
    const std::string method = "/" + r[2] + "/" + r[3];
    // A filter row does not say which binding it belongs to. The route number in its second column
    // leads to the golden route, whose binding index is taken over. The method is written in both
    // files and must be the same, so a stale number is noticed.
    const auto route = route_by_no.find(std::stoi(r[1]));
    ASSERT_NE(route, route_by_no.end()) << "filter " << r[0] << ": no route " << r[1];
    EXPECT_EQ(route->second->method, method) << "filter " << r[0];
    want[PackageOf(r[2])].emplace_back(method, route->second->binding, Split(r[4], ','));
  }
  // Goes by the packages with routes, not by those with filters: for a package without filter rows
  // want[package] starts out empty, so a filter that turns up in the store there counts as
  // unexpected.
  for (const auto& [package, rows] : golden_routes) {
    SCOPED_TRACE(package);
    std::vector<F> got;
    const PackageTables* tables = Started().Package(package);
    ASSERT_NE(tables, nullptr);
    for (const FileTables& f : tables->files) {
      for (const Filter& filter : f.filters) {
        got.emplace_back(filter.binding.method, filter.binding.index, filter.filter.Fields());
      }
    }
    testsupport::ExpectRows(got, want[package]);
  }
}

TEST(AutomationApiStartup, PermissionTablesAsTheGoldenRows) {
  using testing::Grant;
  using testing::Row;
  std::map<std::string, std::map<std::string, std::vector<Row>>> want;  // package, service
  for (const auto& r : ReadRows("permissions.txt", 2, 4)) {
    auto& rows = want[PackageOf(r[0])][r[0]];
    const std::string method = "/" + r[0] + "/" + r[1];
    // Rows next to each other with the same method are gathered into one entry, one grant per row.
    // The rows of a method must therefore stand together: after another method of the service, the
    // same name would open a second entry.
    if (rows.empty() || rows.back().first != method)
      rows.emplace_back(method, std::vector<Grant>{});
    // A row of service and method alone stands for a method that is in the table with no grants,
    // which is not the same as a method left out of it.
    if (r.size() == 2) continue;
    api::auth::permission::PermissionAction action;
    api::auth::permission::ApiType type;
    // The golden file holds the names of the enum values. An unknown name makes the parse return
    // false and stops the test before the unset variable is used.
    ASSERT_TRUE(api::auth::permission::PermissionAction_Parse(r[2], &action)) << r[2];
    ASSERT_TRUE(api::auth::permission::ApiType_Parse(r[3], &type)) << r[3];
    rows.back().second.emplace_back(action, type);
  }
  for (const auto& [package, routes] : GoldenRoutes()) {
    SCOPED_TRACE(package);
    std::map<std::string, std::vector<Row>> got;
    const PackageTables* tables = Started().Package(package);
    ASSERT_NE(tables, nullptr);
    for (const FileTables& f : tables->files) {
      for (const ServicePermissions& p : f.permission_tables) {
        got[p.service] = testing::Rows(p.table);
      }
    }
    // The maps are compared whole, so a service found on one side only fails as well. A package
    // with routes but no permission rows has to have no permission table.
    EXPECT_EQ(got, want[package]);
  }
  EXPECT_EQ(Started().FindPermissionTable("api.service.ServiceEndpoint"), nullptr);
}

// Whole request paths against the ServiceEndpoint patterns. The verb is not
// part of a pattern, so one path can match several methods: the HTTP method
// tells them apart, and for some paths not even that (a service id
// "statuses").
TEST(AutomationApiStartup, ServicePathsMatch) {
  struct Case {
    std::string path;
    std::vector<std::string> matching;  // "Method#binding"
    routes::Bindings first;
  };
  // The methods are listed in the order of the store's routes, and the bindings are those of the
  // first match. For ".../services/statuses" that is GetService, so service_id is "statuses"
  // although ListServiceStatuses matches as well. An empty list means that no pattern takes the
  // path.
  const Case cases[] = {
      {"/v1/resources/o1/services", {"AddService#0", "ListServices#0"}, {{"org_id", "o1"}}},
      {"/v1/organizations/o1/services/s1",
       {"GetService#1", "UpdateService#1", "DeleteService#0"},
       {{"org_id", "o1"}, {"service_id", "s1"}}},
      {"/v1/resources/o1/components/c1/statuses",
       {"AddServiceStatus#1", "GetServiceStatus#1"},
       {{"org_id", "o1"}, {"component_id", "c1"}}},
      {"/v1/resources/o1/services/statuses",
       {"GetService#0", "UpdateService#0", "ListServiceStatuses#0"},
       {{"org_id", "o1"}, {"service_id", "statuses"}}},
      {"/v1/resources/r1/components/statuses/events",
       {"StreamServiceStatusEvents#1"},
       {{"resource_id", "r1"}}},
      {"/v1/resources/o1/services/s1/statuses/events", {}, {}},
      {"/v1/organizations/o1/components/statuses", {}, {}},
  };
  const FileTables* t = Started().File("service/service.proto");
  ASSERT_NE(t, nullptr);
  for (const Case& c : cases) {
    std::vector<std::string> matching;
    routes::Bindings first;
    for (const Route& r : t->routes) {
      // The empty second argument says that the path carries no custom verb; the HTTP method plays
      // no part in the match.
      if (auto b = r.pattern.Match(c.path, "")) {
        if (matching.empty()) first = *b;
        const std::string& m = r.binding.method;
        // Cuts the full name after its last slash: "/api.service.ServiceEndpoint/GetService" with
        // index 1 becomes "GetService#1".
        matching.push_back(m.substr(m.rfind('/') + 1) + "#" + std::to_string(r.binding.index));
      }
    }
    EXPECT_EQ(matching, c.matching) << c.path;
    EXPECT_EQ(first, c.first) << c.path;
  }

  const Route* statuses = Started().FindRoute("/api.service.ServiceEndpoint/ListServiceStatuses");
  ASSERT_NE(statuses, nullptr);
  EXPECT_THAT(statuses->pattern.Input().pool,
              ElementsAre("v1", "resources", "org_id", "services", "statuses"));
  // Operands of 2 and 5 index the pool above: 2 0 and 2 1 are v1 and resources, the six numbers 1
  // 0 4 1 5 2 are the variable org_id, and 2 3 and 2 4 are services and statuses.
  EXPECT_THAT(statuses->pattern.Input().ops, ElementsAre(2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 2, 4));

  // The path fills org_id; the filter leaves type_filter to the query.
  const Filter* list = Started().FindFilter("/api.service.ServiceEndpoint/ListServices", 1);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->filter.Skips("org_id"));
  EXPECT_FALSE(list->filter.Skips("type_filter"));
  EXPECT_EQ(Started().FindFilter("/api.service.ServiceEndpoint/GetService"), nullptr);
}

}  // namespace
}  // namespace schema::startup
