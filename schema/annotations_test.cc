// The option vocabulary and the permission kinds, checked through the
// registered descriptors and the options the schemas carry.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "annotations/enumannos/enum_annos.pb.h"
#include "annotations/field_behavior.pb.h"
#include "auth/permission/permission.pb.h"
#include "google/api/annotations.pb.h"
#include "google/api/field_behavior.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "schema/enum_string.h"

namespace schema {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using Perm = api::auth::permission::Permission;

// ORGANIZATION is deprecated, yet it is the type of every permission that
// names no type.
constexpr auto kOrganization = static_cast<api::auth::permission::ApiType>(0);

// Each option is looked up by its full name and compared with its row. The number ties encoded
// option bytes to the option, and the extendee is the kind of declaration it may sit on, so
// changing either breaks existing annotations even though the name still resolves.
TEST(Options, NumbersTypesAndTargets) {
  struct Case {
    std::string name;
    int number;
    std::string extendee;
    FieldDescriptor::Type type;
    bool repeated;
    std::string json;
    std::string element;  // enum or message type, when there is one
  };
  // Two options share the JSON name "fieldBehavior", which comes from the last part of the name
  // alone. The full name and the number, 1052 against 1068, keep them apart.
  const Case cases[] = {
      {"google.api.field_behavior", 1052, "google.protobuf.FieldOptions",
       FieldDescriptor::TYPE_ENUM, true, "fieldBehavior", "google.api.FieldBehavior"},
      {"google.api.http", 72295728, "google.protobuf.MethodOptions", FieldDescriptor::TYPE_MESSAGE,
       false, "http", "google.api.HttpRule"},
      {"grpc.gateway.protoc_gen_openapiv2.options.openapiv2_operation", 1042,
       "google.protobuf.MethodOptions", FieldDescriptor::TYPE_MESSAGE, false, "openapiv2Operation",
       "grpc.gateway.protoc_gen_openapiv2.options.Operation"},
      {"api.annotations.field_behavior", 1068, "google.protobuf.FieldOptions",
       FieldDescriptor::TYPE_ENUM, true, "fieldBehavior", "api.annotations.FieldBehavior"},
      {"api.annotations.rbac", 1101, "google.protobuf.MethodOptions", FieldDescriptor::TYPE_MESSAGE,
       true, "rbac", "api.auth.permission.Permission"},
      {"api.annotations.bypass_rbac", 1102, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_BOOL, false, "bypassRbac", ""},
      {"api.annotations.internal_only", 1103, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_BOOL, false, "internalOnly", ""},
      {"api.annotations.workflow_only", 1104, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_BOOL, false, "workflowOnly", ""},
      {"api.annotations.workflow_allowed", 1105, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_BOOL, false, "workflowAllowed", ""},
      {"api.annotations.classic_public", 1106, "google.protobuf.MethodOptions",
       FieldDescriptor::TYPE_BOOL, false, "classicPublic", ""},
      {"api.annotations.enumannos.value_label", 50001, "google.protobuf.EnumValueOptions",
       FieldDescriptor::TYPE_STRING, false, "valueLabel", ""},
  };
  for (const auto& c : cases) {
    const auto* ext = DescriptorPool::generated_pool()->FindExtensionByName(c.name);
    ASSERT_NE(ext, nullptr) << c.name;
    EXPECT_EQ(ext->number(), c.number) << c.name;
    EXPECT_EQ(ext->containing_type()->full_name(), c.extendee) << c.name;
    EXPECT_EQ(ext->type(), c.type) << c.name;
    EXPECT_EQ(ext->is_repeated(), c.repeated) << c.name;
    EXPECT_EQ(ext->json_name(), c.json) << c.name;
    // A row's element is compared just when the descriptor has such a type. The bool and string
    // options have neither, so their empty element is not looked at.
    if (ext->enum_type() != nullptr) {
      EXPECT_EQ(ext->enum_type()->full_name(), c.element);
    }
    if (ext->message_type() != nullptr) {
      EXPECT_EQ(ext->message_type()->full_name(), c.element);
    }
    // proto3 packs repeated enums unless told otherwise, so this holds for the two field_behavior
    // options only while their declarations turn packing off. rbac passes by its type, as messages
    // cannot be packed.
    if (ext->is_repeated()) {
      EXPECT_FALSE(ext->is_packed()) << c.name;
    }
  }
  // The display label has a set or unset state of its own.
  const auto* label = DescriptorPool::generated_pool()->FindExtensionByName(
      "api.annotations.enumannos.value_label");
  EXPECT_TRUE(label->has_optional_keyword());
  EXPECT_FALSE(DescriptorPool::generated_pool()
                   ->FindExtensionByName("api.annotations.bypass_rbac")
                   ->has_optional_keyword());
  // has_optional_keyword() also holds for an optional field of a proto2 file, so the flag is read
  // from the descriptor's proto form too: it is set for proto3 optional alone.
  google::protobuf::FieldDescriptorProto proto;
  label->CopyTo(&proto);
  EXPECT_TRUE(proto.proto3_optional());
}

// The options are checked twice: first through the typed extensions, then in their encoded bytes,
// where the two marks must stand under two different field numbers.
TEST(Options, FieldMarksAreWrittenAsSeparateValues) {
  // service_id is REQUIRED (standard behaviour 2 under 1052) and AUTH_ID
  // (mark 1 under 1068): both survive, each as a plain, unpacked varint.
  const auto* field =
      DescriptorPool::generated_pool()->FindFieldByName("api.ListServiceLabelsRequest.service_id");
  ASSERT_NE(field, nullptr);
  const auto& opts = field->options();
  ASSERT_EQ(opts.ExtensionSize(google::api::field_behavior), 1);
  EXPECT_EQ(opts.GetExtension(google::api::field_behavior, 0), google::api::REQUIRED);
  ASSERT_EQ(opts.ExtensionSize(api::annotations::field_behavior), 1);
  EXPECT_EQ(opts.GetExtension(api::annotations::field_behavior, 0), api::annotations::AUTH_ID);

  // Empty declares no fields, so parsing the options as Empty moves each encoded field into the
  // unknown set, where its number and wire type show whatever extensions are linked in.
  google::protobuf::Empty raw;
  ASSERT_TRUE(raw.ParseFromString(opts.SerializeAsString()));
  const auto& unknown = raw.GetReflection()->GetUnknownFields(raw);
  std::map<int, uint64_t> varints;
  for (int i = 0; i < unknown.field_count(); ++i) {
    // A packed list would arrive as one length-delimited field and stop here; varint() may be
    // called only on a varint field.
    ASSERT_EQ(unknown.field(i).type(), google::protobuf::UnknownField::TYPE_VARINT);
    varints[unknown.field(i).number()] = unknown.field(i).varint();
  }
  // The whole map is compared, so an option of any other number on service_id fails this too.
  EXPECT_EQ(varints, (std::map<int, uint64_t>{{1052, 2}, {1068, 1}}));

  // org_id of the same request carries no mark of its own.
  const auto* org =
      DescriptorPool::generated_pool()->FindFieldByName("api.ListServiceLabelsRequest.org_id");
  EXPECT_EQ(org->options().ExtensionSize(api::annotations::field_behavior), 0);
}

// Compares the options compiled into each method with a row. An extension that is not set reads as
// its default, an empty HttpRule or false, so an empty string or a false in a row also covers a
// method without that option.
TEST(Options, MethodOptionsOfTheCommonServices) {
  struct Case {
    std::string method;
    std::string get, post, put, del, body;
    int rbac_count;
    api::auth::permission::PermissionAction action;
    api::auth::permission::ApiType type;
    bool bypass, internal;
  };
  using namespace api::auth::permission;
  // A row fills at most one of get, post, put and del, which are alternatives of one oneof in
  // HttpRule. GetMergedResourcePropertiesWithSecrets fills none yet has a permission: rbac does
  // not depend on an HTTP route.
  const Case cases[] = {
      {"api.LabelEndpoint.ListServiceLabels",
       "/v1/organizations/{org_id}/services/{service_id}/labels", "", "", "", "", 1, READ, RESOURCE,
       false, false},
      {"api.LabelEndpoint.ListLabels", "/v1/organizations/{org_id}/labels", "", "", "", "", 1, READ,
       RESOURCE, false, false},
      {"api.PropertyService.AddProperties", "", "/v1/resources/{resource_id}/properties", "", "",
       "*", 1, CREATE, PROPERTY, false, false},
      {"api.PropertyService.GetMergedResourcePropertiesWithSecrets", "", "", "", "", "", 1, READ,
       PROPERTY, false, false},
      {"api.PropertyService.DeleteProperty", "", "", "",
       "/v1/resources/{resource_id}/properties/{name}", "", 1, DELETE, PROPERTY, false, false},
      {"api.ResourceService.AddResource", "", "/v1/resources/{resource.parent_id}", "", "", "*", 1,
       CREATE, RESOURCE, false, false},
      {"api.ResourceService.UpdateResources", "", "", "/v1/resources", "", "*", 1, UPDATE, RESOURCE,
       false, false},
      {"api.ResourceService.GetTenantID", "", "", "", "", "", 0, UNDEFINED, kOrganization, false,
       true},
      {"api.version.VersionService.GetNextVersion", "", "", "", "", "", 0, UNDEFINED, kOrganization,
       true, false},
      {"api.log.LoggingService.TailLog", "", "", "", "", "", 0, UNDEFINED, kOrganization, true,
       false},
  };
  for (const auto& c : cases) {
    const auto* m = DescriptorPool::generated_pool()->FindMethodByName(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    const auto& opts = m->options();
    const auto& http = opts.GetExtension(google::api::http);
    EXPECT_EQ(http.get(), c.get) << c.method;
    EXPECT_EQ(http.post(), c.post) << c.method;
    EXPECT_EQ(http.put(), c.put) << c.method;
    EXPECT_EQ(http.delete_(), c.del) << c.method;
    EXPECT_EQ(http.body(), c.body) << c.method;
    // Presence is asked for here, not content: an openapiv2_operation that is set but empty would
    // fail too.
    EXPECT_FALSE(
        opts.HasExtension(grpc::gateway::protoc_gen_openapiv2::options::openapiv2_operation))
        << c.method;
    // Asserted so that the read of entry 0 below stays in range. With a count of 0 the row's
    // action and type are only fillers and are not compared.
    ASSERT_EQ(opts.ExtensionSize(api::annotations::rbac), c.rbac_count) << c.method;
    if (c.rbac_count == 1) {
      EXPECT_EQ(opts.GetExtension(api::annotations::rbac, 0).action(), c.action) << c.method;
      EXPECT_EQ(opts.GetExtension(api::annotations::rbac, 0).type(), c.type) << c.method;
    }
    EXPECT_EQ(opts.GetExtension(api::annotations::bypass_rbac), c.bypass) << c.method;
    EXPECT_EQ(opts.GetExtension(api::annotations::internal_only), c.internal) << c.method;
  }
  const auto* stream = DescriptorPool::generated_pool()->FindMethodByName(
      "api.ResourceService.StreamResourceEvents");
  EXPECT_TRUE(stream->server_streaming());
  EXPECT_FALSE(stream->client_streaming());
}

// Each value is looked up by its number in one of two tables: labels for those in use, deprecated
// for those that keep their number and name but must have no label.
TEST(ApiType, ValuesLabelsAndDeprecations) {
  const std::map<int, std::string> labels = {
      {1, "User"},
      {2, "User Invite"},
      {3, "Team"},
      {5, "Authorization"},
      {6, "Role"},
      {7, "Endpoints & Connectors"},
      {8, "Property"},
      {9, "Secret & Credential"},
      {10, "Resource"},
      {13, "Environment"},
      {14, "Flag"},
      {15, "Extension Catalog"},
      {16, "Audit Log"},
      {17, "Log"},
      {18, "Account"},
      {20, "Entitlement"},
      {21, "Workflow Automation"},
      {24, "Value Stream Management"},
      {25, "Jenkins CI Insights"},
      {26, "Artifact"},
      {27, "Security"},
      {28, "Workflow Event"},
      {29, "Manual Approvals"},
      {30, "API Tokens"},
      {31, "SLA Configuration"},
      {32, "Asset Service Marketplace"},
      {33, "Resource Errors"},
      {35, "Application Release"},
      {36, "Triage Findings"},
      {37, "View Findings by Triage Status"},
      {38, "Review RA Request"},
      {39, "Review FP Request"},
      {40, "External Workflow Events"},
      {41, "Target Group"},
      {42, "Custom Property"},
      {43, "Approval Request"},
      {44, "Policy"},
      {45, "Varn Runner"},
      {46, "Pravik Workspace"},
  };
  const std::map<int, std::string> deprecated = {
      {0, "ORGANIZATION"},     {4, "MEMBERSHIP"},         {11, "SERVICE"},
      {19, "SUBSCRIPTION"},    {22, "RECENT_ORG_RECORD"}, {23, "DEFAULT_PLAN"},
      {34, "TRIAGE_APPROVAL"},
  };
  const auto* type = api::auth::permission::ApiType_descriptor();
  // Numbers run from 0 to 46 with 12 left out, which makes 46 values: 39 labels plus 7 deprecated
  // names. The count catches a value the enum has lost; the loop catches one the tables lack.
  ASSERT_EQ(type->value_count(), 46);
  EXPECT_EQ(type->FindValueByNumber(12), nullptr);
  // value(i) goes by position in the declaration, and the gap at 12 keeps positions and numbers
  // from agreeing throughout, so the tables are searched by v->number().
  for (int i = 0; i < type->value_count(); ++i) {
    const auto* v = type->value(i);
    const auto& opts = v->options();
    if (deprecated.contains(v->number())) {
      EXPECT_EQ(v->name(), deprecated.at(v->number()));
      EXPECT_TRUE(opts.deprecated()) << v->name();
      EXPECT_FALSE(opts.HasExtension(api::annotations::enumannos::value_label)) << v->name();
    } else {
      // An enum value listed in neither table stops the test here, before labels.at() would throw.
      ASSERT_TRUE(labels.contains(v->number())) << v->name();
      EXPECT_FALSE(opts.deprecated()) << v->name();
      ASSERT_TRUE(opts.HasExtension(api::annotations::enumannos::value_label)) << v->name();
      EXPECT_EQ(opts.GetExtension(api::annotations::enumannos::value_label), labels.at(v->number()))
          << v->name();
    }
  }
  // The name, never the label, is the value's text.
  EXPECT_EQ(EnumString(api::auth::permission::VARN_RUNNER), "VARN_RUNNER");
}

// Both halves follow from type being a proto3 enum field: zero equals the default and is not
// written, and a number without a declared value is kept in the field instead of being dropped.
TEST(Permission, ZeroTypeIsLeftOutAndUndeclaredTypesSurvive) {
  // Only the action is set, which gives two bytes: 0x08 is the tag of field 1 as a varint (1 << 3
  // | 0) and 0x02 is READ.
  Perm read_org;
  read_org.set_action(api::auth::permission::READ);
  // {READ, ORGANIZATION}: the zero type is not encoded, and decodes back.
  EXPECT_EQ(read_org.SerializeAsString(), std::string("\x08\x02", 2));
  Perm back;
  ASSERT_TRUE(back.ParseFromString(read_org.SerializeAsString()));
  EXPECT_EQ(back.type(), kOrganization);

  // Type 12 names no resource kind, yet encodes and decodes as 12.
  Perm odd;
  odd.set_action(api::auth::permission::READ);
  odd.set_type(static_cast<api::auth::permission::ApiType>(12));
  // back is reused: ParseFromString() clears the message first, so the type read below comes from
  // these bytes alone.
  ASSERT_TRUE(back.ParseFromString(odd.SerializeAsString()));
  EXPECT_EQ(back.type(), 12);
  EXPECT_EQ(EnumString(back.type()), "12");
}

}  // namespace
}  // namespace schema
