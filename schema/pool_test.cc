/*
 * Checks that the schemas linked into the test can be found by name at run time through protobuf's
 * generated pool. One test looks files up by path and compares their packages; the other looks up
 * messages, enums and services by full name, then checks a few details of what it found. The
 * expected names are written out by hand, so renaming or moving a listed schema means editing the
 * tables here.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using google::protobuf::DescriptorPool;

// Every schema file of the common packages is in the generated pool under its
// path, with the package its types are registered under.
TEST(GeneratedPool, FilesRegisteredUnderTheirPaths) {
  struct Case {
    std::string path;
    std::string package;
  };
  // Paths are given in full because the last part is not unique: two entries end in
  // field_behavior.proto, in different packages.
  const Case cases[] = {
      {"google/api/field_behavior.proto", "google.api"},
      {"google/api/http.proto", "google.api"},
      {"google/api/annotations.proto", "google.api"},
      {"protoc-gen-openapiv2/options/annotations.proto",
       "grpc.gateway.protoc_gen_openapiv2.options"},
      {"annotations/enumannos/enum_annos.proto", "api.annotations.enumannos"},
      {"auth/permission/permission.proto", "api.auth.permission"},
      {"annotations/field_behavior.proto", "api.annotations"},
      {"audit.proto", "api"},
      {"identity.proto", "api"},
      {"http.proto", "api"},
      {"label.proto", "api"},
      {"pagination.proto", "api"},
      {"property.proto", "api"},
      {"resource.proto", "api"},
      {"version/version.proto", "api.version"},
      {"log/log.proto", "api.log"},
  };
  for (const auto& c : cases) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(c.path);
    // A missing file ends the test here, since the next line dereferences the pointer; a wrong
    // package only records a failure and the loop goes on.
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(file->package(), c.package) << c.path;
  }
}

// Types, services and options are found under their full names.
TEST(GeneratedPool, FullNames) {
  const auto* pool = DescriptorPool::generated_pool();
  // Names ending in Entry have the form protoc gives the nested message it generates for a map
  // field.
  for (const char* name :
       {"api.Property", "api.PropertyValue", "api.Credential", "api.HttpEvent.PathParamsEntry",
        "api.AutomationIdentity.PermissionsEntry", "api.Audit", "api.LabelSet", "api.Pagination",
        "api.CursorPaginationResponse", "api.Resource", "api.GetTenantIDResponse",
        "api.auth.permission.Permission", "api.auth.permission.ApiTypeLabel", "api.version.Version",
        "api.log.LogEvent", "api.log.LogEvent.DataEntry", "google.api.HttpRule",
        "google.api.CustomHttpPattern", "grpc.gateway.protoc_gen_openapiv2.options.Operation"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
  // Each kind has its own lookup, which returns null for a name of another kind, so an enum listed
  // among the messages would fail.
  for (const char* name : {"api.auth.permission.ApiType", "api.auth.permission.PermissionAction",
                           "api.annotations.FieldBehavior", "google.api.FieldBehavior",
                           "api.TokenType", "api.ExtendedPropertySource", "api.Order", "api.Option",
                           "api.ResourceType", "api.log.Level", "api.log.Format"}) {
    EXPECT_NE(pool->FindEnumTypeByName(name), nullptr) << name;
  }
  for (const char* name : {"api.LabelEndpoint", "api.PropertyService", "api.ResourceService",
                           "api.version.VersionService", "api.log.LoggingService"}) {
    EXPECT_NE(pool->FindServiceByName(name), nullptr) << name;
  }
  // The counts are exact, so adding or removing a method in either service means updating its
  // number.
  EXPECT_EQ(pool->FindServiceByName("api.PropertyService")->method_count(), 9);
  EXPECT_EQ(pool->FindServiceByName("api.ResourceService")->method_count(), 8);
  // Seven files above share package api, so the full name alone does not show which one declares
  // the type.
  EXPECT_EQ(pool->FindMessageTypeByName("api.Property")->file()->name(), "property.proto");
}

}  // namespace
