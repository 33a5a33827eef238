/*
 * Checks the file tables and index paths by the expected counts, names and indices of linked
 * schema files, found through the generated pool. Two tests build a small file in a pool of their
 * own instead, to get a synthetic oneof and an enum two messages deep. The expectations are tied
 * to declaration order, so adding or moving a message in one of these schemas can mean updating
 * them.
 */
#include "schema/file_tables.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/legacy_index.h"

namespace schema {
namespace {

using google::protobuf::DescriptorPool;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// EXPECT, not ASSERT, because an ASSERT needs a void function. A missing file is therefore
// reported here but still returned as null.
const google::protobuf::FileDescriptor* File(const std::string& path) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(path);
  EXPECT_NE(file, nullptr) << path;
  return file;
}

template <typename T>
std::vector<std::string> Names(const std::vector<const T*>& items) {
  std::vector<std::string> out;
  for (const auto* item : items) out.push_back(item->full_name());
  return out;
}

// Map fields add to the message counts, since each has an entry type nested in its message.
// http.proto has 2 top-level messages and 3 map entries, hence 5; identity.proto has 3 and 1,
// hence 4.
TEST(FileTables, SizesOfTheCommonFiles) {
  struct Case {
    std::string path;
    size_t messages, enums, extensions;
  };
  const Case cases[] = {
      {"annotations/enumannos/enum_annos.proto", 0, 0, 1},
      {"auth/permission/permission.proto", 2, 2, 0},
      {"annotations/field_behavior.proto", 0, 1, 7},
      {"audit.proto", 1, 0, 0},
      {"identity.proto", 4, 0, 0},
      {"http.proto", 5, 0, 0},
      {"label.proto", 5, 0, 0},
      {"pagination.proto", 4, 2, 0},
      {"property.proto", 26, 2, 0},
      {"resource.proto", 17, 1, 0},
      {"version/version.proto", 3, 0, 0},
      {"log/log.proto", 3, 2, 0},
  };
  for (const auto& c : cases) {
    const auto* file = File(c.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(MessageInfos(file).size(), c.messages) << c.path;
    EXPECT_EQ(EnumInfos(file).size(), c.enums) << c.path;
    EXPECT_EQ(ExtensionInfos(file).size(), c.extensions) << c.path;
  }
}

TEST(FileTables, TopLevelMessagesComeBeforeNestedOnesAndMapEntries) {
  EXPECT_THAT(Names(MessageInfos(File("http.proto"))),
              ElementsAre("api.HttpEvent", "api.Values", "api.HttpEvent.PathParamsEntry",
                          "api.HttpEvent.HeadersEntry", "api.HttpEvent.QueryParamsEntry"));
  EXPECT_THAT(Names(MessageInfos(File("identity.proto"))),
              ElementsAre("api.Identity", "api.AutomationIdentity", "api.ClusterService",
                          "api.AutomationIdentity.PermissionsEntry"));
  EXPECT_THAT(Names(MessageInfos(File("log/log.proto"))),
              ElementsAre("api.log.LogEvent", "api.log.TailRequest", "api.log.LogEvent.DataEntry"));
  EXPECT_THAT(Names(EnumInfos(File("log/log.proto"))),
              ElementsAre("api.log.Format", "api.log.Level"));
  // An ordinary nested message stands between the map entries, in the order
  // of its parent.
  const auto entitlement = MessageInfos(File("auth/entitlement.proto"));
  ASSERT_EQ(entitlement.size(), 74u);
  // The last 7 of 74 entries: positions 67 and 68 are the last two top-level messages, and the 5
  // nested types follow in the order of their parents, such as EntitlementTeamMapResponse at 25
  // before FindSkusResponse at 41.
  EXPECT_THAT(Names(std::vector(entitlement.begin() + 67, entitlement.end())),
              ElementsAre("api.auth.CheckPlanAccessRequest", "api.auth.CheckPlanAccessResponse",
                          "api.auth.Entitlement.MetadataEntry",
                          "api.auth.Subscription.MetadataEntry", "api.auth.Account.MetadataEntry",
                          "api.auth.EntitlementTeamMapResponse.TeamAndEntitlements",
                          "api.auth.FindSkusResponse.SkusEntry"));
  EXPECT_THAT(Names(ExtensionInfos(File("annotations/field_behavior.proto"))),
              ElementsAre("api.annotations.field_behavior", "api.annotations.rbac",
                          "api.annotations.bypass_rbac", "api.annotations.internal_only",
                          "api.annotations.workflow_only", "api.annotations.workflow_allowed",
                          "api.annotations.classic_public"));
}

TEST(FileTables, OneofMembersOfTheProperty) {
  const auto messages = MessageInfos(File("property.proto"));
  // Messages are picked by position below, so the size is asserted first and each picked name is
  // checked before its oneof members.
  ASSERT_EQ(messages.size(), 26u);
  // PropertyValue and Property have the same 11 oneof members in the same order, so one list
  // serves both.
  const std::vector<std::string> value = {"bool",  "double",     "float",      "int32",
                                          "int64", "string",     "uint32",     "uint64",
                                          "data",  "credential", "string_list"};
  auto member_names = [](const google::protobuf::Descriptor* m) {
    std::vector<std::string> out;
    for (const auto* f : OneofMembers(m)) out.push_back(f->name());
    return out;
  };
  EXPECT_EQ(messages[0]->full_name(), "api.PropertyValue");
  EXPECT_THAT(member_names(messages[0]), ElementsAreArray(value));
  EXPECT_EQ(messages[1]->full_name(), "api.Property");
  EXPECT_THAT(member_names(messages[1]), ElementsAreArray(value));
  EXPECT_EQ(messages[4]->full_name(), "api.Credential");
  EXPECT_THAT(member_names(messages[4]), ElementsAre("userpass", "token"));
  EXPECT_EQ(messages[5]->full_name(), "api.UserPass");
  EXPECT_TRUE(OneofMembers(messages[5]).empty());
}

TEST(FileTables, SyntheticOneofsOfOptionalFieldsHaveNoMembers) {
  // proto3 optional fields live in oneofs of their own that are no real
  // oneofs; build a message with one to check.
  google::protobuf::FileDescriptorProto proto;
  proto.set_name("optional_probe.proto");
  proto.set_syntax("proto3");
  auto* msg = proto.add_message_type();
  msg->set_name("Probe");
  auto* field = msg->add_field();
  field->set_name("step_idx");
  field->set_number(1);
  field->set_type(google::protobuf::FieldDescriptorProto::TYPE_INT32);
  field->set_label(google::protobuf::FieldDescriptorProto::LABEL_OPTIONAL);
  field->set_proto3_optional(true);
  // The pool wants a proto3 optional field to be the sole member of a oneof, so index 0 points at
  // the declaration added below.
  field->set_oneof_index(0);
  msg->add_oneof_decl()->set_name("_step_idx");
  // A separate pool keeps the probe out of the generated one; the file built belongs to it and is
  // valid only while it lives.
  DescriptorPool pool;
  const auto* file = pool.BuildFile(proto);
  ASSERT_NE(file, nullptr);
  // oneof_decl_count() counts the synthetic oneof, so the empty result below comes from skipping
  // it and not from its absence.
  EXPECT_EQ(file->message_type(0)->oneof_decl_count(), 1);
  EXPECT_TRUE(OneofMembers(file->message_type(0)).empty());
}

// A path holds one index per level, each counted among the siblings at that level and not in
// MessageInfos order. api.HttpEvent.QueryParamsEntry is {0, 2}, the third nested type of the first
// message, while it stands at position 4 in MessageInfos.
TEST(LegacyIndex, PathsOfMessagesAndEnums) {
  const auto* pool = DescriptorPool::generated_pool();
  struct MessageCase {
    std::string name;
    std::vector<int> path;
  };
  const MessageCase messages[] = {
      {"api.Property", {1}},
      {"api.PropertyValue", {0}},
      {"api.ClusterService", {2}},
      {"api.Values", {1}},
      {"api.HttpEvent.PathParamsEntry", {0, 0}},
      {"api.HttpEvent.QueryParamsEntry", {0, 2}},
      {"api.auth.SearchEntitlement", {0}},
      {"api.auth.EntitlementTeamMapResponse", {25}},
      {"api.auth.EntitlementTeamMapResponse.TeamAndEntitlements", {25, 0}},
      {"api.auth.HasCapacityBulkResponse", {33}},
      {"api.auth.FindSkusResponse.SkusEntry", {41, 0}},
      {"api.auth.CheckPlanAccessResponse", {68}},
      {"api.auth.MeteringEventV2", {10}},
      {"api.auth.OrganizationManagementEvent", {18}},
      {"api.auth.AutomaticOrgCreationRequest.PropertiesEntry", {14, 0}},
      {"api.auth.GetAuthorizedSubOrgsByUserIdRequest", {31}},
      {"api.auth.GetZRQUserPermissionsResponse.OrgPermissionsEntry", {54, 0}},
  };
  for (const auto& c : messages) {
    const auto* d = pool->FindMessageTypeByName(c.name);
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(IndexPath(d), c.path) << c.name;
    // LegacyDescriptor must agree with IndexPath on the path and bring compressed bytes with it.
    const auto legacy = LegacyDescriptor(d);
    ASSERT_TRUE(legacy) << legacy.error().Message();
    EXPECT_EQ(legacy->path, c.path) << c.name;
    EXPECT_FALSE(legacy->compressed.empty()) << c.name;
  }
  struct EnumCase {
    std::string name;
    std::vector<int> path;
  };
  const EnumCase enums[] = {
      {"api.auth.permission.ApiType", {1}},
      {"api.auth.permission.PermissionAction", {0}},
      {"api.log.Level", {1}},
      {"api.ResourceType", {0}},
      {"api.auth.SubscriptionAccountProvider", {0}},
      {"api.auth.BillingProvider", {5}},
      {"api.auth.DefaultPlanType", {6}},
      {"api.auth.MeteringTimeInterval", {0}},
      {"api.auth.OrganizationManagementEventType", {0}},
  };
  // Enums are counted apart from messages: api.log.Level is {1} as the second enum of
  // log/log.proto, where api.log.TailRequest is the second message.
  for (const auto& c : enums) {
    const auto* e = pool->FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(LegacyDescriptor(e).value().path, c.path) << c.name;
  }
}

TEST(LegacyIndex, NestedEnumPathStartsWithItsMessage) {
  google::protobuf::FileDescriptorProto proto;
  proto.set_name("nested_probe.proto");
  proto.set_syntax("proto3");
  // First takes index 0, so that Outer gets 1 and a path put together in the wrong order would
  // show.
  proto.add_message_type()->set_name("First");
  auto* outer = proto.add_message_type();
  outer->set_name("Outer");
  auto* inner = outer->add_nested_type();
  inner->set_name("Inner");
  auto* e = inner->add_enum_type();
  e->set_name("Kind");
  // An enum needs at least one value, and the first of a proto3 enum must be 0, which an unset
  // number is.
  e->add_value()->set_name("KIND_ZERO");
  DescriptorPool pool;
  const auto* file = pool.BuildFile(proto);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(IndexPath(file->FindMessageTypeByName("Outer")->nested_type(0)),
            (std::vector<int>{1, 0}));
  // The path reads from the outside in: Outer is message 1, Inner its nested type 0, Kind the enum
  // 0 of Inner.
  EXPECT_EQ(IndexPath(file->FindMessageTypeByName("Outer")->nested_type(0)->enum_type(0)),
            (std::vector<int>{1, 0, 0}));
}

}  // namespace
}  // namespace schema
