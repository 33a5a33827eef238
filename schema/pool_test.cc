#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "auth/permission/permission.pb.h"
#include "log/log.pb.h"
#include "version/version.pb.h"

namespace {

using google::protobuf::DescriptorPool;

// Every schema file of the common packages is in the generated pool under its
// path, with the package its types are registered under.
TEST(GeneratedPool, FilesRegisteredUnderTheirPaths) {
  struct Case {
    std::string path;
    std::string package;
  };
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
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(file->package(), c.package) << c.path;
  }
}

}  // namespace
