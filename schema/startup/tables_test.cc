// The table rules on schema files written for the test: every kind of
// binding, filter and permission mark, and every way a binding can fail.
#include "schema/startup/tables.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/startup/synthetic_schema.h"

namespace schema::startup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Action = api::auth::permission::PermissionAction;
using Type = api::auth::permission::ApiType;

// One method or type for each rule under test. Req has four fields, so a binding can leave some to
// the query string; All fills the four, with inner.key counting for inner. Bare, Hidden and Both
// take an empty request: Bare has a binding but no permission, Hidden a permission but no binding,
// Both a permission that bypass_rbac overrides. Shade and T are not named by the manifest below
// and must get no enum map and no permission table. allow_alias is needed for the file to build,
// since GREEN and ALSO_GREEN share number 1.
constexpr char kThings[] = R"pb(
  name: "synth/things.proto"
  package: "test.synth"
  dependency: "google/api/annotations.proto"
  dependency: "annotations/field_behavior.proto"
  syntax: "proto3"
  message_type {
    name: "Inner"
    field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
  }
  message_type {
    name: "Req"
    field { name: "id" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "name" number: 2 type: TYPE_STRING label: LABEL_OPTIONAL }
    field { name: "page" number: 3 type: TYPE_INT32 label: LABEL_OPTIONAL }
    field {
      name: "inner"
      number: 4
      type: TYPE_MESSAGE
      type_name: ".test.synth.Inner"
      label: LABEL_OPTIONAL
    }
  }
  message_type { name: "Nothing" }
  enum_type {
    name: "Color"
    options { allow_alias: true }
    value { name: "RED" number: 0 }
    value { name: "GREEN" number: 1 }
    value { name: "ALSO_GREEN" number: 1 }
  }
  enum_type {
    name: "Shade"
    value { name: "DARK" number: 0 }
  }
  service {
    name: "S"
    method {
      name: "Get"
      input_type: ".test.synth.Req"
      output_type: ".test.synth.Nothing"
      options {
        [google.api.http] { get: "/v1/things/{id}" }
        [api.annotations.rbac] { action: READ type: RESOURCE }
      }
    }
    method {
      name: "Run"
      input_type: ".test.synth.Req"
      output_type: ".test.synth.Nothing"
      options {
        [google.api.http] {
          post: "/v1/things/{id}:run"
          body: "*"
          additional_bindings { get: "/v1/things/{id}/runs" }
          additional_bindings { custom { kind: "HEAD" path: "/v1/things" } }
        }
        [api.annotations.bypass_rbac]: true
      }
    }
    method {
      name: "Put"
      input_type: ".test.synth.Req"
      output_type: ".test.synth.Nothing"
      options {
        [google.api.http] { put: "/v1/things/{id}" body: "inner" }
        [api.annotations.rbac] { action: UPDATE type: RESOURCE }
      }
    }
    method {
      name: "All"
      input_type: ".test.synth.Req"
      output_type: ".test.synth.Nothing"
      options {
        [google.api.http] { get: "/v1/things/{id}/{name}/{page}/{inner.key}" }
        [api.annotations.internal_only]: true
      }
    }
    method {
      name: "Bare"
      input_type: ".test.synth.Nothing"
      output_type: ".test.synth.Nothing"
      options {
        [google.api.http] { patch: "/v1/nothing" }
      }
    }
    method {
      name: "Hidden"
      input_type: ".test.synth.Nothing"
      output_type: ".test.synth.Nothing"
      options {
        [api.annotations.rbac] { action: DELETE type: VARN_RUNNER }
      }
    }
    method {
      name: "Both"
      input_type: ".test.synth.Nothing"
      output_type: ".test.synth.Nothing"
      options {
        [api.annotations.rbac] { action: READ type: VARN_RUNNER }
        [api.annotations.bypass_rbac]: true
      }
    }
  }
  service {
    name: "T"
    method {
      name: "Ping"
      input_type: ".test.synth.Nothing"
      output_type: ".test.synth.Nothing"
      options {
        [google.api.http] { get: "/v1/ping" }
      }
    }
  }
)pb";

// Naming S but not T makes a table for an unlisted service show up as a failure; the same goes for
// Color and Shade below.
constexpr std::string_view kTables[] = {"test.synth.S"};
constexpr std::string_view kMaps[] = {"test.synth.Color"};
const PackageManifest kSynth = {"test.synth", {}, kTables, kMaps};

// What the expectations compare of a Binding: everything but the body. The defaulted equality is
// what lets ElementsAre and the pairs below compare it.
struct Described {
  std::string method;
  size_t index;
  std::string http_method;
  std::string path;
  friend bool operator==(const Described&, const Described&) = default;
};

Described Describe(const Binding& b) { return {b.method, b.index, b.http_method, b.path}; }

// Gives one row per permission, in table order, so that key order and actions are checked
// together; two permissions of a method would give two rows.
std::vector<std::pair<std::string, Action>> Flat(const MethodPermissionTable& t) {
  std::vector<std::pair<std::string, Action>> out;
  for (const auto& [method, perms] : t.Entries()) {
    // Without this row a method with an empty list would vanish here, and a missing key would look
    // the same as an exempt method.
    if (perms.empty()) out.emplace_back(method, Action::UNDEFINED);
    for (const auto& p : perms) out.emplace_back(method, p.action());
  }
  return out;
}

TEST(BuildFileTables, DerivesEveryTableFromTheDescriptors) {
  testing::SyntheticSchemas schemas;
  const auto* file = schemas.Add(kThings);
  ASSERT_NE(file, nullptr);
  auto got = BuildFileTables(file, kSynth);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const FileTables& t = *got;

  EXPECT_EQ(t.path, "synth/things.proto");
  ASSERT_EQ(t.message_infos.size(), 3u);
  EXPECT_EQ(t.message_infos[1], "test.synth.Req");
  EXPECT_EQ(t.enum_infos.size(), 2u);

  // Routes: one per binding, additional bindings right after their rule,
  // methods without a binding left out.
  std::vector<Described> routes;
  for (const Route& r : t.routes) routes.push_back(Describe(r.binding));
  EXPECT_THAT(routes, ElementsAre(Described{"/test.synth.S/Get", 0, "GET", "/v1/things/{id}"},
                                  Described{"/test.synth.S/Run", 0, "POST", "/v1/things/{id}:run"},
                                  Described{"/test.synth.S/Run", 1, "GET", "/v1/things/{id}/runs"},
                                  Described{"/test.synth.S/Run", 2, "HEAD", "/v1/things"},
                                  Described{"/test.synth.S/Put", 0, "PUT", "/v1/things/{id}"},
                                  Described{"/test.synth.S/All", 0, "GET",
                                            "/v1/things/{id}/{name}/{page}/{inner.key}"},
                                  Described{"/test.synth.S/Bare", 0, "PATCH", "/v1/nothing"},
                                  Described{"/test.synth.T/Ping", 0, "GET", "/v1/ping"}));
  // Routes are numbered over the whole file: Get is 0, Run takes 1 to 3, Put is 4 and All is 5.
  // The verb is the part of Run's path after the colon, and Match takes it apart from the path.
  EXPECT_EQ(t.routes[1].pattern.Verb(), "run");
  EXPECT_EQ(t.routes[1].pattern.Match("/v1/things/t1", "run"), (routes::Bindings{{"id", "t1"}}));
  EXPECT_EQ(t.routes[5].pattern.Variables(),
            (std::vector<std::string>{"id", "name", "page", "inner.key"}));

  // Filters: only where the body is not "*" and a request field is left over.
  std::vector<std::pair<Described, std::vector<std::string>>> filters;
  // Four of the eight routes have a filter. Run's rule has none because of its body "*", All
  // because its variables fill the four fields, Bare and Ping because their request has no field
  // at all.
  for (const Filter& f : t.filters) filters.emplace_back(Describe(f.binding), f.filter.Fields());
  EXPECT_THAT(
      filters,
      ElementsAre(std::pair(Described{"/test.synth.S/Get", 0, "GET", "/v1/things/{id}"},
                            std::vector<std::string>{"id"}),
                  // The GET twin of a body-"*" rule has its own filter.
                  std::pair(Described{"/test.synth.S/Run", 1, "GET", "/v1/things/{id}/runs"},
                            std::vector<std::string>{"id"}),
                  // Neither a variable nor a body field: an empty set, still a filter.
                  std::pair(Described{"/test.synth.S/Run", 2, "HEAD", "/v1/things"},
                            std::vector<std::string>{}),
                  // The body field comes first.
                  std::pair(Described{"/test.synth.S/Put", 0, "PUT", "/v1/things/{id}"},
                            std::vector<std::string>{"inner", "id"})));
  // Filter 3 is Put's. Its body field is `inner`, and skipping that covers the fields below it as
  // well.
  EXPECT_TRUE(t.filters[3].filter.Skips("inner.key"));
  EXPECT_FALSE(t.filters[3].filter.Skips("page"));

  // Permission tables: only for the listed service, a key per method.
  ASSERT_EQ(t.permission_tables.size(), 1u);
  EXPECT_EQ(t.permission_tables[0].service, "test.synth.S");
  const MethodPermissionTable& perms = t.permission_tables[0].table;
  // An exempt method and one without a permission both read UNDEFINED: Run and Both are marked
  // bypass_rbac, All is internal_only, and Bare has no mark at all.
  EXPECT_THAT(Flat(perms), ElementsAre(std::pair("/test.synth.S/Get", Action::READ),
                                       std::pair("/test.synth.S/Run", Action::UNDEFINED),
                                       std::pair("/test.synth.S/Put", Action::UPDATE),
                                       std::pair("/test.synth.S/All", Action::UNDEFINED),
                                       std::pair("/test.synth.S/Bare", Action::UNDEFINED),
                                       std::pair("/test.synth.S/Hidden", Action::DELETE),
                                       std::pair("/test.synth.S/Both", Action::UNDEFINED)));
  // Hidden has no HTTP rule, yet it has a key: the table follows the service's methods, not their
  // routes.
  ASSERT_NE(perms.Find("/test.synth.S/Hidden"), nullptr);
  EXPECT_EQ(perms.Find("/test.synth.S/Hidden")->at(0).type(), Type::VARN_RUNNER);
  // Find tells two things apart: a key with an empty list here, and null below for a method of
  // another service.
  ASSERT_NE(perms.Find("/test.synth.S/Run"), nullptr);
  EXPECT_THAT(*perms.Find("/test.synth.S/Run"), IsEmpty());
  EXPECT_EQ(perms.Find("/test.synth.T/Ping"), nullptr);

  // Enum maps: only for the listed enum; an alias is a name, not a number.
  ASSERT_EQ(t.enum_maps.size(), 1u);
  EXPECT_EQ(t.enum_maps[0].enum_name, "test.synth.Color");
  // The first name declared for a number stays: 1 reads GREEN, though ALSO_GREEN maps to 1 as
  // well.
  EXPECT_EQ(t.enum_maps[0].name_by_number,
            (std::map<int32_t, std::string>{{0, "RED"}, {1, "GREEN"}}));
  EXPECT_EQ(t.enum_maps[0].number_by_name, (std::map<std::string, int32_t, std::less<>>{
                                               {"RED", 0}, {"GREEN", 1}, {"ALSO_GREEN", 1}}));
}

// A file with one method M whose HTTP option holds `http_option`. The number goes into both file
// name and package ("test.bad3"), because the files share a pool, where a different file under a
// used path or full name would not build. "Req" has no leading dot, so it is looked up from the
// method's scope outwards and found in the file's own package.
std::string OneBinding(int n, const std::string& http_option) {
  return R"pb(
           name: "synth/bad)pb" +
         std::to_string(n) + R"pb(.proto "
                                  package: "test.bad)pb" +
         std::to_string(n) +
         R"pb("
              dependency: "google/api/annotations.proto"
              syntax: "proto3"
              message_type {
                name: "Req"
                field { name: "id" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
              }
              service { name: "S"
                        method { name: "M" input_type: "Req" output_type: "Req"
                                 options {
                                   [google.api.http] {)pb" +
         http_option + R"pb(}
                            }
      }
    }
  )pb";
}

// The files do build as descriptors, since protobuf does not look inside the HTTP option's
// strings; the failure has to come from BuildFileTables.
TEST(BuildFileTables, ABindingThatDoesNotCompileFailsNamingItsMethod) {
  struct Case {
    const char* http_option;
    const char* want;
  };
  // The cases go from the template's syntax to its variables, the body and the shape of the rule.
  // "id.key" fails because id is a string with no fields below it. The last case has a good rule
  // and a bad additional binding, whose two slashes leave an empty segment between them, so it
  // shows that additional bindings are compiled too.
  const Case cases[] = {
      {R"(get: "/v1/{id")", "path template \"/v1/{id\": unterminated variable"},
      {R"(get: "v1/{id}")", "does not start with"},
      {R"(get: "/v1/{nope}")", "\"nope\" names no field of test.bad"},
      {R"(get: "/v1/{id.key}")", "\"id.key\" names no field of test.bad"},
      {R"(get: "/v1" body: "nope")", "body: \"nope\" names no field"},
      {R"(body: "*")", "HTTP binding 0 has no path"},
      {R"(get: "/v1" additional_bindings { get: "/v2" additional_bindings { get: "/v3" } })",
       "additional binding 1 has additional bindings of its own"},
      {R"(get: "/v1" additional_bindings { get: "/v2//x" })", "empty segment"},
  };
  testing::SyntheticSchemas schemas;
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    const auto* file = schemas.Add(OneBinding(n, c.http_option));
    ASSERT_NE(file, nullptr) << c.http_option;
    const PackageManifest manifest = {file->package(), {}, {}, {}};
    auto got = BuildFileTables(file, manifest);
    ASSERT_FALSE(got.has_value()) << c.http_option;
    // The leading slash and ".S/M" pin the full method name, such as "/test.bad3.S/M", wherever in
    // the message it stands.
    EXPECT_THAT(got.error().Message(), HasSubstr("/" + file->package() + ".S/M")) << c.http_option;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.http_option;
    // The package start-up stops at the same binding.
    const google::protobuf::FileDescriptor* files[] = {file};
    EXPECT_FALSE(BuildPackageTables(manifest, files).has_value()) << c.http_option;
  }
}

TEST(BuildPackageTables, FilesFollowTheManifestOrderThenTheirPaths) {
  testing::SyntheticSchemas schemas;
  std::vector<const google::protobuf::FileDescriptor*> files;
  // Added as b, a, d, c, so a build that just kept the order of `files` would fail in each case
  // below.
  for (const char* name : {"pkg/b.proto", "pkg/a.proto", "pkg/d.proto", "pkg/c.proto"}) {
    files.push_back(schemas.Add(std::string("name: \"") + name +
                                "\" package: \"test.order\" syntax: \"proto3\""));
    // Add returns null when the file does not build, and InFileOrder reads the name of each
    // pointer.
    ASSERT_NE(files.back(), nullptr);
  }
  struct Case {
    std::vector<std::string_view> order;
    std::vector<std::string> want;
  };
  // Listed files come first in the manifest's order, the rest after them by path: with d and b
  // listed, a and c follow. An empty order leaves plain path order.
  const Case cases[] = {
      {{}, {"pkg/a.proto", "pkg/b.proto", "pkg/c.proto", "pkg/d.proto"}},
      {{"pkg/d.proto", "pkg/b.proto"},
       {"pkg/d.proto", "pkg/b.proto", "pkg/a.proto", "pkg/c.proto"}},
      // A listed file the package does not have changes nothing.
      {{"pkg/x.proto", "pkg/c.proto"},
       {"pkg/c.proto", "pkg/a.proto", "pkg/b.proto", "pkg/d.proto"}},
  };
  for (const Case& c : cases) {
    const PackageManifest manifest = {"test.order", c.order, {}, {}};
    auto got = BuildPackageTables(manifest, files);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->package, "test.order");
    std::vector<std::string> paths;
    for (const auto& f : got->files) paths.push_back(f.path);
    // Each `want` names the four files, so the comparison also shows that none is dropped or
    // doubled.
    EXPECT_EQ(paths, c.want);
  }
}

}  // namespace
}  // namespace schema::startup
