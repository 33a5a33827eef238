// Which of the sanitize and authorization-id methods each message of the
// job-service protocol and the common API types carries.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "schema/file_tables.h"
#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"

namespace schema::sanitize {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;

// The schema files of the protocol and the common types.
const char* const kFiles[] = {
    "annotations/enumannos/enum_annos.proto",
    "auth/permission/permission.proto",
    "annotations/field_behavior.proto",
    "google/api/field_behavior.proto",
    "google/api/http.proto",
    "google/api/annotations.proto",
    "protoc-gen-openapiv2/options/openapiv2.proto",
    "protoc-gen-openapiv2/options/annotations.proto",
    "audit.proto",
    "identity.proto",
    "http.proto",
    "label.proto",
    "pagination.proto",
    "property.proto",
    "resource.proto",
    "version/version.proto",
    "log/log.proto",
    "varn/varn_service.proto",
};

// S: Sanitize and Sanitize_, P: PII, I: AuthResourceID, L: AuthResourceIDs.
// Every message of kFiles not listed here carries none of them.
const std::map<std::string, std::string> kRows = {
    // Job description and records.
    {"api.varn.VarnJob", "S"},
    // Runner exchange.
    {"api.varn.VarnRunnerPollRequest", "S"},
    {"api.varn.VarnRunnerPollResponse", "S"},
    {"api.varn.VarnRunnerAssignedJob", "S"},
    {"api.varn.VarnRunnerCreateRequest", "IL"},
    {"api.varn.VarnRunnerStartStepRequest", "IL"},
    {"api.varn.VarnRunnerCompleteStepRequest", "IL"},
    {"api.varn.VarnRunnerCompleteJobRequest", "IL"},
    {"api.varn.StartVarnJobStepLogsRequest", "IL"},
    {"api.varn.CompleteVarnJobStepLogsRequest", "IL"},
    // Job creation, listing and runner management.
    {"api.varn.VarnJobCreateRequest", "SIL"},
    {"api.varn.VarnJobCreateResponse", "S"},
    {"api.varn.VarnJobListResponse", "S"},
    {"api.varn.VarnJobGetResponse", "S"},
    {"api.varn.VarnJobListRequest", "IL"},
    {"api.varn.VarnJobGetRequest", "IL"},
    {"api.varn.VarnJobCancelRequest", "IL"},
    {"api.varn.VarnJobStageRequest", "IL"},
    {"api.varn.VarnRunnerGetRequest", "IL"},
    {"api.varn.VarnRunnerDeleteRequest", "IL"},
    {"api.varn.VarnRunnerListRequest", "IL"},
    {"api.varn.VarnRunnerListLabelsRequest", "IL"},
    // Version.
    {"api.version.GetNextVersionRequest", "IL"},
    // Labels.
    {"api.ListServiceLabelsRequest", "IL"},
    {"api.ListOrgLabelsRequest", "IL"},
    // Properties.
    {"api.PropertyValue", "S"},
    {"api.Property", "SIL"},
    {"api.Credential", "S"},
    {"api.UserPass", "S"},
    {"api.Token", "S"},
    {"api.PropertySet", "SL"},
    {"api.GetPropertyRequest", "IL"},
    {"api.GetPropertyResponse", "SL"},
    {"api.AddPropertiesRequest", "SIL"},
    {"api.UpdatePropertiesRequest", "SIL"},
    {"api.UpdatePropertyRequest", "SIL"},
    {"api.GetResourcePropertiesRequest", "IL"},
    {"api.GetResourcePropertiesResponse", "SL"},
    {"api.ExtendedProperty", "SL"},
    {"api.GetExtendedPropertiesRequest", "IL"},
    {"api.GetExtendedPropertiesResponse", "SL"},
    {"api.DeletePropertyRequest", "IL"},
    {"api.DeletePropertiesForResourceRequest", "IL"},
    // Resources.
    {"api.Resource", "IL"},
    {"api.AddResourceRequest", "L"},
    {"api.GetResourceRequest", "IL"},
    {"api.GetResourceResponse", "L"},
    {"api.UpdateResourcesRequest", "L"},
    {"api.UpdateResourceRequest", "L"},
    {"api.DisableResourceRequest", "IL"},
    {"api.ListResourcesRequest", "IL"},
    {"api.ListResourcesResponse", "L"},
    {"api.StreamResourceEventsRequest", "IL"},
    {"api.GetTenantIDRequest", "IL"},
};

std::string Letters(const Methods& m) {
  std::string s;
  if (m.sanitize) s += 'S';
  if (m.pii) s += 'P';
  if (m.auth_resource_id) s += 'I';
  if (m.auth_resource_ids) s += 'L';
  return s;
}

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSchemas(); }
};

TEST_F(PresenceTest, EveryMessageCarriesExactlyItsMethods) {
  std::set<std::string> seen;
  for (const char* path : kFiles) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(file, nullptr) << path;
    for (const Descriptor* type : MessageInfos(file)) {
      const std::string& name = type->full_name();
      seen.insert(name);
      auto row = kRows.find(name);
      const std::string want = row == kRows.end() ? "" : row->second;
      EXPECT_EQ(Letters(MethodsOf(type)), want) << name;
    }
  }
  for (const auto& [name, letters] : kRows)
    EXPECT_TRUE(seen.contains(name)) << "no message " << name;
}

TEST_F(PresenceTest, PredicatesAgreeWithMethodsOf) {
  const auto* pool = DescriptorPool::generated_pool();
  const Descriptor* property = pool->FindMessageTypeByName("api.Property");
  const Descriptor* job = pool->FindMessageTypeByName("api.varn.VarnJob");
  ASSERT_NE(property, nullptr);
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(HasSanitize(property));
  EXPECT_FALSE(HasPII(property));
  EXPECT_TRUE(HasAuthResourceID(property));
  EXPECT_TRUE(HasAuthResourceIDs(property));
  EXPECT_TRUE(HasSanitize(job));
  EXPECT_FALSE(HasAuthResourceIDs(job));
  EXPECT_EQ(MethodsOf(nullptr), Methods{});
  EXPECT_FALSE(HasSanitize(nullptr));
}

}  // namespace
}  // namespace schema::sanitize
