#include "schema/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace schema {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

size_t Position(const std::vector<std::string>& order, const std::string& path) {
  return static_cast<size_t>(std::find(order.begin(), order.end(), path) - order.begin());
}

TEST(RegistrationOrder, PackagesFollowImportsAndFilesFollowSamePackageImports) {
  // A small world shaped like the real one: api imports the annotations,
  // which import the permissions, which import the enum-value option; http
  // imports identity of its own package.
  std::vector<SchemaFile> files = {
      {"resource.proto", "api", {"annotations/field_behavior.proto", "audit.proto"}},
      {"http.proto", "api", {"identity.proto"}},
      {"identity.proto", "api", {}},
      {"audit.proto", "api", {"google/protobuf/timestamp.proto"}},
      {"annotations/field_behavior.proto", "api.annotations", {"auth/permission/permission.proto"}},
      {"auth/permission/permission.proto",
       "api.auth.permission",
       {"annotations/enumannos/enum_annos.proto"}},
      {"annotations/enumannos/enum_annos.proto", "api.annotations.enumannos", {}},
      {"google/protobuf/timestamp.proto", "google.protobuf", {}},
      {"varn/varn_service.proto", "api.varn", {"http.proto"}},
      {"varn/varn_jobs_search.proto", "api.varn", {"varn/varn_service.proto"}},
  };
  EXPECT_THAT(
      RegistrationOrder(files),
      ElementsAre("google/protobuf/timestamp.proto", "annotations/enumannos/enum_annos.proto",
                  "auth/permission/permission.proto", "annotations/field_behavior.proto",
                  "audit.proto", "identity.proto", "http.proto", "resource.proto",
                  "varn/varn_service.proto", "varn/varn_jobs_search.proto"));
}

TEST(RegistrationOrder, ImportsOutrankThePreferredOrderAndCyclesStillEnd) {
  struct Case {
    const char* name;
    std::vector<SchemaFile> files;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // api.log usually starts before api; an import of api reverses that.
      {"import beats preference",
       {{"log/log.proto", "api.log", {"audit.proto"}}, {"audit.proto", "api", {}}},
       {"audit.proto", "log/log.proto"}},
      // Unknown packages come after the known ones, by name.
      {"unknown packages by name",
       {{"z.proto", "zeta", {}}, {"a.proto", "alpha", {}}, {"audit.proto", "api", {}}},
       {"audit.proto", "a.proto", "z.proto"}},
      // Packages that import each other: the preferred order decides, and
      // every file is placed once.
      {"package cycle",
       {{"auth/a.proto", "api.auth", {"b.proto"}},
        {"b.proto", "api", {"auth/c.proto"}},
        {"auth/c.proto", "api.auth", {}}},
       {"b.proto", "auth/a.proto", "auth/c.proto"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistrationOrder(c.files), c.want) << c.name;
  }
}

TEST(RegistrationOrder, FilesFollowThePackageFileOrderAfterTheirSamePackageImports) {
  // The identity package: its file order is not the path order (varntoken
  // fifth), and its files import one another.
  const std::vector<std::string_view> auth_order = {
      "auth/apitoken.proto",     "auth/authorization.proto", "auth/billing.proto",
      "auth/credential.proto",   "auth/varntoken.proto",     "auth/entitlement.proto",
      "auth/issuers.proto",      "auth/membership.proto",    "auth/metering.proto",
      "auth/mfa.proto",          "auth/oauth.proto",         "auth/org_account_flagging.proto",
      "auth/organization.proto", "auth/rbac.proto",          "auth/recentorgs.proto",
      "auth/saml.proto",         "auth/team.proto",          "auth/tokenexchange.proto",
      "auth/user.proto"};
  const std::map<std::string, std::vector<std::string>> auth_imports = {
      {"auth/membership.proto", {"auth/user.proto"}},
      {"auth/metering.proto", {"auth/entitlement.proto"}},
      {"auth/oauth.proto", {"keystore/keystore.proto"}},
      {"auth/organization.proto",
       {"auth/entitlement.proto", "auth/user.proto", "auth/team.proto", "auth/authorization.proto",
        "auth/saml.proto"}},
      {"auth/rbac.proto", {"auth/authorization.proto"}},
      {"auth/team.proto", {"auth/user.proto", "auth/authorization.proto", "auth/saml.proto"}},
  };
  std::vector<SchemaFile> auth = {{"keystore/keystore.proto", "api.keystore", {}}};
  // Handed over in path order, so that only the file order can reorder them.
  std::vector<std::string> paths(auth_order.begin(), auth_order.end());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    auto it = auth_imports.find(path);
    auth.push_back(
        {path, "api.auth", it == auth_imports.end() ? std::vector<std::string>{} : it->second});
  }
  const PackageFileOrder auth_file_order = [&](std::string_view package) {
    return package == "api.auth" ? std::span<const std::string_view>(auth_order)
                                 : std::span<const std::string_view>{};
  };

  const std::vector<std::string_view> partial = {"p/d.proto", "p/b.proto", "p/none.proto"};
  const std::vector<SchemaFile> small = {{"p/a.proto", "test.p", {}},
                                         {"p/b.proto", "test.p", {"p/c.proto"}},
                                         {"p/c.proto", "test.p", {}},
                                         {"p/d.proto", "test.p", {}},
                                         {"q/z.proto", "test.q", {"p/a.proto"}},
                                         {"q/y.proto", "test.q", {}}};
  const PackageFileOrder small_file_order = [&](std::string_view package) {
    return package == "test.p" ? std::span<const std::string_view>(partial)
                               : std::span<const std::string_view>{};
  };

  struct Case {
    const char* name;
    std::vector<SchemaFile> files;
    PackageFileOrder file_order;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"the identity package's start-up order",
       auth,
       auth_file_order,
       {"keystore/keystore.proto",  "auth/apitoken.proto",
        "auth/authorization.proto", "auth/billing.proto",
        "auth/credential.proto",    "auth/varntoken.proto",
        "auth/entitlement.proto",   "auth/issuers.proto",
        "auth/user.proto",          "auth/membership.proto",
        "auth/metering.proto",      "auth/mfa.proto",
        "auth/oauth.proto",         "auth/org_account_flagging.proto",
        "auth/saml.proto",          "auth/team.proto",
        "auth/organization.proto",  "auth/rbac.proto",
        "auth/recentorgs.proto",    "auth/tokenexchange.proto"}},
      // By path the same but for varntoken, which then comes last.
      {"without a file order, by path",
       auth,
       {},
       {"keystore/keystore.proto",
        "auth/apitoken.proto",
        "auth/authorization.proto",
        "auth/billing.proto",
        "auth/credential.proto",
        "auth/entitlement.proto",
        "auth/issuers.proto",
        "auth/user.proto",
        "auth/membership.proto",
        "auth/metering.proto",
        "auth/mfa.proto",
        "auth/oauth.proto",
        "auth/org_account_flagging.proto",
        "auth/saml.proto",
        "auth/team.proto",
        "auth/organization.proto",
        "auth/rbac.proto",
        "auth/recentorgs.proto",
        "auth/tokenexchange.proto",
        "auth/varntoken.proto"}},
      // Listed files first (an import still before its importer), the rest by
      // path; a listed file the package lacks and other packages change nothing.
      {"a partial list",
       small,
       small_file_order,
       {"p/d.proto", "p/c.proto", "p/b.proto", "p/a.proto", "q/y.proto", "q/z.proto"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistrationOrder(c.files, c.file_order), c.want) << c.name;
  }
}

// Registration state is process-wide; CTest runs every case in a process of
// its own.
#define REQUIRE_FRESH_PROCESS() \
  if (!RegisteredFiles().empty()) GTEST_SKIP() << "needs a process of its own"

TEST(RegisterSchemas, RegistersEveryFileOnceAfterItsImports) {
  REQUIRE_FRESH_PROCESS();
  std::vector<std::string> package_calls;
  std::map<std::string, std::vector<std::string>> package_files;
  std::map<std::string, size_t> registered_at_package_start;
  const auto order = RegisterSchemas([&](std::string_view package, std::span<const std::string> f) {
    package_calls.emplace_back(package);
    package_files[std::string(package)] = {f.begin(), f.end()};
    registered_at_package_start[std::string(package)] = RegisteredFiles().size();
  });

  // Every file of the pool, each once, and each after every file it imports.
  const auto all = GeneratedSchemaFiles();
  ASSERT_EQ(order.size(), all.size());
  for (const auto& f : all) {
    const size_t at = Position(order, f.path);
    ASSERT_LT(at, order.size()) << f.path;
    for (const auto& import : f.imports) EXPECT_LT(Position(order, import), at) << f.path;
    EXPECT_NE(RegisteredFile(f.path), nullptr) << f.path;
  }

  // The common packages in their start-up order.
  const std::vector<std::string> common = {
      "annotations/enumannos/enum_annos.proto",
      "auth/permission/permission.proto",
      "annotations/field_behavior.proto",
      "log/log.proto",
      "version/version.proto",
      "audit.proto",
      "identity.proto",
      "http.proto",
      "label.proto",
      "pagination.proto",
      "property.proto",
      "resource.proto",
  };
  for (size_t i = 1; i < common.size(); ++i) {
    EXPECT_LT(Position(order, common[i - 1]), Position(order, common[i])) << common[i];
  }

  // Each package start-up ran once, before the package's first file, with
  // the package's files by path.
  EXPECT_EQ(std::count(package_calls.begin(), package_calls.end(), "api"), 1);
  EXPECT_THAT(package_files["api"],
              ElementsAre("audit.proto", "http.proto", "identity.proto", "label.proto",
                          "pagination.proto", "property.proto", "resource.proto"));
  EXPECT_EQ(registered_at_package_start["api"], Position(order, "audit.proto"));

  // A second run changes nothing and calls no package start-up.
  bool called = false;
  EXPECT_THAT(
      RegisterSchemas([&](std::string_view, std::span<const std::string>) { called = true; }),
      IsEmpty());
  EXPECT_FALSE(called);
  EXPECT_EQ(RegisteredFiles(), order);
}

TEST(RegisterSchemas, FollowsThePackageFileOrderGivenToIt) {
  REQUIRE_FRESH_PROCESS();
  const std::string_view api_order[] = {"resource.proto", "label.proto", "http.proto"};
  const PackageFileOrder file_order = [&](std::string_view package) {
    return package == "api" ? std::span<const std::string_view>(api_order)
                            : std::span<const std::string_view>{};
  };
  std::map<std::string, std::vector<std::string>> package_files;
  const auto order = RegisterSchemas(
      [&](std::string_view package, std::span<const std::string> f) {
        package_files[std::string(package)] = {f.begin(), f.end()};
      },
      file_order);

  // The package start-up sees the file order; the files register in it, each
  // after the same-package files it imports (resource: audit, pagination;
  // http: identity).
  EXPECT_THAT(package_files["api"],
              ElementsAre("resource.proto", "label.proto", "http.proto", "audit.proto",
                          "identity.proto", "pagination.proto", "property.proto"));
  std::vector<std::string> api;
  for (const auto& path : order) {
    if (RegisteredFile(path)->package() == "api") api.push_back(path);
  }
  EXPECT_THAT(api, ElementsAre("audit.proto", "pagination.proto", "resource.proto", "label.proto",
                               "identity.proto", "http.proto", "property.proto"));
  // Other packages keep theirs: here, none given, by path.
  EXPECT_THAT(package_files["api.varn"],
              ElementsAre("varn/varn_jobs_search.proto", "varn/varn_service.proto"));
  EXPECT_EQ(order.size(), GeneratedSchemaFiles().size());

  bool called = false;
  EXPECT_THAT(
      RegisterSchemas([&](std::string_view, std::span<const std::string>) { called = true; },
                      file_order),
      IsEmpty());
  EXPECT_FALSE(called);
}

TEST(RegisterFile, RunsSamePackageImportsFirstAndOnlyOnce) {
  REQUIRE_FRESH_PROCESS();
  EXPECT_EQ(RegisteredFile("http.proto"), nullptr);
  EXPECT_TRUE(RegisterFile("http.proto"));
  EXPECT_THAT(RegisteredFiles(), ElementsAre("identity.proto", "http.proto"));
  EXPECT_NE(RegisteredFile("identity.proto"), nullptr);

  // identity's own turn, and http's second one, return at once.
  EXPECT_FALSE(RegisterFile("identity.proto"));
  EXPECT_FALSE(RegisterFile("http.proto"));
  EXPECT_FALSE(RegisterFile("no/such.proto"));
  EXPECT_EQ(RegisteredFiles().size(), 2u);

  const auto rest = RegisterSchemas();
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "identity.proto"), 0);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "http.proto"), 0);
  EXPECT_EQ(RegisteredFiles().size(), GeneratedSchemaFiles().size());
}

}  // namespace
}  // namespace schema
