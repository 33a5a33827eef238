// The registered descriptors of the keystore and identity schemas where they
// are easy to get wrong: JSON names that are not the lowerCamelCase default,
// reserved numbers, deprecated items, presence-tracked fields and oneofs.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

const char* const kFiles[] = {
    "keystore/keystore.proto",  "auth/apitoken.proto",
    "auth/authorization.proto", "auth/billing.proto",
    "auth/credential.proto",    "auth/varntoken.proto",
    "auth/issuers.proto",       "auth/mfa.proto",
    "auth/oauth.proto",         "auth/org_account_flagging.proto",
    "auth/recentorgs.proto",    "auth/tokenexchange.proto",
};

// Every message of kFiles, nested ones (map entries) left out.
std::vector<const Descriptor*> Messages() {
  std::vector<const Descriptor*> out;
  for (const char* path : kFiles) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(path);
    EXPECT_NE(f, nullptr) << path;
    if (f == nullptr) continue;
    for (int i = 0; i < f->message_type_count(); ++i) out.push_back(f->message_type(i));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// protobuf's default JSON name: each letter after an underscore in capitals,
// the underscores dropped.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

// Every field has the default JSON name except in the messages listed here:
// those whose JSON names are their field names, and the key members of the
// JSON Web Key standard.
TEST(IdentitySchema, JsonNames) {
  const std::map<std::string, std::map<std::string, std::string>> declared = {
      {"api.auth.JsonWebKey",
       {{"x5t_s256", "x5t#S256"},
        {"elliptic_curve", "crv"},
        {"elliptic_curve_public_x", "x"},
        {"elliptic_curve_public_y", "y"},
        {"rsa_public_modulus", "n"},
        {"rsa_public_exponent", "e"},
        {"symmetric_key_value", "k"}}},
  };
  const std::vector<std::string> field_names = {
      "api.auth.CreateVarnRunnerTokenRequest", "api.auth.CreateVarnJobTokenRequest",
      "api.auth.VarnTokenResponse", "api.auth.OIDCConfigurationResponse", "api.auth.JsonWebKey"};
  int snake = 0;
  for (const Descriptor* d : Messages()) {
    const bool as_named =
        std::find(field_names.begin(), field_names.end(), d->full_name()) != field_names.end();
    const auto listed = declared.find(d->full_name());
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      std::string want = as_named ? f->name() : LowerCamel(f->name());
      if (listed != declared.end() && listed->second.contains(f->name())) {
        want = listed->second.at(f->name());
      }
      EXPECT_EQ(f->json_name(), want) << f->full_name();
      // A name declared in the schema is one the default would not give.
      EXPECT_EQ(f->has_json_name(), as_named) << f->full_name();
      snake += as_named && f->json_name().find('_') != std::string::npos;
    }
  }
  EXPECT_GT(snake, 30);
  // Names whose default keeps capitals of their own.
  const std::map<std::string, std::string> kept = {
      {"api.keystore.KeystoreRequest.IPs", "IPs"},
      {"api.auth.TokenRequest.redirect_URI", "redirectURI"},
      {"api.auth.AddStripePaymentResponse.checkoutUrl", "checkoutUrl"},
      {"api.auth.FlagStateResponse.numberValue", "numberValue"},
      {"api.auth.GetRecentOrganizationRecordRequest.userId", "userId"},
  };
  for (const auto& [field, json] : kept) {
    const FieldDescriptor* f = DescriptorPool::generated_pool()->FindFieldByName(field);
    ASSERT_NE(f, nullptr) << field;
    EXPECT_EQ(f->json_name(), json) << field;
  }
}

TEST(IdentitySchema, ReservedAndDeprecatedItems) {
  std::vector<std::string> reserved, deprecated;
  for (const Descriptor* d : Messages()) {
    for (int i = 0; i < d->reserved_range_count(); ++i) {
      const auto* r = d->reserved_range(i);
      reserved.push_back(d->full_name() + " " + std::to_string(r->start) + "-" +
                         std::to_string(r->end - 1));
    }
    for (int i = 0; i < d->reserved_name_count(); ++i) {
      reserved.push_back(d->full_name() + " " + d->reserved_name(i));
    }
    if (d->options().deprecated()) deprecated.push_back(d->full_name());
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->options().deprecated()) deprecated.push_back(d->field(i)->full_name());
    }
  }
  for (const char* path : kFiles) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(path);
    ASSERT_NE(f, nullptr);
    for (int e = 0; e < f->enum_type_count(); ++e) {
      const auto* en = f->enum_type(e);
      if (en->options().deprecated()) deprecated.push_back(en->full_name());
      for (int v = 0; v < en->value_count(); ++v) {
        if (en->value(v)->options().deprecated()) deprecated.push_back(en->value(v)->full_name());
      }
    }
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        if (method->options().deprecated()) deprecated.push_back(method->full_name());
      }
    }
  }
  EXPECT_EQ(reserved, std::vector<std::string>{"api.auth.CreateAPITokenRequest 2-2"});
  EXPECT_EQ(deprecated, (std::vector<std::string>{"api.auth.Authorization.organization_id",
                                                  "api.auth.Authorization.role_name"}));
}

// Presence-tracked fields sit in synthetic oneofs of their own; the flag
// state is the one real oneof.
TEST(IdentitySchema, OptionalFieldsAndOneofs) {
  const std::map<std::string, std::string> optional = {
      {"api.auth.OIDCConfigurationResponse",
       "token_endpoint userinfo_endpoint registration_endpoint service_documentation "
       "claims_parameter_supported request_parameter_supported request_uri_parameter_supported "
       "require_request_uri_registration op_policy_uri op_tos_uri check_session_iframe "
       "end_session_endpoint"},
      {"api.auth.JsonWebKey",
       "use alg kid x5u x5t x5t_s256 elliptic_curve elliptic_curve_public_x "
       "elliptic_curve_public_y rsa_public_modulus rsa_public_exponent symmetric_key_value"},
      {"api.auth.FlagStateResponse", "reason"},
  };
  std::map<std::string, std::string> got_optional;
  std::vector<std::string> oneofs;
  for (const Descriptor* d : Messages()) {
    std::vector<std::string> names;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (!f->has_optional_keyword()) continue;
      names.push_back(f->name());
      ASSERT_NE(f->containing_oneof(), nullptr) << f->full_name();
      EXPECT_EQ(f->containing_oneof()->name(), "_" + f->name());
    }
    if (!names.empty()) got_optional[d->full_name()] = Join(names);
    for (int o = 0; o < d->real_oneof_decl_count(); ++o) {
      std::vector<std::string> members;
      for (int m = 0; m < d->oneof_decl(o)->field_count(); ++m) {
        members.push_back(d->oneof_decl(o)->field(m)->name());
      }
      oneofs.push_back(d->name() + "." + d->oneof_decl(o)->name() + "{" + Join(members) + "}");
    }
  }
  EXPECT_EQ(got_optional, optional);
  EXPECT_EQ(oneofs, std::vector<std::string>{
                        "FlagStateResponse.flagState{boolValue stringValue numberValue}"});
}

}  // namespace
