// Rules that every API package the start-up builds must keep, whatever the
// package. A new package is covered as soon as it is linked. Two more rules
// hold without a test here because nothing can be linked that breaks them:
// the start-up refuses a route variable or body field that names no request
// field (so every filter name is one), and the sanitize plans refuse a message
// with more than one authorization id.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "annotations/field_behavior.pb.h"
#include "schema/startup/manifest.h"
#include "schema/startup/startup.h"
#include "schema/startup/store_testing.h"

namespace schema::startup {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using testing::Started;

// Every API package: those with a manifest entry, all of which are linked.
std::vector<std::string> ApiPackages() {
  std::vector<std::string> out;
  for (const PackageManifest& m : Manifests()) out.emplace_back(m.package);
  return out;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name;
  for (char c : info.param) name += c == '.' ? '_' : c;
  return name;
}

class PackageInvariants : public ::testing::TestWithParam<std::string> {};

// A method's access rule is exactly one permission, or no permission and an
// exemption from checks (bypass_rbac, internal_only); never both, never
// neither. A permission table could not tell these apart: both give a list.
TEST_P(PackageInvariants, EveryMethodHasOnePermissionOrAnExemption) {
  const PackageTables* tables = Started().Package(GetParam());
  ASSERT_NE(tables, nullptr) << GetParam();
  for (const FileTables& t : tables->files) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(t.path);
    ASSERT_NE(f, nullptr) << t.path;
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const MethodDescriptor* method = f->service(s)->method(m);
        const auto& options = method->options();
        const int permissions = options.ExtensionSize(api::annotations::rbac);
        const bool exempt = options.GetExtension(api::annotations::bypass_rbac) ||
                            options.GetExtension(api::annotations::internal_only);
        EXPECT_TRUE(permissions == 1 ? !exempt : permissions == 0 && exempt)
            << method->full_name() << ": " << permissions << " permissions, "
            << (exempt ? "exempt" : "not exempt");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageInvariants, ::testing::ValuesIn(ApiPackages()), TestName);

}  // namespace
}  // namespace schema::startup
