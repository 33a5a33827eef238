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
#include "auth/entitlement.pb.h"
#include "auth/metering.pb.h"
#include "auth/org_account_flagging.pb.h"
#include "keystore/keystore.pb.h"
#include "schema/jsoncodec/jsoncodec.h"
#include "schema/jsoncodec/wire_form_testing.h"

namespace schema::jsoncodec {
namespace {

using testing::WireCase;
using testing::WireCaseName;
using testing::WireForm;

// Supplies the rows that drive the parameterized WireForm test for keystore and identity messages,
// then checks what rows cannot show. Rows pair a message type with JSON to read, its text form and
// the JSON expected on writing. The tests after the table start from raw bytes or from generated
// classes, and follow reserved and unassigned numbers, look-alike messages, Any values of
// unregistered types, zero values and oneof replacement through the binary form and, in most
// cases, through ToJson or FromJson as well.
const std::vector<WireCase>& IdentityCases() {
  // Similar rows differ by the rule they isolate. An enum number without a name, such as token
  // type 8, stays a number in both directions, while a zero enum value is dropped: P384 and
  // SELF_SIGNED leave just the common name. Fields with presence keep a value that equals the
  // default, so a metering type set to empty text is written and one that was not set is absent.
  // Integers of 64 bits are written as text but also read from numbers: 42 comes back as "42".
  // Doubles such as 1.5 remain numbers.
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

      // Entitlements, subscriptions and accounts.
      {"running job started is the zero status", "api.auth.RunningJob", R"({"id":"r1"})",
       R"(id: "r1" status: STARTED)", R"({"id":"r1"})"},
      {"completed running job", "api.auth.RunningJob",
       R"({"jobId":"j1","jobMetricType":"MINUTE","jobMetricValue":2.5,"status":"COMPLETED",
           "timestamp":"2024-05-01T10:00:00Z"})",
       R"(job_id: "j1" job_metric_type: MINUTE job_metric_value: 2.5 status: COMPLETED
          timestamp { seconds: 1714557600 })",
       R"({"jobId":"j1","jobMetricType":"MINUTE","jobMetricValue":2.5,"status":"COMPLETED",
           "timestamp":"2024-05-01T10:00:00Z"})"},
      {"undeclared plan type is written as its number", "api.auth.Subscription",
       R"({"defaultPlanType":24})", "default_plan_type: 24", R"({"defaultPlanType":24})"},
      {"subscription keys", "api.auth.Subscription",
       R"({"accountExternalAccountId":"x1","accountProvider":"AWS_MARKETPLACE","accountId":"a1"})",
       R"(account_provider: AWS_MARKETPLACE account_external_account_id: "x1" account_id: "a1")",
       R"({"accountProvider":"AWS_MARKETPLACE","accountExternalAccountId":"x1","accountId":"a1"})"},
      {"entitlement metadata is an object of typed values", "api.auth.Entitlement",
       R"({"id":"e1","metadata":{
           "colour":{"@type":"type.googleapis.com/api.auth.ColorOverride","originalColor":"red"},
           "key":{"@type":"type.googleapis.com/api.auth.SearchEntitlement","type":"SEAT"}}})",
       R"(id: "e1"
          metadata { key: "colour" value {
            [type.googleapis.com/api.auth.ColorOverride] { original_color: "red" } } }
          metadata { key: "key" value {
            [type.googleapis.com/api.auth.SearchEntitlement] { type: SEAT } } })",
       R"({"id":"e1","metadata":{
           "colour":{"@type":"type.googleapis.com/api.auth.ColorOverride","originalColor":"red"},
           "key":{"@type":"type.googleapis.com/api.auth.SearchEntitlement","type":"SEAT"}}})"},
      {"account keys", "api.auth.Account", R"({"last4":"4242","isUnlinked":true,"isValid":false})",
       R"(last4: "4242" is_unlinked: true)", R"({"last4":"4242","isUnlinked":true})"},
      {"refresh of an account listing is a text", "api.auth.AccountRequest",
       R"({"organizationId":"o1","refresh":"true","initAccountIfNotPresent":true})",
       R"(organization_id: "o1" refresh: "true" init_account_if_not_present: true)",
       R"({"organizationId":"o1","refresh":"true","initAccountIfNotPresent":true})"},
      {"SKU listing request has no keys", "api.auth.FindSkusRequest", "{}", "", "{}"},
      {"SKUs are an object, a SKU's entitlements an object", "api.auth.FindSkusResponse",
       R"({"skus":{"free":{"productFamily":"ci","entitlements":{"plan":"p1","env":["prod"]}},
                   "pro":{"description":"d","entitlements":{"backOfficeSubscribe":true}}}})",
       R"(skus { key: "free" value { product_family: "ci" entitlements { plan: "p1" env: "prod" } } }
          skus { key: "pro" value { description: "d" entitlements { back_office_subscribe: true } } })",
       R"({"skus":{"free":{"productFamily":"ci","entitlements":{"plan":"p1","env":["prod"]}},
                   "pro":{"description":"d","entitlements":{"backOfficeSubscribe":true}}}})"},
      {"teams keep their order, duplicates included", "api.auth.EntitlementTeamMapResponse",
       R"({"entitlementMap":[{"teamId":"t2"},{"teamId":"t1","entitlements":[{"id":"e1"}]},
                             {"teamId":"t2"}]})",
       R"(entitlement_map { team_id: "t2" } entitlement_map { team_id: "t1" entitlements { id: "e1" } }
          entitlement_map { team_id: "t2" })",
       R"({"entitlementMap":[{"teamId":"t2"},{"teamId":"t1","entitlements":[{"id":"e1"}]},
                             {"teamId":"t2"}]})"},
      {"metronome account without marketplace metadata", "api.auth.InitMetronomeAccountRequest",
       R"({"organizationId":"o1","billingProvider":"BILLING_PROVIDER_STRIPE","planType":"PAYG"})",
       R"(organization_id: "o1" billing_provider: BILLING_PROVIDER_STRIPE plan_type: PAYG)",
       R"({"organizationId":"o1","billingProvider":"BILLING_PROVIDER_STRIPE","planType":"PAYG"})"},
      {"metronome account from the marketplace", "api.auth.InitMetronomeAccountRequest",
       R"({"organizationId":"o1","awsMarketplace":{"customerId":"c1","productId":"p1",
           "accountId":"a1","customerDetails":{"companyName":"Acme","email":"e@x","fullName":"F"}}})",
       R"(organization_id: "o1" aws_marketplace { customer_id: "c1" product_id: "p1" account_id: "a1"
          customerDetails { company_name: "Acme" email: "e@x" full_name: "F" } })",
       R"({"organizationId":"o1","awsMarketplace":{"customerId":"c1","productId":"p1",
           "accountId":"a1","customerDetails":{"companyName":"Acme","email":"e@x","fullName":"F"}}})"},
      {"empty marketplace metadata is a set member", "api.auth.InitMetronomeAccountRequest",
       R"({"aws_marketplace":{}})", "aws_marketplace {}", R"({"awsMarketplace":{}})"},
      {"capacity check", "api.auth.HasCapacityRequest",
       R"({"organizationId":"o1","entitlements":{"productFamily":"PRODUCT_FAMILY_RUNNERS",
           "type":"PARALLEL_JOB"},"refresh":true,"additionalUsage":1.5})",
       R"(organization_id: "o1" entitlements { product_family: PRODUCT_FAMILY_RUNNERS type: PARALLEL_JOB }
          refresh: true additional_usage: 1.5)",
       R"({"organizationId":"o1","entitlements":{"productFamily":"PRODUCT_FAMILY_RUNNERS",
           "type":"PARALLEL_JOB"},"refresh":true,"additionalUsage":1.5})"},
      {"capacity answers and failures apart", "api.auth.HasCapacityBulkResponse", "",
       R"(details { has_capacity: true organization_id: "o1" capacity_remaining: 0.5 }
          errors { request { organization_id: "o2" } error: "no entitlement" })",
       R"({"details":[{"hasCapacity":true,"organizationId":"o1","capacityRemaining":0.5}],
           "errors":[{"request":{"organizationId":"o2"},"error":"no entitlement"}]})"},
      {"default plan request", "api.auth.CreateDefaultRequest",
       R"({"planId":"p1","tackleSku":"s1","planName":"Free","type":"FREE"})",
       R"(plan_id: "p1" tackle_sku: "s1" plan_name: "Free" type: FREE)",
       R"({"planId":"p1","tackleSku":"s1","planName":"Free","type":"FREE"})"},
      {"default plan reply has the request's keys", "api.auth.DefaultPlanResponse",
       R"({"planId":"p1","tackleSku":"s1","planName":"Free","type":"FREE"})",
       R"(plan_id: "p1" plan_name: "Free" type: FREE tackle_sku: "s1")",
       R"({"planId":"p1","tackleSku":"s1","planName":"Free","type":"FREE"})"},
      {"subscription template request", "api.auth.SubscriptionTemplateRequest", "",
       R"(account_type: LICENSE subscription_sku: "sku" product_family: PRODUCT_FAMILY_ARTIFACTS
          type: UNIT_MB unit: 1024 notify_limit: 0.8 feature_type: FEATURE_TYPE_PRAVIK)",
       R"({"accountType":"LICENSE","subscriptionSku":"sku","productFamily":"PRODUCT_FAMILY_ARTIFACTS",
           "type":"UNIT_MB","unit":1024,"notifyLimit":0.8,"featureType":"FEATURE_TYPE_PRAVIK"})"},
      {"template reply is under template", "api.auth.GetSubscriptionTemplateResponse",
       R"({"template":{"id":"t1","featureType":"HOME"}})",
       R"(template { id: "t1" feature_type: HOME })",
       R"({"template":{"id":"t1","featureType":"HOME"}})"},
      {"plan access", "api.auth.CheckPlanAccessResponse", R"({"allowed":true,"orgId":"o1"})",
       R"(allowed: true org_id: "o1")", R"({"allowed":true,"orgId":"o1"})"},

      // Metering.
      {"metering type set to the empty text is written", "api.auth.GetMeteringDataRequest",
       R"({"organizationId":"o1","meteringType":""})", R"(organization_id: "o1" metering_type: "")",
       R"({"organizationId":"o1","meteringType":""})"},
      {"metering type never set and an hourly interval are absent",
       "api.auth.GetMeteringDataRequest", R"({"organizationId":"o1"})",
       R"(organization_id: "o1" time_interval: HOUR)", R"({"organizationId":"o1"})"},
      {"metering interval and dates", "api.auth.GetMeteringDataRequest",
       R"({"startDate":"2024-05-01T00:00:00Z","timeInterval":"MONTH","metering_type":"runs"})",
       R"(start_date { seconds: 1714521600 } time_interval: MONTH metering_type: "runs")",
       R"({"startDate":"2024-05-01T00:00:00Z","timeInterval":"MONTH","meteringType":"runs"})"},
      {"usage dates at the epoch are written", "api.auth.GetUsageRequest",
       R"({"organizationId":"o1","startDate":"1970-01-01T00:00:00Z"})",
       R"(organization_id: "o1" start_date {})",
       R"({"organizationId":"o1","startDate":"1970-01-01T00:00:00Z"})"},
      {"usage total consumed is a signed decimal text", "api.auth.GetUsageResponse",
       R"({"organizationsId":"o1","resourceConsumed":"-9223372036854775808"})",
       R"(organizations_id: "o1" resource_consumed: -9223372036854775808)",
       R"({"organizationsId":"o1","resourceConsumed":"-9223372036854775808"})"},
      {"usage total consumed read from a number", "api.auth.GetUsageResponse",
       R"({"resourceConsumed":42})", "resource_consumed: 42", R"({"resourceConsumed":"42"})"},
      {"metering point consumed is an unsigned decimal text", "api.auth.MeteringPoint",
       R"({"resourceConsumed":"18446744073709551615","resourceConsumedUnit":"minutes"})",
       R"(resource_consumed: 18446744073709551615 resource_consumed_unit: "minutes")",
       R"({"resourceConsumed":"18446744073709551615","resourceConsumedUnit":"minutes"})"},
      {"metering event consumed is a number, its unit a name", "api.auth.MeteringEvent",
       R"({"organizationsId":"o1","resourceConsumed":1.5,"resourceConsumedUnit":"MINUTE",
           "tags":["a","b"],"data":{"runs":[1,"x"],"ok":true},"timestamps":"2024-05-01T10:00:00Z",
           "resourceTypeQuantity":3.25})",
       R"(organizations_id: "o1" resource_consumed: 1.5 resource_consumed_unit: MINUTE tags: "a"
          tags: "b" data { fields { key: "runs" value { list_value { values { number_value: 1 }
          values { string_value: "x" } } } } fields { key: "ok" value { bool_value: true } } }
          timestamps { seconds: 1714557600 } resource_type_quantity: 3.25)",
       R"({"organizationsId":"o1","resourceConsumed":1.5,"resourceConsumedUnit":"MINUTE",
           "tags":["a","b"],"data":{"runs":[1,"x"],"ok":true},"timestamps":"2024-05-01T10:00:00Z",
           "resourceTypeQuantity":3.25})"},
      {"metering event V2 names its organization", "api.auth.MeteringEventV2",
       R"({"organizationId":"o1","consumptionMins":2.5,"properties":{"k":"v"}})",
       R"(organization_id: "o1" consumption_mins: 2.5
          properties { fields { key: "k" value { string_value: "v" } } })",
       R"({"organizationId":"o1","consumptionMins":2.5,"properties":{"k":"v"}})"},
      {"stale jobs", "api.auth.GetStaleWorkflowJobsResponse",
       R"({"jobs":[{"id":"r1"},{"id":"r2","status":"COMPLETED"}]})",
       R"(jobs { id: "r1" } jobs { id: "r2" status: COMPLETED })",
       R"({"jobs":[{"id":"r1"},{"id":"r2","status":"COMPLETED"}]})"},
      {"organizations to hand to the billing service", "api.auth.SyncUsersToMetronomeRequest",
       R"({"organizationIds":["o1","o2"]})", R"(organization_ids: ["o1", "o2"])",
       R"({"organizationIds":["o1","o2"]})"},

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

      // SAML.
      {"connection source set to the empty text is written", "api.auth.Connection",
       R"({"id":"c1","wantAssertionsSigned":true,"source":""})",
       R"(id: "c1" wantAssertionsSigned: true source: "")",
       R"({"id":"c1","wantAssertionsSigned":true,"source":""})"},
      {"connection source never set is absent", "api.auth.Connection",
       R"({"id":"c1","validateSignatures":false})", R"(id: "c1")", R"({"id":"c1"})"},
      {"metadata document keeps its name", "api.auth.UpdateConnectionRequest",
       R"({"organizationId":"o1","metadataXML":"<md/>","mockResponse":"m"})",
       R"(organization_id: "o1" metadataXML: "<md/>" mock_response: "m")",
       R"({"organizationId":"o1","metadataXML":"<md/>","mockResponse":"m"})"},
      {"domain redirection", "api.auth.DomainRedirectionResponse", "",
       R"(saml_enabled: true redirect_url: "https://idp" connectionId: "c1" kc_idp_hint: "acme")",
       R"({"samlEnabled":true,"redirectUrl":"https://idp","connectionId":"c1","kcIdpHint":"acme"})"},

      // Teams, invitations and memberships.
      {"team type names are bare", "api.auth.Team",
       R"({"id":"t1","isDeleted":true,"type":"USERDEFINED","userIds":["u1"]})",
       R"(id: "t1" user_ids: "u1" isDeleted: true type: USERDEFINED)",
       R"({"id":"t1","userIds":["u1"],"isDeleted":true,"type":"USERDEFINED"})"},
      {"team with its organization", "api.auth.Team", "",
       R"(id: "t1" organization { id: "o1" child_organizations { id: "o2" }
          email_domains { domain_name: "b.c" } })",
       R"({"id":"t1","organization":{"id":"o1","childOrganizations":[{"id":"o2"}],
           "emailDomains":[{"domainName":"b.c"}]}})"},
      {"sent invitations", "api.auth.CreateInvitesV3Response",
       R"({"sentInvites":[{"orgId":"o1","email":"a@b.c","expirationDate":"2024-05-06T10:00:00Z"}]})",
       R"(sentInvites { org_id: "o1" email: "a@b.c" expirationDate { seconds: 1714989600 } })",
       R"({"sentInvites":[{"orgId":"o1","email":"a@b.c","expirationDate":"2024-05-06T10:00:00Z"}]})"},
      {"memberships with cursor paging", "api.auth.GetMembershipsResponseV3",
       R"({"users":[{"id":"u1"}],"cursorPagination":{"nextPageToken":"n"}})",
       R"(users { id: "u1" } cursor_pagination { next_page_token: "n" })",
       R"({"users":[{"id":"u1"}],"cursorPagination":{"nextPageToken":"n"}})"},

      // Organizations.
      {"organization tree", "api.auth.Organization",
       R"({"id":"o1","childOrganizations":[{"id":"o2","parentId":"o1","isImplicit":true}],
           "properties":{"k":"v"}})",
       R"(id: "o1" child_organizations { id: "o2" parent_id: "o1" is_implicit: true }
          properties { key: "k" value: "v" })",
       R"({"id":"o1","childOrganizations":[{"id":"o2","parentId":"o1","isImplicit":true}],
           "properties":{"k":"v"}})"},
      {"marketplace sign-up", "api.auth.AutomaticOrgCreationRequest",
       R"({"firstName":"Ada","awsCustomerAccountId":"123","properties":{"k":"v"}})",
       R"(first_name: "Ada" aws_customer_account_id: "123" properties { key: "k" value: "v" })",
       R"({"firstName":"Ada","awsCustomerAccountId":"123","properties":{"k":"v"}})"},
      {"an unset event type reads as created and is not written",
       "api.auth.OrganizationManagementEvent", R"({"organization":{"id":"o1"}})",
       R"(event_type: ORGANIZATION_CREATED organization { id: "o1" })",
       R"({"organization":{"id":"o1"}})"},
      {"event type names without the enum's prefix", "api.auth.OrganizationManagementEvent",
       R"({"eventType":"ORGANIZATION_MARKED_INTERNAL","user":{"userId":"u1"}})",
       R"(event_type: ORGANIZATION_MARKED_INTERNAL user { userId: "u1" })",
       R"({"eventType":"ORGANIZATION_MARKED_INTERNAL","user":{"userId":"u1"}})"},

      // Access control: camel-case field names are their own JSON names.
      {"grant listing keeps the camel-case filter names", "api.auth.ListAuthorizationsRequest",
       R"({"organizationId":"o1","resourceID":"r1","userID":"u1","teamID":"t1","roleID":"x1",
           "roleName":"admin","inherited":true})",
       R"(organization_id: "o1" resourceID: "r1" userID: "u1" teamID: "t1" roleID: "x1"
          roleName: "admin" inherited: true)",
       R"({"organizationId":"o1","resourceID":"r1","userID":"u1","teamID":"t1","roleID":"x1",
           "roleName":"admin","inherited":true})"},
      {"grant listing filters have no lowerCamelCase keys", "api.auth.ListAuthorizationsRequest",
       R"({"resourceId":"r1","userId":"u1","role_name":"admin"})", "", "{}"},
      {"role check answer", "api.auth.CheckRolesResponse",
       R"({"directRoles":[{"name":"a"}],"inheritedRoles":[{"name":"b"}],"teamRoles":[{"name":"c"}],
           "userId":"u1"})",
       R"(directRoles { name: "a" } inheritedRoles { name: "b" } teamRoles { name: "c" }
          user_id: "u1")",
       R"({"directRoles":[{"name":"a"}],"inheritedRoles":[{"name":"b"}],"teamRoles":[{"name":"c"}],
           "userId":"u1"})"},
      {"sub-organization answer", "api.auth.GetAuthorizedSubOrgsByUserIdResponse",
       R"({"orgAuthorizations":[{"authorized":true,"resourceId":"o2"}]})",
       R"(orgAuthorizations { authorized: true resource_id: "o2" })",
       R"({"orgAuthorizations":[{"authorized":true,"resourceId":"o2"}]})"},
      {"the field declared second is written first", "api.auth.GetAuthorizedSubOrgsByUserIdRequest",
       R"({"userId":"u1","organizationId":"o1"})", R"(user_id: "u1" organization_id: "o1")",
       R"({"organizationId":"o1","userId":"u1"})"},
      {"deprecated organization of a check still travels", "api.auth.IsAuthorizedRequest",
       R"({"resourceId":"r1","permissions":[{"action":"READ","type":"TEAM"}],"organizationId":"o1"})",
       R"(resource_id: "r1" permissions { action: READ type: TEAM } organization_id: "o1")",
       R"({"resourceId":"r1","permissions":[{"action":"READ","type":"TEAM"}],"organizationId":"o1"})"},
      {"available permissions with their labels", "api.auth.ListAvailablePermissionsResponse",
       R"({"permissions":[{"action":"READ","type":"ROLE"}],"apitypeLabels":[{"type":"ROLE","label":"Role"}]})",
       R"(permissions { action: READ type: ROLE } apitype_labels { type: ROLE label: "Role" })",
       R"({"permissions":[{"action":"READ","type":"ROLE"}],"apitypeLabels":[{"type":"ROLE","label":"Role"}]})"},
      {"permission lists by organization", "api.auth.GetZRQUserPermissionsResponse",
       R"({"orgPermissions":{"o1":{"permissions":["team:read","role:read"]},"o2":{"permissions":["team:read"]}}})",
       R"(org_permissions { key: "o1" value { permissions: "team:read" permissions: "role:read" } }
          org_permissions { key: "o2" value { permissions: "team:read" } })",
       R"({"orgPermissions":{"o1":{"permissions":["team:read","role:read"]},"o2":{"permissions":["team:read"]}}})"},
  };
  // Returns a reference to the function-local static, which is filled on the first call and lives
  // until the program ends. Building it on demand also means the table does not depend on the
  // order in which globals of different source files are initialized.
  return cases;
}

// Registers one test per row under the prefix Identity, with names made by WireCaseName from the
// row. The prefix has to differ from other instantiations of WireForm in the same source file. The
// qualified ::testing reaches GoogleTest, since the unqualified name would resolve to the codec's
// own testing namespace, from which WireCase and WireForm were brought in above.
INSTANTIATE_TEST_SUITE_P(Identity, WireForm, ::testing::ValuesIn(IdentityCases()), WireCaseName);

// Field 2 of a token creation request is reserved: decoded, it is only an
// unknown field, which the binary form passes on and JSON has no key for.
TEST(IdentityWire, ReservedFieldIsUnknown) {
  api::auth::CreateAPITokenRequest request;
  // The bytes hold two text fields. 0x0a is 1 * 8 + 2, field 1, with length 1 and "n"; 0x12 is 2 *
  // 8 + 2, field 2, with length 3 and "old". That makes 3 + 5 = 8 bytes. Parsing must succeed,
  // because a number without a declared field is no error in the binary form.
  ASSERT_TRUE(request.ParseFromString(std::string("\x0a\x01n\x12\x03old", 8)));
  // Shows that the reserved field does not disturb its neighbour: the decoder uses the length 3 to
  // step over "old" and keeps its place in the input.
  EXPECT_EQ(request.name(), "n");
  // Generated accessors do not exist for a reserved number, so reflection is the way to see what
  // was kept. The reference points into the request, which has to stay alive and unchanged while
  // it is used.
  const auto& unknown = request.GetReflection()->GetUnknownFields(request);
  // Fatal, because field(0) on the next line requires an element. Exactly one is expected: field 1
  // was recognized and must not turn up here as well.
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 2);
  // Compared with the input byte for byte. Known fields are written first and unknown ones after
  // them, and as field 2 also came last in the input, the output is identical. A service that
  // decodes and forwards such a request therefore loses nothing.
  EXPECT_EQ(request.SerializeAsString(), std::string("\x0a\x01n\x12\x03old", 8));
  auto json = ToJson(request);
  ASSERT_TRUE(json) << json.error().Message();
  // Both sides are parsed, so spacing does not count, but an extra key would. The value "old" must
  // be gone here: JSON needs a field name, and an unknown field has just a number.
  EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(R"({"name":"n"})"));
}

// Numbers 8 to 10 of a running job were never assigned: read, they stay
// unknown fields that the binary form passes on and JSON has no key for.
TEST(IdentityWire, UnassignedRunningJobNumbersAreUnknown) {
  // One field for each of three wire types. 0x40 is 8 * 8 + 0, field 8 as a varint, value 1. 0x4a
  // is 9 * 8 + 2, field 9 with length 1 and "x". 0x51 is 10 * 8 + 1, field 10 as eight fixed
  // bytes. Together 2 + 3 + 9 = 14 bytes. The wire type tells the decoder how many bytes to keep,
  // even though it knows nothing else about the field.
  const std::string unknown("\x40\x01\x4a\x01x\x51\x01\x02\x03\x04\x05\x06\x07\x08", 14);
  // Puts a known field in front: 0x0a is field 1, followed by the length 2 and "r1", four bytes.
  // It has to come before the unknown ones for the comparison with the re-encoded message to hold,
  // because unknown fields are written after known ones.
  const std::string wire = std::string("\x0a\x02r1", 4) + unknown;
  api::auth::RunningJob job;
  // Fatal on failure, since the checks below would otherwise inspect a partly filled message and
  // report misleading errors.
  ASSERT_TRUE(job.ParseFromString(wire));
  EXPECT_EQ(job.id(), "r1");
  const auto& fields = job.GetReflection()->GetUnknownFields(job);
  // Three separate entries are expected, one per tag. If one of these numbers is later given to a
  // real field of matching wire type, the count drops and this test fails, which shows that old
  // bytes would then be read with a new meaning.
  ASSERT_EQ(fields.field_count(), 3);
  // Unknown fields keep the order in which they were read, so positions 0, 1 and 2 correspond to
  // numbers 8, 9 and 10.
  EXPECT_EQ(fields.field(0).number(), 8);
  EXPECT_EQ(fields.field(1).number(), 9);
  EXPECT_EQ(fields.field(2).number(), 10);
  // The whole input must come back unchanged, the eight fixed bytes of field 10 included. They are
  // copied as they are and not interpreted as a number of any particular kind.
  EXPECT_EQ(job.SerializeAsString(), wire);
  auto json = ToJson(job);
  ASSERT_TRUE(json) << json.error().Message();
  // Nothing but the id is left in JSON. A running job that passes through JSON on its way
  // therefore loses the three fields that the binary form would have carried along.
  EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(R"({"id":"r1"})"));
}

// Look-alike messages number the same values differently.
TEST(IdentityWire, FieldNumbersOfLookAlikes) {
  // One message and its exact encoding. The message is given as a type name and a text form, so
  // rows of unrelated types fit in one table without a generated class for each.
  struct Case {
    // Labels the row in failure output. The type name would not be enough, because several rows
    // use the same type.
    std::string name;
    std::string type;
    std::string text;
    // A std::string, so that it can hold zero bytes. A literal containing \x00 needs its length
    // spelled out, or the conversion stops at the first zero.
    std::string wire;
  };
  // Tags are number * 8 + wire type. The SKU is field 2 of a plan request (0x12), field 4 of the
  // reply (0x22) and field 5 of a stored plan (0x2a). The limit 0.5 is 0x49, field 9 as eight
  // fixed bytes, low byte first, ending in 0xe0 0x3f; with 0x50 0x02 for the feature area that is
  // 1 + 8 + 2 = 11 bytes. Field 20 needs a two-byte tag: 20 * 8 + 2 = 162, written 0xa2 0x01. The
  // literal with "a1" is split because a is a hex digit and would extend the escape before it.
  const Case cases[] = {
      {"running job started", "api.auth.RunningJob", "status: STARTED", ""},
      {"running job completed", "api.auth.RunningJob", "status: COMPLETED", "\x30\x01"},
      {"template request limit and feature area", "api.auth.SubscriptionTemplateRequest",
       "notify_limit: 0.5 feature_type: RUNS",
       std::string("\x49\x00\x00\x00\x00\x00\x00\xe0\x3f\x50\x02", 11)},
      {"template reply feature area", "api.auth.SubscriptionTemplateResponse", "feature_type: RUNS",
       "\x38\x02"},
      {"template feature area", "api.auth.SubscriptionTemplate", "feature_type: RUNS", "\x50\x02"},
      {"plan request SKU and name", "api.auth.CreateDefaultRequest",
       R"(tackle_sku: "s" plan_name: "n")", "\x12\x01s\x1a\x01n"},
      {"plan reply SKU and name", "api.auth.DefaultPlanResponse",
       R"(tackle_sku: "s" plan_name: "n")", "\x12\x01n\x22\x01s"},
      {"plan SKU and name", "api.auth.DefaultPlan", R"(tackle_sku: "s" plan_name: "n")",
       "\x12\x01n\x2a\x01s"},
      {"metering type set to the empty text", "api.auth.GetMeteringDataRequest",
       R"(metering_type: "")", std::string("\x2a\x00", 2)},
      {"metering type unset and an hourly interval", "api.auth.GetMeteringDataRequest",
       "time_interval: HOUR", ""},
      {"SKU listing request", "api.auth.FindSkusRequest", "", ""},
      {"grant deletion keeps its organization under 3", "api.auth.DeleteAuthorizationRequest",
       R"(id: "a1" organization_id: "o1")",
       "\x0a\x02"
       "a1\x1a\x02o1"},
      {"sub-organization lookup in number order", "api.auth.GetAuthorizedSubOrgsByUserIdRequest",
       R"(user_id: "u1" organization_id: "o1")", "\x0a\x02o1\x12\x02u1"},
      {"check answer resource under 5", "api.auth.IsAuthorizedResponse", R"(resource_id: "r1")",
       "\x2a\x02r1"},
      {"role deletion id under 3", "api.auth.DeleteRoleRequest", R"(id: "r1")", "\x1a\x02r1"},
      {"sign-up properties under 20", "api.auth.AutomaticOrgCreationRequest",
       R"(properties { key: "k" value: "v" })", "\xa2\x01\x06\x0a\x01k\x12\x01v"},
  };
  for (const Case& c : cases) {
    // Creates a message of the named type and fills it from the text form. The name is looked up
    // at run time, so a misspelt type or field shows up as a test failure and not as a compile
    // error.
    auto m = testing::FromText(c.type, c.text);
    // Fatal, because the next line dereferences the message. The first row that cannot be built
    // therefore ends the loop, and the rows after it are not checked in that run.
    ASSERT_NE(m, nullptr) << c.name;
    // Not fatal, so all rows with a wrong encoding are reported together. The comparison is exact,
    // which also covers the rows that expect no bytes at all, such as a running job whose status
    // is the zero value STARTED.
    EXPECT_EQ(m->SerializeAsString(), c.wire) << c.name;
  }
}

// A metadata value of a type this build does not know still travels in the
// binary form, but has no JSON form: writing it and reading it both fail.
TEST(IdentityWire, MetadataOfAnUnknownTypeHasNoJsonForm) {
  api::auth::Entitlement entitlement;
  entitlement.set_id("e1");
  // Indexing creates the map entry and returns a reference to it. The reference is used to fill
  // the value here and again below as the expected side of the comparison, so the entry must not
  // be removed in between.
  auto& value = (*entitlement.mutable_metadata())["plan"];
  // The part after the last slash is the full message name used for the lookup. No descriptor is
  // registered under it in this test, which is what makes the JSON calls below fail.
  value.set_type_url("type.googleapis.com/acme.billing.PlanDetails");
  // Two bytes that form a well-formed message: 0x08 is field 1 as a varint, with the value 1. The
  // payload itself is therefore not the cause of the failure; the missing type is.
  value.set_value(std::string("\x08\x01", 2));
  api::auth::Entitlement copy;
  // Parsing does not look up the type name, so it succeeds and keeps the name and the payload.
  // Being fatal, the check also protects the two at() calls below, which need the "plan" entry to
  // exist.
  ASSERT_TRUE(copy.ParseFromString(entitlement.SerializeAsString()));
  EXPECT_EQ(copy.metadata().at("plan").type_url(), value.type_url());
  EXPECT_EQ(copy.metadata().at("plan").value(), value.value());

  // The whole entitlement fails, not just the one entry. Dropping the value silently would hide
  // the loss of metadata, so callers have to be ready for an error even when the rest of the
  // message could be written.
  EXPECT_FALSE(ToJson(entitlement));
  // A fresh message, so that nothing left over from the binary round trip can influence the read.
  api::auth::Entitlement read;
  // The object holds the type name and no further members, so there is no payload that could be at
  // fault. The failure comes from resolving the name, and reading thus refuses the same type that
  // writing refuses.
  EXPECT_FALSE(FromJson(
      R"({"id":"e1","metadata":{"plan":{"@type":"type.googleapis.com/acme.billing.PlanDetails"}}})",
      read));
}

// Shows on one enum field that the encoder decides by value and not by whether a setter was
// called. A receiver consequently cannot tell an explicit P384 from a field that was left alone.
TEST(IdentityWire, ZeroValuesAreNotEncoded) {
  api::keystore::KeystoreRequest request;
  // P384 has the number 0, so this call leaves the message indistinguishable from an empty one,
  // and the size below must be zero.
  request.set_key_type(api::keystore::P384);
  EXPECT_EQ(request.ByteSizeLong(), 0u);
  request.set_key_type(api::keystore::Rsa2048);
  // 0x48 is 9 * 8 + 0, field 9 as a varint, and 0x04 is the number of Rsa2048. Reusing the same
  // message proves that the earlier zero size came from the value and not from a field that is
  // missing in the encoding.
  EXPECT_EQ(request.SerializeAsString(), std::string("\x48\x04", 2));
  // A request without any field set takes no bytes, so an empty buffer is a valid encoding of it
  // and not a sign of a failed write.
  EXPECT_EQ(api::auth::ListAPITokenRequest().ByteSizeLong(), 0u);
}

// Checks that the flag state holds one value at a time across all views: the case accessor, the
// getter of the replaced member and the JSON output must agree on the member set last.
TEST(IdentityWire, AnotherFlagStateMemberReplacesTheFirst) {
  api::auth::FlagStateResponse state;
  // A non-zero number is chosen so that its loss is visible. With 0, the getter below would return
  // the same result whether or not the member had been cleared.
  state.set_numbervalue(5);
  state.set_boolvalue(true);
  // The case is the reliable way to ask which member is set. The getters cannot answer that, since
  // each returns a default for a member that is not selected.
  EXPECT_EQ(state.flagState_case(), api::auth::FlagStateResponse::kBoolValue);
  // Reads as 0 and not as the earlier 5: selecting the boolean cleared the number, and the getter
  // falls back to the default.
  EXPECT_EQ(state.numbervalue(), 0);
  auto json = ToJson(state);
  ASSERT_TRUE(json) << json.error().Message();
  // Exactly one key may remain. If the codec wrote members from their getters instead of from the
  // case, "numberValue" would appear here too, and a reader would refuse an object with two
  // members of the same oneof.
  EXPECT_EQ(nlohmann::json::parse(*json), nlohmann::json::parse(R"({"boolValue":true})"));
}

}  // namespace
}  // namespace schema::jsoncodec
