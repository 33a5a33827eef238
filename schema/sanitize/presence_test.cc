// The presence predicates of the sanitize and authorization-id methods. Which
// message of a package carries which method is in the package's rows
// (testdata/packages/<package>/methods.rows).
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "schema/registration.h"
#include "schema/sanitize/sanitize.h"

namespace schema::sanitize {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterSchemas(); }
};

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
