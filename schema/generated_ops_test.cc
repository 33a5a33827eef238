// Behaviour of the generated records: enum texts, the single-line text form,
// oneofs and defaults, and the JSON and binary forms of the common types.
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "annotations/field_behavior.pb.h"
#include "audit.pb.h"
#include "auth/credential.pb.h"
#include "auth/entitlement.pb.h"
#include "auth/metering.pb.h"
#include "auth/oauth.pb.h"
#include "auth/organization.pb.h"
#include "auth/permission/permission.pb.h"
#include "auth/team.pb.h"
#include "auth/user.pb.h"
#include "http.pb.h"
#include "identity.pb.h"
#include "keystore/keystore.pb.h"
#include "label.pb.h"
#include "log/log.pb.h"
#include "pagination.pb.h"
#include "pipeline/stage.pb.h"
#include "pipeline/status.pb.h"
#include "property.pb.h"
#include "resource.pb.h"
#include "schema/enum_string.h"
#include "schema/text.h"
#include "scm/event/event.pb.h"
#include "search/search.pb.h"
#include "service/automation.pb.h"
#include "service/automation_run_service.pb.h"
#include "service/pullrequest.pb.h"
#include "service/service.pb.h"
#include "version/version.pb.h"

namespace schema {
namespace {

using google::protobuf::Message;

// Pins down how the generated enums and messages look from outside: as enum text, as one-line
// text, through accessors, as JSON and as raw bytes. The enum and text tests call EnumString and
// String, while the JSON tests go through the protobuf utility, mostly by way of ToJson and Keys,
// which turn a message into a parsed object and its set of top-level keys. The last test re-reads
// encoded bytes as an UnknownFieldSet, so it sees field numbers and wire types without the schema.
// The tests share no state, so their order does not matter.
TEST(EnumString, NameOrDecimalNumber) {
  // One lookup and its expected text. The descriptor is a column of its own because a number alone
  // is ambiguous: 2 gives "2" for api::TokenType but "TOKEN_TYPE_SSH" for api::auth::TokenType.
  struct Case {
    const google::protobuf::EnumDescriptor* type;
    // A plain int rather than an enum value, so that rows can hold numbers the enum does not
    // declare, including -1.
    int number;
    std::string want;
  };
  // Rows mix declared numbers with gaps, because a lookup by position would go wrong on sparse
  // enums. Log levels show it: 30 and 100 have names, while 50 lies between them and must come out
  // as "50". The last row passes no descriptor and still expects the decimal number.
  const Case cases[] = {
      {api::auth::permission::ApiType_descriptor(), 12, "12"},
      {api::auth::permission::ApiType_descriptor(), 45, "VARN_RUNNER"},
      {api::auth::permission::ApiType_descriptor(), 0, "ORGANIZATION"},
      {api::TokenType_descriptor(), 1, "1"},
      {api::TokenType_descriptor(), 2, "2"},
      {api::TokenType_descriptor(), 3, "SSH"},
      {api::log::Level_descriptor(), 100, "FATAL"},
      {api::log::Level_descriptor(), 30, "WARN"},
      {api::log::Level_descriptor(), 50, "50"},
      {api::log::Level_descriptor(), -1, "-1"},
      {api::annotations::FieldBehavior_descriptor(), 6, "6"},
      {api::annotations::FieldBehavior_descriptor(), 5, "SANITIZE_FIELD"},
      {api::ResourceType_descriptor(), 15, "15"},
      {api::ResourceType_descriptor(), 45, "RESOURCE_TYPE_TAG"},
      // Mixed-case names are kept as declared.
      {api::keystore::KeyType_descriptor(), 4, "Rsa2048"},
      {api::keystore::KeyType_descriptor(), 6, "6"},
      {api::keystore::CertificateType_descriptor(), 5, "client_server"},
      // The identity package's TokenType is another enum than the common one.
      {api::auth::TokenType_descriptor(), 2, "TOKEN_TYPE_SSH"},
      {api::auth::TokenType_descriptor(), 8, "8"},
      {api::auth::OAuth2Provider_descriptor(), 2, "2"},
      // A plan type the schema does not declare yet, as a stored field may hold.
      {api::auth::DefaultPlanType_descriptor(), 23, "FM_FREE"},
      {api::auth::DefaultPlanType_descriptor(), 24, "24"},
      {api::auth::RunningJobStatusType_descriptor(), 0, "STARTED"},
      {api::auth::FeatureType_descriptor(), 17, "FEATURE_TYPE_PRAVIK"},
      {api::auth::MeteringTimeInterval_descriptor(), 3, "3"},
      {api::auth::UserStatus_descriptor(), 3, "USER_STATUS_DELETED"},
      {api::auth::UserStatus_descriptor(), 7, "7"},
      {api::auth::TeamType_descriptor(), 2, "USERDEFINED"},
      {api::auth::TeamType_descriptor(), 5, "5"},
      {api::auth::OrganizationManagementEventType_descriptor(), 3, "ORGANIZATION_MARKED_INTERNAL"},
      {api::auth::OrganizationManagementEventType_descriptor(), 4, "4"},
      {api::service::ListServiceTypeFilter_descriptor(), 99, "NO_FILTER"},
      {api::service::ListServiceTypeFilter_descriptor(), 3, "3"},
      {api::service::AutomationTriggerType_descriptor(), 3, "SCHEDULE"},
      {api::service::AutomationTriggerType_descriptor(), 7, "7"},
      {api::service::QueryMode_descriptor(), 2, "QUERY_MODE_OLD"},
      {api::service::PolicyGatePermission_descriptor(), 2,
       "POLICY_GATE_PERMISSION_DENIED_NOT_REVIEWER"},
      {api::service::PolicyGatePermission_descriptor(), 3, "3"},
      // The pull-request state, not the run state of the pipelines.
      {api::service::Status_descriptor(), 1, "PR_MERGED"},
      {api::service::Status_descriptor(), 3, "3"},
      {api::scm::event::ReviewStatus_descriptor(), 0, "APPROVED"},
      {api::scm::event::ScmProvider_descriptor(), 7, "CURSOR"},
      {api::scm::event::ScmEventType_descriptor(), 11, "11"},
      {api::pipeline::Status_descriptor(), 15, "UNSTABLE"},
      {api::pipeline::StageType_descriptor(), 9, "9"},
      {api::search::QueryOp_descriptor(), 2, "OP_AND"},
      {api::search::QueryOp_descriptor(), 7, "7"},
      {api::search::DistributionType_descriptor(), 3, "DIST_MIN_MAX"},
      {nullptr, 7, "7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnumString(c.type, c.number), c.want) << c.want;
  }
  // The typed form gets no descriptor, so it has to find one from the argument's C++ type. Its
  // results must agree with the table rows for the same enum and number, for undeclared values
  // too.
  EXPECT_EQ(EnumString(api::log::FATAL), "FATAL");
  EXPECT_EQ(EnumString(static_cast<api::TokenType>(2)), "2");
  EXPECT_EQ(EnumString(static_cast<api::service::ListServiceTypeFilter>(99)), "NO_FILTER");
}

TEST(TextForm, NullEmptyNestedAndUnknownFields) {
  // The cast gives the null pointer a message type, which a bare nullptr lacks. Null and empty
  // must stay distinguishable: "<nil>" for no message, no text at all for a message with nothing
  // set.
  EXPECT_EQ(String(static_cast<const api::Audit*>(nullptr)), "<nil>");
  EXPECT_EQ(String(api::Audit()), "");

  api::Audit audit;
  audit.set_who("ci");
  audit.mutable_when()->set_seconds(5);
  // The raw line break is the point of this value: unless the printer escapes it, the text would
  // span two lines and the search for a newline below would find it.
  audit.set_why("line\nbreak");
  const std::string text = String(audit);
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("who: \"ci\""), std::string::npos) << text;
  EXPECT_NE(text.find("seconds: 5"), std::string::npos) << text;
  // Single-line printing in protobuf puts a space after each field, the last one included, so
  // String has to trim the end. back() needs a non-empty text, which the fields set above provide.
  EXPECT_NE(text.back(), ' ');

  // A field this build does not know (here 99, "hunter2") is kept for
  // re-encoding but never shown.
  std::string wire = audit.SerializeAsString();
  // The first two bytes are the tag as a varint: 0x1a + (6 << 7) = 794 = 99 * 8 + 2, so field 99,
  // length-delimited. Then come the length 7 and seven characters, 10 bytes in all. Appending
  // works because a decoder accepts fields in any order.
  wire += std::string("\x9a\x06\x07hunter2", 10);
  api::Audit parsed;
  ASSERT_TRUE(parsed.ParseFromString(wire));
  // Compared with the text taken before the extra field was added, so any trace of field 99 in the
  // output fails here.
  EXPECT_EQ(String(parsed), text);
  EXPECT_NE(parsed.SerializeAsString().find("hunter2"), std::string::npos);

  // Enum values print by name, undeclared ones by number.
  api::Token token;
  token.set_type(static_cast<api::TokenType>(2));
  EXPECT_EQ(String(token), "type: 2");
  token.set_type(api::SSH);
  EXPECT_EQ(String(token), "type: SSH");
}

// Text and binary forms write a job's fields in number order: services (12,
// declared between status and steps) comes after outputs (11).
TEST(TextForm, FieldsOfAJobInNumberOrder) {
  // The setters run in declaration order, not number order, so the expected output can come only
  // from sorting by field number. The added elements stay empty, yet each one must still appear,
  // because a repeated field records its element count.
  api::service::WorkflowJob job;
  job.set_status("done");
  job.add_services();
  job.add_steps();
  job.add_outputs();
  job.add_child_jobs();
  EXPECT_EQ(String(&job), R"(status: "done" steps { } outputs { } services { } child_jobs { })");
  // Each tag is number * 8 + 2: 0x22 is field 4, 0x2a is 5, 0x5a is 11, 0x62 is 12 and 0x6a is 13.
  // The explicit length 14 is needed because the zero length bytes would otherwise end the string
  // early. The literal is split before "done" since d is a hex digit and would be taken into the
  // escape.
  EXPECT_EQ(job.SerializeAsString(), std::string("\x22\x04"
                                                 "done"
                                                 "\x2a\x00\x5a\x00\x62\x00\x6a\x00",
                                                 14));
}

TEST(Records, UnsetMessageFieldsReadAsEmptyDefaults) {
  // A record's unset message field reads as the empty message of its type,
  // whose fields read as their zero values.
  const api::Property property;
  EXPECT_FALSE(property.has_audit());
  // Reading through an unset message field yields a shared default instance, not a null pointer,
  // so chained reads need no check. The has_ accessors are what tells unset apart from set but
  // empty.
  EXPECT_EQ(property.audit().who(), "");
  EXPECT_FALSE(property.audit().has_when());
  EXPECT_EQ(property.value_case(), api::Property::VALUE_NOT_SET);

  const api::Sort sort;
  EXPECT_EQ(sort.order(), api::ASCENDING);
  const api::CursorPagination cursor;
  EXPECT_EQ(cursor.options_size(), 0);
  // value(0) is the first value by position, and number() is its numeric value. Checking both ties
  // the name to the default an unset field reads as.
  EXPECT_EQ(api::Option_descriptor()->value(0)->number(), 0);
  EXPECT_EQ(api::Option_descriptor()->value(0)->name(), "UNSPECIFIED");
}

TEST(Records, PropertyHoldsAtMostOneValue) {
  api::Property p;
  p.set_string("text");
  // Setting a second member clears the first. The string "text" is gone after this call, which is
  // why string() reads as empty below.
  p.set_int64(5);
  EXPECT_EQ(p.value_case(), api::Property::kInt64);
  EXPECT_EQ(p.int64(), 5);
  EXPECT_EQ(p.string(), "");
  EXPECT_FALSE(p.has_credential());
  EXPECT_EQ(p.credential().credential_case(), api::Credential::CREDENTIAL_NOT_SET);
  // The 4 is a zero-based position within the oneof, not a field number, so adding or moving a
  // member ahead of int64 changes this line.
  EXPECT_EQ(p.GetDescriptor()->FindOneofByName("value")->field(4)->name(), "int64");

  // No value member at all: no value key in JSON either.
  api::Property empty;
  empty.set_name("n");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(empty, &json).ok());
  EXPECT_EQ(json, R"({"name":"n"})");
}

// Serializes through protobuf and parses the result, so callers compare structure instead of
// spacing or key order. The check is EXPECT because ASSERT needs a function returning void. After
// a failed conversion, parse still runs on what was written and throws if that is not valid JSON.
nlohmann::json ToJson(const Message& m) {
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out).ok());
  return nlohmann::json::parse(out);
}

// Collects the keys of the top level only; nested objects are not entered. A set makes the
// comparison independent of the order in which fields are written.
std::set<std::string> Keys(const nlohmann::json& j) {
  std::set<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.insert(k);
  return keys;
}

TEST(Json, KeysOfTheCommonTypes) {
  api::Identity identity;
  identity.set_userid("u");
  identity.set_orgname("o");
  api::ClusterService cluster;
  cluster.set_serviceaccount("sa");
  // The trailing underscore is there because namespace is a C++ keyword. The JSON key has no
  // underscore, as the table below expects.
  cluster.set_namespace_("ns");
  api::HttpEvent event;
  (*event.mutable_queryparams())["q"].add_value("1");
  (*event.mutable_pathparams())["p"] = "v";
  event.mutable_automationidentity()->set_componentid("c");
  api::Sort sort;
  sort.set_field_name("f");
  // DESCENDING is used because ASCENDING is the zero value, which JSON output leaves out; the key
  // "order" would then be missing. The other fields get non-default values for the same reason.
  sort.set_order(api::DESCENDING);
  api::Pagination pagination;
  pagination.set_last_page(true);
  pagination.set_page_length(10);
  api::CursorPaginationResponse cursor;
  cursor.set_next_page_token("t");
  api::ListLabelsResponse labels;
  labels.add_label_sets()->add_labels("linux");
  api::Property property;
  property.set_export_name("E");
  property.mutable_string_list()->add_strings("a");
  api::Resource resource;
  resource.set_parent_id("p");
  resource.set_icon_url("i");

  // Holds pointers to the local messages above, which outlive the table, so nothing is copied or
  // owned here.
  struct Case {
    const Message* message;
    std::set<std::string> keys;
  };
  const Case cases[] = {
      {&identity, {"userId", "orgName"}},
      {&cluster, {"serviceAccount", "namespace"}},
      {&event, {"queryParams", "pathParams", "automationIdentity"}},
      {&sort, {"fieldName", "order"}},
      {&pagination, {"lastPage", "pageLength"}},
      {&cursor, {"nextPageToken"}},
      {&labels, {"labelSets"}},
      {&property, {"exportName", "stringList"}},
      {&resource, {"parentId", "iconUrl"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Keys(ToJson(*c.message)), c.keys) << c.message->GetTypeName();
  }
  EXPECT_EQ(ToJson(sort)["order"], "DESCENDING");
}

TEST(Json, HeaderValuesKeepTheirOrder) {
  api::HttpEvent event;
  auto& values = (*event.mutable_headers())["Accept"];
  values.add_value("text/plain");
  values.add_value("application/json");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(event, &json).ok());
  api::HttpEvent back;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &back).ok());
  // Stops the test when the entry is missing, since at() below is fatal for an absent key.
  ASSERT_EQ(back.headers().size(), 1u);
  EXPECT_EQ(back.headers().at("Accept").value(0), "text/plain");
  EXPECT_EQ(back.headers().at("Accept").value(1), "application/json");
}

TEST(Json, VersionAndLogEvent) {
  api::version::Version v;
  v.set_resource_id("r1");
  v.set_major(1);
  v.set_minor(2);
  v.set_patch(3);
  EXPECT_EQ(ToJson(v),
            nlohmann::json::parse(R"({"resourceId":"r1","major":1,"minor":2,"patch":3})"));
  EXPECT_EQ(ToJson(api::version::Version()), nlohmann::json::object());

  api::log::LogEvent e;
  e.mutable_timestamp()->set_seconds(1700000000);
  e.set_source("runner");
  e.set_message("m");
  e.set_level(api::log::WARN);
  (*e.mutable_data())["k"] = "v";
  const auto j = ToJson(e);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(Keys(j), (std::set<std::string>{"timestamp", "source", "message", "level", "data"}));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["data"]["k"], "v");
  // NONE is the zero value of the level, so setting it has the same effect on the output as never
  // setting the field: the key disappears.
  e.set_level(api::log::NONE);
  EXPECT_FALSE(ToJson(e).contains("level"));
}

TEST(Binary, LevelDataAndPackedResourceTypes) {
  api::log::LogEvent e;
  e.set_level(api::log::ERROR);
  (*e.mutable_data())["a"] = "1";
  (*e.mutable_data())["b"] = "2";
  // The fields as the decoder of an unknown message sees them.
  google::protobuf::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(e.SerializeAsString()));
  int entries = 0;
  // Map entries have no fixed order on the wire, so the loop sorts fields by number and counts
  // entries instead of comparing bytes. Field 4 must be the level, 40 for ERROR, and whatever is
  // left must be field 5, one length-delimited record per map entry.
  for (int i = 0; i < fields.field_count(); ++i) {
    const auto& f = fields.field(i);
    if (f.number() == 4) {
      EXPECT_EQ(f.type(), google::protobuf::UnknownField::TYPE_VARINT);
      EXPECT_EQ(f.varint(), 40u);
    } else {
      EXPECT_EQ(f.number(), 5);
      EXPECT_EQ(f.type(), google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED);
      ++entries;
    }
  }
  EXPECT_EQ(entries, 2);

  // Repeated enums of the resource schema use the packed encoding: one
  // length-delimited field for the whole list.
  api::ResourcesFilter filter;
  filter.add_types(api::RESOURCE_TYPE_PROJECT);
  filter.add_types(api::RESOURCE_TYPE_TEAM);
  google::protobuf::UnknownFieldSet packed;
  ASSERT_TRUE(packed.ParseFromString(filter.SerializeAsString()));
  // Without packing, the two values would show up as two varint fields numbered 1. The check is
  // fatal because field(0) below needs an element to exist.
  ASSERT_EQ(packed.field_count(), 1);
  EXPECT_EQ(packed.field(0).number(), 1);
  EXPECT_EQ(packed.field(0).type(), google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED);

  // An undeclared resource type is kept as its number.
  api::Resource r;
  r.set_type(static_cast<api::ResourceType>(15));
  api::Resource back;
  ASSERT_TRUE(back.ParseFromString(r.SerializeAsString()));
  EXPECT_EQ(back.type(), 15);
}

}  // namespace
}  // namespace schema
