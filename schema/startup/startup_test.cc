// The start-up tables of the real schema packages, as the program builds them.
#include "schema/startup/startup.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "schema/registration.h"
#include "schema/startup/store_testing.h"

namespace schema::startup {
namespace {

using google::protobuf::DescriptorPool;
using ::testing::ElementsAre;
using testing::ExpectEnumMaps;
using ::testing::IsEmpty;
using testing::Row;
using testing::Rows;
using testing::Started;
using Action = api::auth::permission::PermissionAction;
using Type = api::auth::permission::ApiType;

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
                                         "api.varn"};
  EXPECT_EQ(PackageOrder(), want);
  // Every binding of these packages has its pattern: 17 in api, 17 in
  // api.service, 16 in api.varn.
  size_t routes = 0;
  for (const char* package : {"api", "api.service", "api.varn"}) {
    const PackageTables* p = Started().Package(package);
    ASSERT_NE(p, nullptr) << package;
    for (const auto& f : p->files) routes += f.routes.size();
  }
  EXPECT_EQ(routes, 50u);
  // A second start-up builds nothing more.
  Startup();
  EXPECT_EQ(PackageOrder(), want);
  EXPECT_FALSE(RegisteredFiles().empty());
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

TEST(Startup, FileTablesOfTheCommonPackages) {
  struct Case {
    const char* path;
    size_t messages, enums, extensions, filters, routes;
    std::vector<std::string> enum_maps;
    std::vector<std::string> permission_tables;
  };
  const Case cases[] = {
      {"annotations/enumannos/enum_annos.proto", 0, 0, 1, 0, 0, {}, {}},
      {"auth/permission/permission.proto", 2, 2, 0, 0, 0, {}, {}},
      {"annotations/field_behavior.proto", 0, 1, 7, 0, 0, {"api.annotations.FieldBehavior"}, {}},
      {"log/log.proto",
       3,
       2,
       0,
       0,
       0,
       {"api.log.Format", "api.log.Level"},
       {"api.log.LoggingService"}},
      {"version/version.proto", 3, 0, 0, 0, 0, {}, {"api.version.VersionService"}},
      {"audit.proto", 1, 0, 0, 0, 0, {}, {}},
      {"http.proto", 5, 0, 0, 0, 0, {}, {}},
      {"identity.proto", 4, 0, 0, 0, 0, {}, {}},
      {"label.proto", 5, 0, 0, 0, 2, {}, {"api.LabelEndpoint"}},
      {"pagination.proto", 4, 2, 0, 0, 0, {"api.Order", "api.Option"}, {}},
      {"property.proto", 26, 2, 0, 2, 8, {"api.TokenType", "api.ExtendedPropertySource"}, {}},
      {"resource.proto", 17, 1, 0, 3, 7, {}, {}},
  };
  for (const Case& c : cases) {
    const FileTables* t = Started().File(c.path);
    ASSERT_NE(t, nullptr) << c.path;
    EXPECT_EQ(t->message_infos.size(), c.messages) << c.path;
    EXPECT_EQ(t->enum_infos.size(), c.enums) << c.path;
    EXPECT_EQ(t->extension_infos.size(), c.extensions) << c.path;
    EXPECT_EQ(t->filters.size(), c.filters) << c.path;
    EXPECT_EQ(t->routes.size(), c.routes) << c.path;
    std::vector<std::string> maps, tables;
    for (const auto& m : t->enum_maps) maps.push_back(m.enum_name);
    for (const auto& p : t->permission_tables) tables.push_back(p.service);
    EXPECT_EQ(maps, c.enum_maps) << c.path;
    EXPECT_EQ(tables, c.permission_tables) << c.path;
  }
  // The files of package api in the order their tables were built.
  std::vector<std::string> api_files;
  for (const auto& f : Started().Package("api")->files) api_files.push_back(f.path);
  EXPECT_THAT(api_files, ElementsAre("audit.proto", "http.proto", "identity.proto", "label.proto",
                                     "pagination.proto", "property.proto", "resource.proto"));
}

TEST(Startup, RoutePatternsOfPackageApi) {
  struct Case {
    std::string method;
    std::string path;
    std::vector<std::string> pool;
  };
  const std::vector<std::string> props = {"v1", "resources", "resource_id", "properties"};
  const std::vector<std::string> prop = {"v1", "resources", "resource_id", "properties", "name"};
  const Case cases[] = {
      {"/api.LabelEndpoint/ListServiceLabels",
       "/v1/organizations/{org_id}/services/{service_id}/labels",
       {"v1", "organizations", "org_id", "services", "service_id", "labels"}},
      {"/api.LabelEndpoint/ListLabels",
       "/v1/organizations/{org_id}/labels",
       {"v1", "organizations", "org_id", "labels"}},
      {"/api.PropertyService/AddProperties", "/v1/resources/{resource_id}/properties", props},
      {"/api.PropertyService/GetResourceProperty", "/v1/resources/{resource_id}/properties/{name}",
       prop},
      {"/api.PropertyService/GetResourceProperties", "/v1/resources/{resource_id}/properties",
       props},
      {"/api.PropertyService/GetExtendedProperties",
       "/v1/resources/{resource_id}/extended-properties",
       {"v1", "resources", "resource_id", "extended-properties"}},
      {"/api.PropertyService/UpdateProperties", "/v1/resources/{resource_id}/properties", props},
      {"/api.PropertyService/UpdateProperty", "/v1/resources/{resource_id}/properties/{name}",
       prop},
      {"/api.PropertyService/DeleteProperty", "/v1/resources/{resource_id}/properties/{name}",
       prop},
      {"/api.PropertyService/DeletePropertiesForResourceAndChildren",
       "/v1/resources/{resource_id}/properties", props},
      {"/api.ResourceService/AddResource",
       "/v1/resources/{resource.parent_id}",
       {"v1", "resources", "resource.parent_id"}},
      {"/api.ResourceService/GetResource", "/v1/resources/{id}", {"v1", "resources", "id"}},
      {"/api.ResourceService/ListResources",
       "/v1/resources/{id}/list",
       {"v1", "resources", "id", "list"}},
      {"/api.ResourceService/UpdateResource",
       "/v1/resources/{resource.id}",
       {"v1", "resources", "resource.id"}},
      {"/api.ResourceService/UpdateResources", "/v1/resources", {"v1", "resources"}},
      {"/api.ResourceService/DisableResource", "/v1/resources/{id}", {"v1", "resources", "id"}},
      {"/api.ResourceService/StreamResourceEvents",
       "/v1/resources/{resource_id}/events",
       {"v1", "resources", "resource_id", "events"}},
  };
  std::vector<std::string> in_order;
  for (const auto& f : Started().Package("api")->files) {
    for (const auto& r : f.routes) in_order.push_back(r.binding.method);
  }
  std::vector<std::string> want_order;
  for (const Case& c : cases) {
    want_order.push_back(c.method);
    const Route& r = RouteOf(c.method);
    EXPECT_EQ(r.binding.path, c.path) << c.method;
    EXPECT_EQ(r.pattern.Input().version, 1) << c.method;
    EXPECT_EQ(r.pattern.Input().pool, c.pool) << c.method;
    EXPECT_EQ(r.pattern.Verb(), "") << c.method;
    EXPECT_EQ(Started().FindRoute(c.method, 1), nullptr) << c.method;
  }
  EXPECT_EQ(in_order, want_order);
  EXPECT_EQ(Started().FindRoute("/api.PropertyService/GetMergedResourcePropertiesWithSecrets"),
            nullptr);
  EXPECT_EQ(Started().FindRoute("/api.ResourceService/GetTenantID"), nullptr);

  EXPECT_THAT(RouteOf("/api.LabelEndpoint/ListServiceLabels").pattern.Input().ops,
              ElementsAre(2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5));
  EXPECT_THAT(RouteOf("/api.ResourceService/UpdateResources").pattern.Input().ops,
              ElementsAre(2, 0, 2, 1));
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

TEST(Startup, QueryParameterFiltersOfPackageApi) {
  struct Case {
    std::string method;
    std::optional<std::vector<std::string>> fields;
  };
  const Case cases[] = {
      {"/api.PropertyService/GetResourceProperties", std::vector<std::string>{"resource_id"}},
      {"/api.PropertyService/GetExtendedProperties", std::vector<std::string>{"resource_id"}},
      {"/api.ResourceService/GetResource", std::vector<std::string>{"id"}},
      {"/api.ResourceService/ListResources", std::vector<std::string>{"id"}},
      {"/api.ResourceService/StreamResourceEvents", std::vector<std::string>{"resource_id"}},
      // Both fields of the request in the path.
      {"/api.PropertyService/GetResourceProperty", std::nullopt},
      {"/api.PropertyService/DeleteProperty", std::nullopt},
      {"/api.ResourceService/DisableResource", std::nullopt},
      {"/api.LabelEndpoint/ListServiceLabels", std::nullopt},
      {"/api.LabelEndpoint/ListLabels", std::nullopt},
      // Body "*".
      {"/api.PropertyService/AddProperties", std::nullopt},
      {"/api.ResourceService/AddResource", std::nullopt},
  };
  for (const Case& c : cases) {
    const Filter* f = Started().FindFilter(c.method);
    if (!c.fields) {
      EXPECT_EQ(f, nullptr) << c.method;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.method;
    EXPECT_EQ(f->filter.Fields(), *c.fields) << c.method;
    EXPECT_THAT(f->filter.Base(), ElementsAre(1, 1, 0)) << c.method;
    EXPECT_THAT(f->filter.Check(), ElementsAre(0, 1, 2)) << c.method;
  }
  const Filter* f = Started().FindFilter("/api.PropertyService/GetResourceProperties");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->filter.Encoding(), (std::map<std::string, int, std::less<>>{{"resource_id", 0}}));
  EXPECT_TRUE(f->filter.Skips("resource_id"));
  for (const char* left : {"merged", "filter", "include_deleted", "pagination"}) {
    EXPECT_FALSE(f->filter.Skips(left)) << left;
  }
}

TEST(Startup, PermissionTablesOfTheCommonPackages) {
  const auto* label = Started().FindPermissionTable("api.LabelEndpoint");
  ASSERT_NE(label, nullptr);
  EXPECT_THAT(
      Rows(*label),
      ElementsAre(Row{"/api.LabelEndpoint/ListServiceLabels", {{Action::READ, Type::RESOURCE}}},
                  Row{"/api.LabelEndpoint/ListLabels", {{Action::READ, Type::RESOURCE}}}));
  EXPECT_EQ(label->Find("/api.PropertyService/AddProperties"), nullptr);

  const auto* version = Started().FindPermissionTable("api.version.VersionService");
  ASSERT_NE(version, nullptr);
  EXPECT_THAT(Rows(*version), ElementsAre(Row{"/api.version.VersionService/GetNextVersion", {}}));
  const auto* log = Started().FindPermissionTable("api.log.LoggingService");
  ASSERT_NE(log, nullptr);
  EXPECT_THAT(Rows(*log), ElementsAre(Row{"/api.log.LoggingService/TailLog", {}}));
  // Their methods carry permissions, yet these services have no table.
  EXPECT_EQ(Started().FindPermissionTable("api.PropertyService"), nullptr);
  EXPECT_EQ(Started().FindPermissionTable("api.ResourceService"), nullptr);
}

TEST(Startup, EnumMapsOfTheCommonPackages) {
  using Names = std::map<int32_t, std::string>;
  struct Case {
    std::string enum_name;
    Names names;
  };
  const Case cases[] = {
      {"api.Order", {{0, "ASCENDING"}, {1, "DESCENDING"}}},
      {"api.Option", {{0, "UNSPECIFIED"}, {1, "UNBOUNDED_PAGE_SIZE"}}},
      {"api.TokenType",
       {{0, "UNDEFINED"}, {3, "SSH"}, {4, "OAUTH"}, {5, "TLS_KEY"}, {6, "TLS_CERTIFICATE"}}},
      {"api.ExtendedPropertySource", {{0, "ORIGINAL"}, {1, "OVERRIDE"}, {2, "INHERITED"}}},
      {"api.log.Format", {{0, "HUMAN"}, {1, "JSON"}, {2, "PROTO"}}},
      {"api.log.Level",
       {{0, "NONE"}, {10, "DEBUG"}, {20, "INFO"}, {30, "WARN"}, {40, "ERROR"}, {100, "FATAL"}}},
      {"api.annotations.FieldBehavior",
       {{0, "FIELD_BEHAVIOR_UNSPECIFIED"},
        {1, "AUTH_ID"},
        {2, "SANITIZE"},
        {3, "PII"},
        {4, "RUN_ID"},
        {5, "SANITIZE_FIELD"}}},
  };
  for (const Case& c : cases) {
    ExpectEnumMaps(c.enum_name, c.names);
  }
  for (const char* none : {"api.ResourceType", "api.auth.permission.ApiType",
                           "api.auth.permission.PermissionAction"}) {
    EXPECT_EQ(Started().FindEnumMaps(none), nullptr) << none;
  }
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
