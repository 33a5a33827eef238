// The wire form of the keystore and identity messages where it is easy to get
// wrong: JSON names that are not the lowerCamelCase default, enum names in
// mixed case, presence of optional fields and oneof members, 64-bit numbers,
// undeclared enum numbers, keys that must stay unknown.
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "auth/apitoken.pb.h"
#include "auth/org_account_flagging.pb.h"
#include "keystore/keystore.pb.h"
#include "schema/jsoncodec/jsoncodec.h"
#include "schema/jsoncodec/wire_form_testing.h"

namespace schema::jsoncodec {
namespace {

using testing::WireCase;
using testing::WireCaseName;
using testing::WireForm;

const std::vector<WireCase>& IdentityCases() {
  static const std::vector<WireCase> cases = {
      // Key stores.
      {"key store request IPs keeps its name, enums in mixed case", "api.keystore.KeystoreRequest",
       R"({"commonName":"ci","IPs":["10.0.0.1"],"certificateType":"rootCA","keyType":"Rsa2048"})",
       R"(common_name: "ci" IPs: "10.0.0.1" certificate_type: rootCA key_type: Rsa2048)",
       R"({"commonName":"ci","IPs":["10.0.0.1"],"certificateType":"rootCA","keyType":"Rsa2048"})"},
      {"certificate type names match case-sensitively", "api.keystore.KeystoreRequest",
       R"({"commonName":"ci","certificateType":"ROOTCA"})", R"(common_name: "ci")", ""},
      {"zero enum values are not written", "api.keystore.KeystoreRequest", "",
       R"(common_name: "ci" authority: SELF_SIGNED certificate_type: none key_type: P384)",
       R"({"commonName":"ci"})"},
      {"key store with its history", "api.keystore.Keystore", "",
       R"(key { private_key: "k" password: "p" } certificate_chain: "c"
          certificate_history { cert: "c0" status: REVOKED })",
       R"({"key":{"privateKey":"k","password":"p"},"certificateChain":["c"],
           "certificateHistory":[{"cert":"c0","status":"REVOKED"}]})"},

      // API tokens, credentials, authorizations.
      {"token listing request has no keys", "api.auth.ListAPITokenRequest", R"({"id":"t1"})", "",
       "{}"},
      {"token metadata", "api.auth.APITokenMetadata", "",
       R"(user_id: "u1" hashed_token: "\001\002" permissions { action: READ type: API_TOKEN })",
       R"({"userId":"u1","hashedToken":"AQI=","permissions":[{"action":"READ","type":"API_TOKEN"}]})"},
      {"undeclared token type is written as its number", "api.auth.Credential",
       R"({"tokenType":8})", "token_type: 8", R"({"tokenType":8})"},
      {"credential", "api.auth.Credential", "",
       R"(secret: "s" token_type: TOKEN_TYPE_BEARER display_name: "ci")",
       R"({"secret":"s","tokenType":"TOKEN_TYPE_BEARER","displayName":"ci"})"},
      {"authorization role by JSON name", "api.auth.Authorization", R"({"roleId":"r1"})",
       R"(role_id: "r1")", R"({"roleId":"r1"})"},
      {"authorization role by field name", "api.auth.Authorization", R"({"role_id":"r1"})",
       R"(role_id: "r1")", ""},
      {"deprecated authorization fields still travel", "api.auth.Authorization",
       R"({"organizationId":"o1","roleName":"admin"})",
       R"(organization_id: "o1" role_name: "admin")",
       R"({"organizationId":"o1","roleName":"admin"})"},

      // Billing.
      {"checkout URL key is the field name", "api.auth.AddStripePaymentResponse",
       R"({"checkoutUrl":"https://pay/c1"})", R"(checkoutUrl: "https://pay/c1")",
       R"({"checkoutUrl":"https://pay/c1"})"},
      {"checkout URL has no snake_case key", "api.auth.AddStripePaymentResponse",
       R"({"checkout_url":"https://pay/c1"})", "", ""},
      {"payment body", "api.auth.AddStripePaymentRequestBody", R"({"redirect_url":"u"})",
       R"(redirect_url: "u")", R"({"redirectUrl":"u"})"},

      // Runner and job tokens: snake_case keys only.
      {"job token request with a time-out", "api.auth.CreateVarnJobTokenRequest", "",
       R"(organization_id: "o1" job_id: "j1" timeout { seconds: 90 })",
       R"({"organization_id":"o1","job_id":"j1","timeout":"90s"})"},
      {"job token request without a time-out", "api.auth.CreateVarnJobTokenRequest", "",
       R"(organization_id: "o1" job_id: "j1")", R"({"organization_id":"o1","job_id":"j1"})"},
      {"token reply", "api.auth.VarnTokenResponse", R"({"access_token":"eyJ.x.y"})",
       R"(access_token: "eyJ.x.y")", R"({"access_token":"eyJ.x.y"})"},
      {"token reply lowerCamel key is unknown", "api.auth.VarnTokenResponse",
       R"({"accessToken":"eyJ.x.y"})", "", ""},
      {"runner token request lowerCamel key is unknown", "api.auth.CreateVarnRunnerTokenRequest",
       R"({"organizationId":"o1"})", "", ""},

      // Trusted issuers: the member names of the standards.
      {"RSA public key writes kty, n and e only", "api.auth.JsonWebKey",
       R"({"kty":"RSA","n":"0vx7","e":"AQAB"})",
       R"(kty: "RSA" rsa_public_modulus: "0vx7" rsa_public_exponent: "AQAB")",
       R"({"kty":"RSA","n":"0vx7","e":"AQAB"})"},
      {"elliptic-curve public key", "api.auth.JsonWebKey",
       R"({"kty":"EC","crv":"P-256","x":"f83O","y":"x_FE","kid":"k1"})",
       R"(kty: "EC" kid: "k1" elliptic_curve: "P-256" elliptic_curve_public_x: "f83O"
          elliptic_curve_public_y: "x_FE")",
       R"({"kty":"EC","crv":"P-256","x":"f83O","y":"x_FE","kid":"k1"})"},
      {"SHA-256 thumbprint under x5t#S256", "api.auth.JsonWebKey",
       R"({"kty":"RSA","x5t#S256":"h256","x5t":"h1"})", R"(kty: "RSA" x5t: "h1" x5t_s256: "h256")",
       R"({"kty":"RSA","x5t":"h1","x5t#S256":"h256"})"},
      {"SHA-256 thumbprint by field name", "api.auth.JsonWebKey", R"({"x5t_s256":"h256"})",
       R"(x5t_s256: "h256")", ""},
      {"key use set to the empty text is written", "api.auth.JsonWebKey",
       R"({"kty":"oct","use":""})", R"(kty: "oct" use: "")", R"({"kty":"oct","use":""})"},
      {"key use never set is absent", "api.auth.JsonWebKey", R"({"kty":"oct","k":"GawgguFy"})",
       R"(kty: "oct" symmetric_key_value: "GawgguFy")", R"({"kty":"oct","k":"GawgguFy"})"},
      {"key operations and certificate chain", "api.auth.JsonWebKey", "",
       R"(kty: "RSA" key_ops: ["verify"] x5c: ["MIIC"] x5u: "https://keys/1")",
       R"({"kty":"RSA","key_ops":["verify"],"x5c":["MIIC"],"x5u":"https://keys/1"})"},
      {"discovery flag set to false is written, empty lists are not",
       "api.auth.OIDCConfigurationResponse", "",
       R"(issuer: "https://auth" jwks_uri: "https://auth/jwks" claims_parameter_supported: false
          token_endpoint: "")",
       R"({"issuer":"https://auth","jwks_uri":"https://auth/jwks",
           "claims_parameter_supported":false,"token_endpoint":""})"},
      {"discovery document lists", "api.auth.OIDCConfigurationResponse",
       R"({"subject_types_supported":["public"],"id_token_signing_alg_values_supported":["RS256"],
           "check_session_iframe":"https://auth/session","end_session_endpoint":"https://auth/out"})",
       R"(subject_types_supported: "public" id_token_signing_alg_values_supported: "RS256"
          check_session_iframe: "https://auth/session" end_session_endpoint: "https://auth/out")",
       R"({"subject_types_supported":["public"],"id_token_signing_alg_values_supported":["RS256"],
           "check_session_iframe":"https://auth/session","end_session_endpoint":"https://auth/out"})"},
      {"authentication configuration", "api.auth.AuthenticationConfigurationResponse",
       R"({"issuers":{"https://a":"a"},"apiKey":"k"})",
       R"(issuers { key: "https://a" value: "a" } api_key: "k")",
       R"({"issuers":{"https://a":"a"},"apiKey":"k"})"},
      {"authentication configuration api_key by field name",
       "api.auth.AuthenticationConfigurationResponse", R"({"api_key":"k"})", R"(api_key: "k")", ""},
      {"key set", "api.auth.JsonWebKeySetResponse", R"({"keys":[{"kty":"RSA"},{"kty":"EC"}]})",
       R"(keys { kty: "RSA" } keys { kty: "EC" })", R"({"keys":[{"kty":"RSA"},{"kty":"EC"}]})"},

      // OAuth 2.
      {"redirect URI by JSON name", "api.auth.TokenRequest", R"({"redirectURI":"https://cb"})",
       R"(redirect_URI: "https://cb")", R"({"redirectURI":"https://cb"})"},
      {"redirect URI by field name", "api.auth.TokenRequest", R"({"redirect_URI":"https://cb"})",
       R"(redirect_URI: "https://cb")", ""},
      {"redirect URI keys match case-sensitively", "api.auth.TokenRequest",
       R"({"redirectUri":"https://cb","redirect_uri":"https://cb"})", "", ""},
      {"token request", "api.auth.TokenRequest", "",
       R"(provider: OAUTH2_MICROSOFT client_id: "c1" key_stores { key { private_key: "k" } }
          scope: "openid" resource_id: "r1" additional_attributes { key: "tenant" value: "t1" })",
       R"({"provider":"OAUTH2_MICROSOFT","clientId":"c1","keyStores":[{"key":{"privateKey":"k"}}],
           "scope":["openid"],"resourceId":"r1","additionalAttributes":{"tenant":"t1"}})"},
      {"undeclared provider is written as its number", "api.auth.TokenRequest", R"({"provider":2})",
       "provider: 2", R"({"provider":2})"},
      {"token expiry as a decimal text", "api.auth.TokenResponse",
       R"({"accessToken":"a","expiresOn":1700000000})",
       R"(access_token: "a" expires_on: 1700000000)",
       R"({"accessToken":"a","expiresOn":"1700000000"})"},

      // Organization flagging.
      {"flag state number", "api.auth.FlagStateResponse", R"({"numberValue":"5"})",
       "numberValue: 5", R"({"numberValue":"5"})"},
      {"flag state false is a set member", "api.auth.FlagStateResponse", R"({"boolValue":false})",
       "boolValue: false", R"({"boolValue":false})"},
      {"flag reason set to the empty text is written", "api.auth.FlagStateResponse",
       R"({"stringValue":"yes","reason":""})", R"(stringValue: "yes" reason: "")",
       R"({"stringValue":"yes","reason":""})"},
      {"flag state with nothing set", "api.auth.FlagStateResponse", "{}", "", "{}"},

      // Token exchange.
      {"subject claims update reply has no keys", "api.auth.UpdateOIDCSubClaimsResponse", "{}", "",
       "{}"},
      {"subject claims keep their order", "api.auth.GetOIDCSubClaimsResponse",
       R"({"claims":["repo","ref","actor"]})", R"(claims: ["repo", "ref", "actor"])",
       R"({"claims":["repo","ref","actor"]})"},
      {"customer build claims and permissions are objects",
       "api.auth.CreateCustomerBuildAccessTokenRequest",
       R"({"identityClaims":{"sub":"b1"},"permissions":{"repo":"read"}})",
       R"(identity_claims { key: "sub" value: "b1" } permissions { key: "repo" value: "read" })",
       R"({"identityClaims":{"sub":"b1"},"permissions":{"repo":"read"}})"},
      {"automation ID token request", "api.auth.CreateAutomationIDTokenRequest", "",
       R"(service_account: "sa" namespace: "ns" identity_claims { key: "k" value: "v" })",
       R"({"serviceAccount":"sa","namespace":"ns","identityClaims":{"k":"v"}})"},
      {"workflow fetch token time to live", "api.auth.CreateWorkflowFetchTokenRequest",
       R"({"organizationId":"o1","resourceId":"r1","ttl":"3600s"})",
       R"(organization_id: "o1" resource_id: "r1" ttl { seconds: 3600 })",
       R"({"organizationId":"o1","resourceId":"r1","ttl":"3600s"})"},
      {"challenge verification", "api.auth.TokenExchangeChallengeVerifyRequest", "",
       R"(request_id: "q1" challenge_signature: "sig")",
       R"({"requestId":"q1","challengeSignature":"sig"})"},

      // Recent organizations.
      {"recent organization record under organization",
       "api.auth.CreateRecentOrganizationRecordRequest",
       R"({"organization":{"organizationId":"o1","userId":"u1","timestamp":"2024-05-01T10:00:00Z"}})",
       R"(organization { organization_id: "o1" user_id: "u1" timestamp { seconds: 1714557600 } })",
       R"({"organization":{"organizationId":"o1","userId":"u1","timestamp":"2024-05-01T10:00:00Z"}})"},
      {"recent organizations of a user", "api.auth.GetRecentOrganizationRecordRequest",
       R"({"userId":"u1"})", R"(userId: "u1")", R"({"userId":"u1"})"},

      // Users and logins.
      {"user with logins and preferences", "api.auth.User",
       R"({"id":"u1","loginIds":["l1"],"preferences":{"theme":"dark"},"status":"USER_STATUS_ACTIVE",
           "logins":[{"type":"LOGIN_TYPE_SAML","isVerified":true,"userId":"u1"}],
           "mfaEnabled":true,"lastlogindate":"2024-05-01T10:00:00Z"})",
       R"(id: "u1" status: USER_STATUS_ACTIVE login_ids: "l1"
          preferences { key: "theme" value: "dark" }
          logins { type: LOGIN_TYPE_SAML is_verified: true user_id: "u1" }
          mfa_enabled: true lastlogindate { seconds: 1714557600 })",
       R"({"id":"u1","status":"USER_STATUS_ACTIVE","loginIds":["l1"],"preferences":{"theme":"dark"},
           "logins":[{"type":"LOGIN_TYPE_SAML","isVerified":true,"userId":"u1"}],
           "mfaEnabled":true,"lastlogindate":"2024-05-01T10:00:00Z"})"},
      {"undeclared user status is written as its number", "api.auth.User", R"({"status":7})",
       "status: 7", R"({"status":7})"},
      {"verification code set to the empty text is written", "api.auth.EmailAssociationRequest",
       R"({"id":"u1","email":"a@b.c","verificationCode":""})",
       R"(id: "u1" email: "a@b.c" verificationCode: "")",
       R"({"id":"u1","email":"a@b.c","verificationCode":""})"},
      {"invitation count is a double", "api.auth.AdminInviteEmailRecord",
       R"({"organizationId":"o1","numberOfEmailsSent":2.5})",
       R"(organization_id: "o1" number_of_emails_sent: 2.5)",
       R"({"organizationId":"o1","numberOfEmailsSent":2.5})"},
      {"permission actions keyed by number", "api.auth.GetUsersByPermissionRequest",
       R"({"organizationId":"o1","permissions":{"3":{"actions":["READ","UPDATE"]}}})",
       R"(organizationId: "o1" permissions { key: 3 value { actions: [READ, UPDATE] } })",
       R"({"organizationId":"o1","permissions":{"3":{"actions":["READ","UPDATE"]}}})"},
  };
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Identity, WireForm, ::testing::ValuesIn(IdentityCases()), WireCaseName);

// Field 2 of a token creation request is reserved: decoded, it is only an
// unknown field, which the binary form passes on and JSON has no key for.
TEST(IdentityWire, ReservedFieldIsUnknown) {
  api::auth::CreateAPITokenRequest request;
  ASSERT_TRUE(request.ParseFromString(std::string("\x0a\x01n\x12\x03old", 8)));
  EXPECT_EQ(request.name(), "n");
  const auto& unknown = request.GetReflection()->GetUnknownFields(request);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 2);
  EXPECT_EQ(request.SerializeAsString(), std::string("\x0a\x01n\x12\x03old", 8));
  auto json = ToJson(request);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(R"({"name":"n"})"));
}

TEST(IdentityWire, ZeroValuesAreNotEncoded) {
  api::keystore::KeystoreRequest request;
  request.set_key_type(api::keystore::P384);
  EXPECT_EQ(request.ByteSizeLong(), 0u);
  request.set_key_type(api::keystore::Rsa2048);
  EXPECT_EQ(request.SerializeAsString(), std::string("\x48\x04", 2));
  EXPECT_EQ(api::auth::ListAPITokenRequest().ByteSizeLong(), 0u);
}

TEST(IdentityWire, AnotherFlagStateMemberReplacesTheFirst) {
  api::auth::FlagStateResponse state;
  state.set_numbervalue(5);
  state.set_boolvalue(true);
  EXPECT_EQ(state.flagState_case(), api::auth::FlagStateResponse::kBoolValue);
  EXPECT_EQ(state.numbervalue(), 0);
  auto json = ToJson(state);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(R"({"boolValue":true})"));
}

}  // namespace
}  // namespace schema::jsoncodec
