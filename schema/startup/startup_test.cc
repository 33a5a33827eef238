// The start-up of the real schema packages as a whole: package order,
// manifest, registration; spot checks of the common packages beside their
// golden rows (testdata/<package>/).
#include "schema/startup/startup.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "schema/registration.h"
#include "schema/startup/store_testing.h"

namespace schema::startup {
namespace {

using google::protobuf::DescriptorPool;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Started;

std::vector<std::string> PackageOrder() {
  std::vector<std::string> out;
  for (const auto& p : Started().Packages()) out.push_back(p.package);
  return out;
}

const Route& RouteOf(const std::string& method) {
  const Route* r = Started().FindRoute(method);
  EXPECT_NE(r, nullptr) << method;
  static const Route none{{}, *routes::Compile({})};
  return r == nullptr ? none : *r;
}

TEST(Startup, BuildsTheApiPackagesInStartUpOrder) {
  const std::vector<std::string> want = {"api.annotations.enumannos",
                                         "api.auth.permission",
                                         "api.annotations",
                                         "api.scm.commit",
                                         "api.log",
                                         "api.version",
                                         "api.scm.event",
                                         "api",
                                         "api.keystore",
                                         "api.auth",
                                         "api.pipeline",
                                         "api.service",
                                         "api.search",
                                         "api.varn"};
  EXPECT_EQ(PackageOrder(), want);
  // Every binding of these packages has its pattern: 17 in api, 50 in
  // api.service, 2 in api.search, 17 in api.varn.
  size_t routes = 0;
  for (const char* package : {"api", "api.service", "api.search", "api.varn"}) {
    const PackageTables* p = Started().Package(package);
    ASSERT_NE(p, nullptr) << package;
    for (const auto& f : p->files) routes += f.routes.size();
  }
  EXPECT_EQ(routes, 86u);
  // A second start-up, by the once-guard or past it, registers and loads
  // nothing more.
  const std::vector<std::string> registered = RegisteredFiles();
  ASSERT_FALSE(registered.empty());
  const PackageTables* first = Started().Packages().data();
  Startup();
  StartupFrom(Compiled());
  EXPECT_EQ(PackageOrder(), want);
  EXPECT_EQ(Started().Packages().data(), first);
  EXPECT_EQ(RegisteredFiles(), registered);
  EXPECT_TRUE(RegisterInOrder(Compiled().registration_order, {}).empty());
}

// Files register package by package in start-up order; a package's own file
// order is in its golden rows.
TEST(Startup, RegistersThePackagesInStartUpOrder) {
  Started();
  const std::vector<std::string> all = RegisteredFiles();
  auto at = [&](const std::string& path) {
    return std::find(all.begin(), all.end(), path) - all.begin();
  };
  // The commit schema comes early, the event schema after the version schema
  // it imports, the pipelines after the common types, then the services, the
  // searches, the job service and last its job search.
  const std::vector<std::string> chain = {"annotations/field_behavior.proto",
                                          "scm/commit/commit.proto",
                                          "log/log.proto",
                                          "version/version.proto",
                                          "scm/event/event.proto",
                                          "property.proto",
                                          "pipeline/step.proto",
                                          "service/service.proto",
                                          "service/automation.proto",
                                          "search/search.proto",
                                          "search/runs_search.proto",
                                          "varn/varn_service.proto",
                                          "varn/varn_jobs_search.proto"};
  for (size_t i = 1; i < chain.size(); ++i) {
    EXPECT_LT(at(chain[i - 1]), at(chain[i])) << chain[i];
    EXPECT_LT(at(chain[i]), static_cast<long>(all.size())) << chain[i];
  }
}

TEST(Startup, ManifestNamesTheLinkedSchemasAndCoversEveryApiPackage) {
  const auto* pool = DescriptorPool::generated_pool();
  for (const PackageManifest& m : Manifests()) {
    EXPECT_NE(Started().Package(m.package), nullptr) << m.package;
    for (auto name : m.permission_tables) {
      const auto* s = pool->FindServiceByName(std::string(name));
      ASSERT_NE(s, nullptr) << name;
      EXPECT_EQ(s->file()->package(), m.package) << name;
    }
    for (auto name : m.enum_maps) {
      const auto* e = pool->FindEnumTypeByName(std::string(name));
      ASSERT_NE(e, nullptr) << name;
      EXPECT_EQ(e->file()->package(), m.package) << name;
    }
    for (auto path : m.file_order) {
      const auto* f = pool->FindFileByName(std::string(path));
      ASSERT_NE(f, nullptr) << path;
      EXPECT_EQ(f->package(), m.package) << path;
    }
  }
  // Every schema package of our own has an entry; the published google and
  // OpenAPI schemas have none.
  for (const std::string& path : RegisteredFiles()) {
    const std::string& package = RegisteredFile(path)->package();
    if (package.starts_with("google.") || package.starts_with("grpc.gateway.")) {
      EXPECT_EQ(FindManifest(package), nullptr) << package;
    } else {
      EXPECT_NE(FindManifest(package), nullptr) << path << " of " << package;
    }
  }
}

// Spot checks of package api beside its golden rows: compiled programs, and
// one template shared by four methods.
TEST(Startup, RoutePatternsOfPackageApi) {
  EXPECT_THAT(RouteOf("/api.LabelEndpoint/ListServiceLabels").pattern.Input().ops,
              ElementsAre(2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5));
  EXPECT_THAT(RouteOf("/api.ResourceService/UpdateResources").pattern.Input().ops,
              ElementsAre(2, 0, 2, 1));
  // A variable of a nested field keeps its dotted name.
  EXPECT_THAT(RouteOf("/api.ResourceService/AddResource").pattern.Input().pool,
              ElementsAre("v1", "resources", "resource.parent_id"));
  // One template, four methods, equal patterns: only the HTTP methods differ.
  const Route& add = RouteOf("/api.PropertyService/AddProperties");
  std::vector<std::string> verbs;
  for (const char* m : {"AddProperties", "GetResourceProperties", "UpdateProperties",
                        "DeletePropertiesForResourceAndChildren"}) {
    const Route& r = RouteOf(std::string("/api.PropertyService/") + m);
    EXPECT_EQ(r.pattern, add.pattern) << m;
    verbs.push_back(r.binding.http_method);
  }
  EXPECT_THAT(verbs, ElementsAre("POST", "GET", "PUT", "DELETE"));
}

TEST(Startup, MatchingAgainstThePatternsOfPackageApi) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<routes::Bindings> want;
  };
  const Case cases[] = {
      {"/api.LabelEndpoint/ListServiceLabels", "/v1/organizations/o1/services/s1/labels",
       routes::Bindings{{"org_id", "o1"}, {"service_id", "s1"}}},
      {"/api.ResourceService/AddResource", "/v1/resources/p1",
       routes::Bindings{{"resource.parent_id", "p1"}}},
      {"/api.ResourceService/AddResource", "/v1/resources/p1/p2", std::nullopt},
      {"/api.ResourceService/UpdateResources", "/v1/resources", routes::Bindings{}},
      {"/api.ResourceService/UpdateResources", "/v1/resources/r1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RouteOf(c.method).pattern.Match(c.path, ""), c.want) << c.method << " " << c.path;
  }
}

TEST(Startup, LookupsOfTheCommonPackages) {
  const Filter* f = Started().FindFilter("/api.PropertyService/GetResourceProperties");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->filter.Skips("resource_id"));
  EXPECT_FALSE(f->filter.Skips("filter.name"));
  const auto* label = Started().FindPermissionTable("api.LabelEndpoint");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->Find("/api.PropertyService/AddProperties"), nullptr);
  const auto* log = Started().FindPermissionTable("api.log.LoggingService");
  ASSERT_NE(log, nullptr);
  const auto* tail = log->Find("/api.log.LoggingService/TailLog");
  ASSERT_NE(tail, nullptr);
  EXPECT_THAT(*tail, IsEmpty());
}

// A package's file order is one list: its tables are built in it, and its
// files register in it, each after the same-package files it imports. Needs
// a process in which nothing has started yet (CTest gives each case its own).
TEST(StartupWith, TablesAndRegistrationFollowThePackageFileOrder) {
  if (!RegisteredFiles().empty()) GTEST_SKIP() << "needs a process of its own";
  constexpr std::string_view kApiOrder[] = {"resource.proto", "label.proto", "http.proto"};
  std::vector<PackageManifest> manifests(Manifests().begin(), Manifests().end());
  for (PackageManifest& m : manifests) {
    if (m.package == "api") m.file_order = kApiOrder;
  }
  StartupWith(manifests);

  std::vector<std::string> tables, registered;
  for (const auto& f : Tables().Package("api")->files) tables.push_back(f.path);
  for (const std::string& path : RegisteredFiles()) {
    if (RegisteredFile(path)->package() == "api") registered.push_back(path);
  }
  EXPECT_THAT(tables, ElementsAre("resource.proto", "label.proto", "http.proto", "audit.proto",
                                  "identity.proto", "pagination.proto", "property.proto"));
  EXPECT_THAT(registered,
              ElementsAre("audit.proto", "pagination.proto", "resource.proto", "label.proto",
                          "identity.proto", "http.proto", "property.proto"));
  // The routes follow the files: resource's seven come first now.
  EXPECT_EQ(Tables().Package("api")->files[0].routes.size(), 7u);

  // Again, or the real start-up after it: nothing more is registered or built.
  const size_t packages = Tables().Packages().size();
  const auto files = RegisteredFiles();
  StartupWith(manifests);
  Startup();
  EXPECT_EQ(Tables().Packages().size(), packages);
  EXPECT_EQ(RegisteredFiles(), files);
}

}  // namespace
}  // namespace schema::startup
