// The registered descriptors of the keystore and identity schemas where they
// are easy to get wrong: JSON names that are not the lowerCamelCase default,
// enum value names in mixed case, reserved numbers, deprecated items,
// presence-tracked fields and oneofs, and the services' methods with their
// bindings and access options.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "testsupport/schema_rows.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using testsupport::JsonRule;
using testsupport::MethodRow;

// The schemas under test, by the paths their descriptors are looked up with. Several tests walk
// this list from top to bottom and compare what they gather as vectors, so its order is part of
// what they expect: move a path, and the deprecated items, oneofs or operations can come out in
// another order. A schema added here is at once held to the tests of JSON names, deprecation,
// optional fields, enums and methods, so its rows have to go into their tables at the matching
// place.
const char* const kFiles[] = {
    "keystore/keystore.proto",
    "auth/apitoken.proto",
    "auth/authorization.proto",
    "auth/billing.proto",
    "auth/credential.proto",
    "auth/varntoken.proto",
    "auth/entitlement.proto",
    "auth/issuers.proto",
    "auth/membership.proto",
    "auth/metering.proto",
    "auth/mfa.proto",
    "auth/oauth.proto",
    "auth/org_account_flagging.proto",
    "auth/organization.proto",
    "auth/rbac.proto",
    "auth/recentorgs.proto",
    "auth/saml.proto",
    "auth/team.proto",
    "auth/tokenexchange.proto",
    "auth/user.proto",
};

// The runner and job token messages use their field names as JSON names, and
// so do the discovery and key documents but for the key members named by the
// JSON Web Key standard; every other field has the default name (which keeps
// IPs, redirectURI, checkoutUrl, userId, customerDetails, isDeleted and
// metadataXML as they are).
TEST(IdentitySchema, JsonNames) {
  // Being a key here picks the rule, not just the exceptions: a listed schema must use each
  // field's own name as its JSON name, but for the fields in its list, and a schema left out must
  // use the lowerCamelCase default. So the entry with no exceptions for auth/varntoken.proto is
  // needed; without it, a field such as organization_id would be expected as organizationId. An
  // exception reads message.field, a colon and the JSON name. JsonWebKey.x5t_s256 has to declare
  // x5t#S256, since neither rule can make a # out of a field name.
  const std::map<std::string, std::vector<std::string>> unlike_field_names = {
      {"auth/varntoken.proto", {}},
      {"auth/issuers.proto",
       {"AuthenticationConfigurationResponse.api_key: apiKey", "JsonWebKey.x5t_s256: x5t#S256",
        "JsonWebKey.elliptic_curve: crv", "JsonWebKey.elliptic_curve_public_x: x",
        "JsonWebKey.elliptic_curve_public_y: y", "JsonWebKey.rsa_public_modulus: n",
        "JsonWebKey.rsa_public_exponent: e", "JsonWebKey.symmetric_key_value: k"}},
  };
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    // The assertion ends the whole test, not just this round, because the checks below need the
    // descriptor. Schemas later in the list are then left unchecked.
    ASSERT_NE(f, nullptr);
    const auto it = unlike_field_names.find(path);
    if (it != unlike_field_names.end()) {
      // Both sides are whole lists, so the check works in both directions: a field that newly
      // departs from its own name fails, and so does a listed field that no longer departs. Order
      // counts too, as vectors compare element by element. The path is printed because the check
      // runs once for each listed schema.
      EXPECT_EQ(testsupport::JsonNamesUnlike(f, JsonRule::kFieldName), it->second) << path;
    } else {
      // For the other eighteen schemas the list of departures must be empty, so a field given a
      // JSON name other than the default fails here even if nothing else names it.
      EXPECT_EQ(testsupport::JsonNamesUnlike(f, JsonRule::kDefault), std::vector<std::string>{})
          << path;
    }
  }
  // The rule check judges each field by its own name, so it would still pass if a field and its
  // JSON name were renamed together. These literals pin both ends for chosen fields. The default
  // drops each underscore and raises the letter after it, leaving the others alone: kc_idp_hint
  // gives kcIdpHint, redirect_URI gives redirectURI, and IPs or metadataXML, with no underscore,
  // stay as they are. organization_id and id_token_signing_alg_values_supported keep their
  // underscores, which the default would remove.
  const std::map<std::string, std::string> kept = {
      {"api.keystore.KeystoreRequest.IPs", "IPs"},
      {"api.auth.TokenRequest.redirect_URI", "redirectURI"},
      {"api.auth.AddStripePaymentResponse.checkoutUrl", "checkoutUrl"},
      {"api.auth.AWSMarketplaceBillingMetadata.customerDetails", "customerDetails"},
      {"api.auth.Account.last4", "last4"},
      {"api.auth.Subscription.account_external_account_id", "accountExternalAccountId"},
      {"api.auth.MeteringEvent.resource_type_quantity", "resourceTypeQuantity"},
      {"api.auth.CreateVarnJobTokenRequest.organization_id", "organization_id"},
      {"api.auth.OIDCConfigurationResponse.id_token_signing_alg_values_supported",
       "id_token_signing_alg_values_supported"},
      {"api.auth.User.login_ids", "loginIds"},
      {"api.auth.Team.isDeleted", "isDeleted"},
      {"api.auth.CreateConnectionRequest.metadataXML", "metadataXML"},
      {"api.auth.DomainRedirectionResponse.kc_idp_hint", "kcIdpHint"},
      {"api.auth.GetOrgDefaultMembershipsV3Request.cursor_pagination", "cursorPagination"},
      {"api.auth.EmailAssociationRequest.verificationCode", "verificationCode"},
      {"api.auth.GetUsersByPermissionRequest.organizationId", "organizationId"},
      {"api.auth.Organization.child_organizations", "childOrganizations"},
      {"api.auth.AutomaticOrgCreationRequest.aws_customer_account_id", "awsCustomerAccountId"},
      {"api.auth.CheckRolesResponse.directRoles", "directRoles"},
      {"api.auth.GetAuthorizedSubOrgsByUserIdResponse.orgAuthorizations", "orgAuthorizations"},
      {"api.auth.ListAuthorizationsRequest.resourceID", "resourceID"},
      {"api.auth.ListAuthorizationsRequest.roleName", "roleName"},
      {"api.auth.ListAvailablePermissionsResponse.apitype_labels", "apitypeLabels"},
      {"api.auth.GetZRQUserPermissionsResponse.org_permissions", "orgPermissions"},
  };
  for (const auto& [field, json] : kept) {
    // The lookup takes the full name with the package and gives null for a name the pool does not
    // hold, so a field that was renamed or removed stops the test with its old name printed. The
    // generated pool holds the descriptors compiled into this binary, which is why the schemas
    // must be linked into the test.
    const auto* f = google::protobuf::DescriptorPool::generated_pool()->FindFieldByName(field);
    ASSERT_NE(f, nullptr) << field;
    // json_name() answers with the declared name or, where none is declared, with the derived one,
    // so the check does not show which of the two a schema relies on.
    EXPECT_EQ(f->json_name(), json) << field;
  }
}

// Gathers two lists from the schemas and compares each as a whole, so a mark that newly appears in
// the walk fails the test as surely as one that goes missing. The deprecated list is filled in two
// passes: first messages with their fields, then, schema by schema, enums with their values and
// the methods of services. The expected list has to keep that order, so the three methods stand
// last, after the fields of all schemas.
TEST(IdentitySchema, ReservedAndDeprecatedItems) {
  std::vector<std::string> reserved, deprecated;
  for (const Descriptor* d : testsupport::Messages(kFiles)) {
    // The message's full name goes in front, so that equal reservations in two messages stay
    // apart. A reserved number may not be used again: the wire form identifies a field by its
    // number, so bytes written with the old field would otherwise be read as the new one.
    for (const std::string& r : testsupport::Reserved(d))
      reserved.push_back(d->full_name() + " " + r);
    // deprecated() is false when the option was never set, so no separate presence test is needed.
    // A message goes into the list before its own fields.
    if (d->options().deprecated()) deprecated.push_back(d->full_name());
    for (int i = 0; i < d->field_count(); ++i) {
      if (d->field(i)->options().deprecated()) deprecated.push_back(d->field(i)->full_name());
    }
  }
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    // enum_type gives the enums declared at the top of the schema; an enum nested in a message is
    // reached through that message's descriptor instead. A value's full name is the package's and
    // the value's, without the enum's, because protobuf treats values as siblings of their type.
    for (int e = 0; e < f->enum_type_count(); ++e) {
      const auto* en = f->enum_type(e);
      if (en->options().deprecated()) deprecated.push_back(en->full_name());
      for (int v = 0; v < en->value_count(); ++v) {
        if (en->value(v)->options().deprecated()) deprecated.push_back(en->value(v)->full_name());
      }
    }
    // The methods are asked, not the service itself. A service's own deprecation would show in the
    // method test, which demands that the service's options take up no bytes at all.
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        if (method->options().deprecated()) deprecated.push_back(method->full_name());
      }
    }
  }
  // Both reservations are of a single number, written as a range from the number to itself: 2 in
  // CreateAPITokenRequest and 9 in User. Numbers that are merely skipped, such as 8 in
  // Organization or 4 in IsAuthorizedResponse, are not reserved and so do not appear; the
  // signature table is what shows those gaps.
  EXPECT_EQ(reserved,
            (std::vector<std::string>{"api.auth.CreateAPITokenRequest 2-2", "api.auth.User 9-9"}));
  // Seven of the nine are pinned elsewhere too: the fields of Organization, IsAuthorizedRequest
  // and the two CreateAuthorization messages as deprecated in the mark table, and the three
  // methods as internal_only deprecated in the method table. A deprecation lifted here has to
  // change there as well. In CreateAuthorizationResponse the deprecated authorization keeps number
  // 1 beside the list authorizations at number 2, so a reader that knows just the first number can
  // still parse what is sent under it.
  EXPECT_EQ(deprecated, (std::vector<std::string>{
                            "api.auth.Authorization.organization_id",
                            "api.auth.Authorization.role_name",
                            "api.auth.Organization.metadata",
                            "api.auth.IsAuthorizedRequest.organization_id",
                            "api.auth.CreateAuthorizationRequest.authorization",
                            "api.auth.CreateAuthorizationResponse.authorization",
                            "api.auth.RBACService.CreatePermission",
                            "api.auth.RBACService.UpdatePermission",
                            "api.auth.RBACService.DeletePermission",
                        }));
}

// Every marked field of the entitlement and metering schemas; a field not
// listed has no mark. Organization ids of records and of the metering
// calls to the billing service are not marked.
TEST(IdentitySchema, EntitlementAndMeteringMarks) {
  // The row shared by the messages in the loop below and by one metering request: a field name, a
  // colon and its marks, parted by blanks when there are several, as in REQUIRED AUTH_ID. A
  // message whose field has another name or a second mark needs a row of its own.
  const std::string org = "organization_id: AUTH_ID";
  std::map<std::string, std::vector<std::string>> want;
  // HasCapacityResponse is the one response in the list, marked like the requests around it.
  // TeamEntitlementRequest and TeamsEntitlementRequest are two messages, not one written twice:
  // the first has a list of team ids, the second a single one.
  for (const char* m : {"AccountRequest",
                        "AccountChangeRequest",
                        "SwitchPlanRequest",
                        "AccountGetByProviderRequest",
                        "AccountGetByProviderWithColorsOverrideRequest",
                        "LinkAccountRequest",
                        "AccountUnlinkRequest",
                        "SubscriptionRequest",
                        "DeleteSubscriptionRequest",
                        "CreateEntitlementRequest",
                        "EntitlementDeleteRequest",
                        "TeamEntitlementRequest",
                        "EntitlementRequest",
                        "TeamsEntitlementRequest",
                        "HasCapacityRequest",
                        "HasCapacityResponse",
                        "HasCapacityBulkRequest",
                        "ResetCacheRequest",
                        "RefreshAccountRequest",
                        "InitVpcAccountRequest",
                        "InitMetronomeAccountRequest",
                        "ResetAccountLinksRequest"}) {
    // The map sorts by message name, so the order of the list above carries no meaning and a new
    // name can go in anywhere.
    want[m] = {org};
  }
  // A name written twice would fall on the same key and leave the map one short, so the count
  // guards the list itself, before any descriptor is read. It has to stand before the next line,
  // which adds a twenty-third key. Raise the number together with the list.
  ASSERT_EQ(want.size(), 22u);
  // Unlike the others, this message has no authorization id in its row, just the PII mark on its
  // email. Assigning by key would replace a row set in the loop, so its name must stay out of that
  // list.
  want["AWSMarketplaceCustomerDetails"] = {"email: PII"};
  testsupport::ExpectRowsByKey(
      testsupport::MarkedFields(testsupport::SchemaFile("auth/entitlement.proto")), want);
  // The two requests differ in one mark: GetUsageRequest has its organization as REQUIRED besides
  // AUTH_ID, GetMeteringDataRequest as AUTH_ID alone. Both calls carry the same rule, rbac READ
  // ACCOUNT, in the method table, so the difference lies in the field and not in the access
  // option.
  testsupport::ExpectRowsByKey(
      testsupport::MarkedFields(testsupport::SchemaFile("auth/metering.proto")),
      {{"GetMeteringDataRequest", {org}},
       {"GetUsageRequest", {"organization_id: REQUIRED AUTH_ID"}}});
}

// Every marked field of the organization and access-control schemas; a field
// not listed has no mark. The eighteen access-control requests with an
// authorization id mark their organization, but for the internal check and
// the role check, which mark the resource; IsAuthorizedRequest and the bulk
// check mark none.
TEST(IdentitySchema, OrganizationAndAccessControlMarks) {
  // Here the authorization id is the message's own id, not an organization_id: three requests name
  // the field id, in step with the {id} in their paths under /v1/organizations, and their methods
  // carry an rbac rule rather than bypass_rbac. Of the three, just the read marks it REQUIRED.
  // AutomaticOrgCreationRequest has no AUTH_ID, and its method has bypass_rbac; its marks are on
  // the email and the names. UpdateOrganizationRequest serves MarkOrganizationInternal too, so a
  // change to its mark touches both calls.
  testsupport::ExpectRowsByKey(
      testsupport::MarkedFields(testsupport::SchemaFile("auth/organization.proto")),
      {{"Organization", {"metadata: deprecated", "is_implicit: OUTPUT_ONLY"}},
       {"GetOrganizationByIdRequest", {"id: REQUIRED AUTH_ID"}},
       {"UpdateOrganizationRequest", {"id: AUTH_ID"}},
       {"DeleteOrganizationRequest", {"id: AUTH_ID"}},
       {"AutomaticOrgCreationRequest", {"email: PII", "first_name: PII", "last_name: PII"}}});
  const std::string org = "organization_id: AUTH_ID";
  // The stricter form, for four requests: the admin check, the role look-up by name, and the
  // update and the deletion of a role. Twelve others take the form above, and two mark the
  // resource in place of the organization, which makes up the eighteen.
  const std::string required_org = "organization_id: REQUIRED AUTH_ID";
  // Marks within a row follow the order in which the fields are declared: UpdateRoleRequest has
  // organization_id as 3 and id as 4, so the organization comes first, while GetRoleByNameRequest
  // has its name first. IsAuthorizedRequest and InternalIsAuthorizedRequest have the same four
  // fields but not the same marks: the internal one puts AUTH_ID on resource_id, the other
  // requires resource_id and permissions and has no AUTH_ID. A row can therefore not be copied
  // from one to the other. GetRoleRequest and CreateAuthorizationResponse stand here without an
  // AUTH_ID as well.
  std::map<std::string, std::vector<std::string>> want = {
      {"IsAuthorizedRequest",
       {"resource_id: REQUIRED", "permissions: REQUIRED", "organization_id: deprecated"}},
      {"IsOrgAdminRequest", {required_org}},
      {"InternalIsAuthorizedRequest", {"resource_id: AUTH_ID"}},
      {"CheckRolesRequest", {"resource_id: AUTH_ID"}},
      {"GetRoleRequest", {"id: REQUIRED"}},
      {"GetRoleByNameRequest", {"name: REQUIRED", required_org}},
      {"UpdateRoleRequest", {required_org, "id: REQUIRED"}},
      {"DeleteRoleRequest", {required_org, "id: REQUIRED"}},
      {"CreateAuthorizationRequest", {"authorization: deprecated", org}},
      {"CreateAuthorizationResponse", {"authorization: deprecated"}},
  };
  // These eleven have the plain organization mark and nothing else. With the ten rows above, the
  // schema is expected to have twenty-one marked messages.
  for (const char* m : {"CreateRoleRequest", "ListRolesRequest", "ListAuthorizationsRequest",
                        "GetAuthorizedSubOrgsByUserIdRequest", "GetAuthorizationByIdRequest",
                        "GetAuthorizationRolesByUserIdRequest", "UpdateAuthorizationRequest",
                        "UpdateAuthorizationsRequest", "DeleteAuthorizationRequest",
                        "DeleteAuthorizationsRequest", "InternalCreateAuthorizationRequest"}) {
    // Assignment replaces whatever the key held, so a name that already has a row above must not
    // be repeated in this list: UpdateRoleRequest here would lose its REQUIRED marks from the
    // expectation without a word. A request that gains a second mark has to move from the list to
    // the table.
    want[m] = {org};
  }
  testsupport::ExpectRowsByKey(
      testsupport::MarkedFields(testsupport::SchemaFile("auth/rbac.proto")), want);
}

// The messages whose numbers or types differ from their look-alikes: unused
// numbers, the plan records against their requests, the templates, the
// singular and plural team ids, and the consumed amounts of metering.
TEST(IdentitySchema, NumbersAndTypesThatDiffer) {
  // Creating and updating a default plan take the same fields, so both rows share this text. The
  // numbers differ from the records: here 2 is tackle_sku and 3 is plan_name, while in DefaultPlan
  // and DefaultPlanResponse 2 is plan_name. Both are strings, so a record's bytes read as a
  // request would parse without an error and put the plan's name into tackle_sku. tackle_sku
  // itself is 2 in the requests, 4 in the response and 5 in the record.
  const std::string plan_request =
      "1 plan_id string; 2 tackle_sku string; 3 plan_name string; 4 type DefaultPlanType";
  // A signature gives each field's number, name and type in the order of declaration, parted by
  // semicolons; list stands for a repeated field, and optional or a oneof with its name comes
  // before the type. Order is not numbering: GetAuthorizedSubOrgsByUserIdRequest declares 2 before
  // 1. Gaps are part of the check: RunningJob goes from 7 to 11, SubscriptionTemplateRequest from
  // 5 to 9, AutomaticOrgCreationRequest from 7 to 20. A field moved into a gap would get another
  // number on the wire, and bytes written before would no longer reach it.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"RunningJob",
       "1 id string; 2 job_id string; 3 organization_id string; 4 job_metric_type EntitlementType; "
       "5 job_metric_value double; 6 status RunningJobStatusType; 7 is_deleted bool; "
       "11 timestamp Timestamp"},
      {"Entitlement",
       "1 id string; 2 product_family ProductFamily; 3 sub_product_family string; "
       "4 type EntitlementType; 5 unit double; 6 valid_from_date Timestamp; "
       "7 valid_until_date Timestamp; 8 organization_id string; 9 team_id string; "
       "10 is_deleted bool; 11 is_expired bool; 12 audit api.Audit; "
       "13 metadata map<string,Any>; 14 subscription_id string; 15 notify_limit double; "
       "16 feature_type FeatureType"},
      {"AccountRequest",
       "1 organization_id string; 2 refresh string; 3 subscriptions bool; 4 entitlements bool; "
       "5 init_account_if_not_present bool; 6 organization_name string"},
      {"TeamEntitlementRequest", "1 team_id list string; 2 organization_id string"},
      {"TeamsEntitlementRequest", "1 team_id string; 2 organization_id string"},
      {"HasCapacityRequest",
       "1 organization_id string; 2 entitlements SearchEntitlement; 3 team_id string; "
       "4 refresh bool; 5 additional_usage double"},
      {"SkuData",
       "1 product_family string; 2 description string; 3 entitlements SkuEntitlementData"},
      {"FindSkusResponse", "1 skus map<string,SkuData>"},
      {"InitMetronomeAccountRequest",
       "1 organization_id string; 2 organization_name string; 3 billing_provider BillingProvider; "
       "4 aws_marketplace oneof billing_metadata AWSMarketplaceBillingMetadata; "
       "5 plan_type DefaultPlanType"},
      {"DefaultPlan",
       "1 plan_id string; 2 plan_name string; 3 type DefaultPlanType; 4 is_deleted bool; "
       "5 tackle_sku string"},
      {"DefaultPlanResponse",
       "1 plan_id string; 2 plan_name string; 3 type DefaultPlanType; 4 tackle_sku string"},
      {"CreateDefaultRequest", plan_request},
      {"UpdateDefaultPlanRequest", plan_request},
      {"ListDefaultPlanRequest", "1 type DefaultPlanType; 2 provider string"},
      {"SubscriptionTemplateRequest",
       "1 account_type SubscriptionAccountProvider; 2 subscription_sku string; "
       "3 product_family ProductFamily; 4 type EntitlementType; 5 unit double; "
       "9 notify_limit double; 10 feature_type FeatureType"},
      {"SubscriptionTemplateResponse",
       "1 id string; 2 account_type SubscriptionAccountProvider; 3 subscription_sku string; "
       "4 product_family ProductFamily; 5 type EntitlementType; 6 unit double; "
       "7 feature_type FeatureType"},
      {"CheckPlanAccessResponse", "1 allowed bool; 2 plan string; 3 org_id string"},
      {"GetMeteringDataRequest",
       "1 organization_id string; 2 start_date Timestamp; 3 end_date Timestamp; "
       "4 time_interval MeteringTimeInterval; 5 metering_type optional string"},
      {"MeteringPoint",
       "1 customer_id string; 2 resource_id string; 3 resource_type string; "
       "4 resource_consumed uint64; 5 resource_consumed_unit string; "
       "6 start_timestamp Timestamp; 7 end_timestamp Timestamp"},
      {"GetUsageRequest",
       "1 organization_id string; 2 resource_type string; 3 start_date optional Timestamp; "
       "4 end_date optional Timestamp"},
      {"GetUsageResponse",
       "1 user_id string; 2 organizations_id string; 3 resource_type string; "
       "4 resource_consumed int64; 5 resource_consumed_unit string"},
      {"MeteringEvent",
       "1 user_id string; 2 organizations_id string; 3 resource_id string; "
       "4 correlation_id string; 5 segment_id string; 6 product string; "
       "7 product_version string; 8 resource_type string; 9 resource_consumed double; "
       "10 resource_consumed_unit EntitlementType; 11 tags list string; 12 update_type string; "
       "13 data Struct; 14 timestamps Timestamp; 15 resource_type_quantity double"},
      {"MeteringEventV2",
       "1 user_id string; 2 organization_id string; 3 resource_id string; "
       "4 correlation_id string; 5 product string; 6 consumption_type string; "
       "7 consumption_quantity double; 8 consumption_mins double; 9 properties Struct"},
      // An organization nests whole organizations where a team's Org nests Orgs.
      {"Organization",
       "1 id string; 2 display_name string; 3 domain_name string; 4 is_disabled bool; "
       "5 child_organizations list Organization; 6 parent_id string; 7 description string; "
       "9 metadata map<string,Any>; 10 audit api.Audit; 11 properties map<string,string>; "
       "12 teams list Team; 13 roles list Role; 14 permissions list "
       "api.auth.permission.Permission; "
       "15 email_domains list EmailDomain; 16 connections list Connection; 17 is_implicit bool"},
      {"AutomaticOrgCreationRequest",
       "1 email string; 2 user_id string; 3 first_name string; 4 last_name string; "
       "5 aws_customer_id string; 6 aws_product_id string; 7 aws_customer_account_id string; "
       "20 properties map<string,string>"},
      {"OrganizationManagementEvent",
       "1 event_type OrganizationManagementEventType; 2 organization Organization; "
       "3 account Account; 4 user api.Identity"},
      {"VpcOrgCreationResponse", "1 organization Organization; 2 first_user User"},
      // The internal twin of a check has the same fields; the answers skip 4.
      {"IsAuthorizedRequest",
       "1 resource_id string; 2 permissions list api.auth.permission.Permission; "
       "3 organization_id string; 4 user_id string"},
      {"InternalIsAuthorizedRequest",
       "1 resource_id string; 2 permissions list api.auth.permission.Permission; "
       "3 organization_id string; 4 user_id string"},
      {"IsAuthorizedResponse",
       "1 authorized bool; 2 user_id string; 3 auth_per_permissions list AuthPerPermission; "
       "5 resource_id string"},
      {"InternalIsAuthorizedResponse",
       "1 authorized bool; 2 user_id string; 3 auth_per_permissions list AuthPerPermission; "
       "5 resource_id string"},
      // Field 2 declared before field 1.
      {"GetAuthorizedSubOrgsByUserIdRequest", "2 user_id string; 1 organization_id string"},
      {"DeleteAuthorizationRequest", "1 id string; 3 organization_id string"},
      {"DeleteRoleRequest", "1 name string; 2 organization_id string; 3 id string"},
      {"UpdateRoleRequest", "1 name string; 2 role Role; 3 organization_id string; 4 id string"},
      // Lists under singular names.
      {"GetRoleByNameResponse", "1 role list Role"},
      {"GetAuthorizationByIdResponse", "1 authorization list Authorization"},
      {"CreateAuthorizationResponse",
       "1 authorization Authorization; 2 authorizations list Authorization"},
      {"ListAuthorizationsRequest",
       "1 organization_id string; 2 resourceID string; 3 userID string; 4 teamID string; "
       "5 roleID string; 6 roleName string; 7 permission api.auth.permission.Permission; "
       "8 inherited bool"},
      {"ListAvailablePermissionsResponse",
       "1 permissions list api.auth.permission.Permission; "
       "2 apitype_labels list api.auth.permission.ApiTypeLabel"},
      {"ZRQPermissionList", "1 permissions list string"},
      {"GetZRQUserPermissionsResponse", "1 org_permissions map<string,ZRQPermissionList>"},
  };
  // Messages are looked up by the expected names and gathered in the same order, so once the loop
  // is through, both tables have equal names and length, and a failure can lie only in a
  // signature. In return, a message that is not listed is not examined here at all.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [name, _] : want) {
    // The table leaves out the package and the lookup adds it, so only messages of api.auth can be
    // listed; one that lives in api.keystore would give null.
    const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        "api.auth." + name);
    // A missing message stops the test before its signature is taken. The name is printed from the
    // table, since there is no descriptor to ask.
    ASSERT_NE(d, nullptr) << name;
    got.emplace_back(name, testsupport::Signature(d));
  }
  // Types matter as much as numbers here. resource_consumed is uint64 in MeteringPoint, int64 in
  // GetUsageResponse and double in MeteringEvent: both integers are written as varints, but a
  // double takes eight fixed bytes, so a reader of the one cannot use the other's bytes. team_id
  // is a list in TeamEntitlementRequest and a single string in TeamsEntitlementRequest: the wire
  // form is alike, but a reader that expects one id keeps just the last one sent.
  testsupport::ExpectRows(got, want);
}

// Presence-tracked fields sit in synthetic oneofs of their own; the flag
// state is the one real oneof.
TEST(IdentitySchema, OptionalFieldsAndOneofs) {
  // Keys are full message names, and values the names of the fields declared optional, in order of
  // declaration and parted by blanks. The keyword lets a reader tell an unset metering_type from
  // one set to an empty text. start_date and end_date are messages and have presence with or
  // without it, but the keyword still gives each a synthetic oneof. FlagStateResponse lists reason
  // alone, since the members of its flagState have presence through their oneof.
  const std::map<std::string, std::string> optional = {
      {"api.auth.OIDCConfigurationResponse",
       "token_endpoint userinfo_endpoint registration_endpoint service_documentation "
       "claims_parameter_supported request_parameter_supported request_uri_parameter_supported "
       "require_request_uri_registration op_policy_uri op_tos_uri check_session_iframe "
       "end_session_endpoint"},
      {"api.auth.JsonWebKey",
       "use alg kid x5u x5t x5t_s256 elliptic_curve elliptic_curve_public_x "
       "elliptic_curve_public_y rsa_public_modulus rsa_public_exponent symmetric_key_value"},
      {"api.auth.GetMeteringDataRequest", "metering_type"},
      {"api.auth.GetUsageRequest", "start_date end_date"},
      {"api.auth.FlagStateResponse", "reason"},
      {"api.auth.Connection", "source"},
      {"api.auth.EmailAssociationRequest", "verificationCode organization_id"},
      {"api.auth.EmailAssociationResponse", "organizationId organizationDisplayName"},
  };
  // Filled only for messages that have such a field, as the expected map holds no message with
  // none. The comparison then fails for a message that gains its first optional field as well as
  // for one that loses its last.
  std::map<std::string, std::string> got_optional;
  std::vector<std::string> oneofs;
  for (const Descriptor* d : testsupport::Messages(kFiles)) {
    std::vector<std::string> names;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // has_optional_keyword picks the fields written with the keyword from those that have
      // presence for another reason, such as message fields and members of a real oneof;
      // has_presence would let those through too.
      if (!f->has_optional_keyword()) continue;
      names.push_back(f->name());
      // The compiler puts each proto3 optional field into a oneof of its own, which
      // containing_oneof returns and real_containing_oneof would not. The assertion comes first
      // because the name is read through the pointer on the next line.
      ASSERT_NE(f->containing_oneof(), nullptr) << f->full_name();
      // The oneof's name is the field's with an underscore in front: metering_type sits in
      // _metering_type, and verificationCode in _verificationCode, its case kept.
      EXPECT_EQ(f->containing_oneof()->name(), "_" + f->name());
    }
    if (!names.empty()) got_optional[d->full_name()] = testsupport::Join(names, " ");
  }
  EXPECT_EQ(got_optional, optional);
  // A second walk, by schema, since the real oneofs are asked of the file and not of each message.
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    for (const std::string& o : testsupport::Oneofs(f)) oneofs.push_back(o);
  }
  // The braces hold a oneof's members. InitMetronomeAccountRequest has a oneof with a single
  // member, which the signature table shows as well, so a second member added there changes both
  // tests. FlagStateResponse has both kinds: flagState is listed here, while the synthetic _reason
  // made for its optional field is not. Setting one of boolValue, stringValue and numberValue
  // clears the other two, so taking a member out of the braces changes what a message can hold at
  // once.
  EXPECT_EQ(oneofs, (std::vector<std::string>{
                        "InitMetronomeAccountRequest.billing_metadata{aws_marketplace}",
                        "FlagStateResponse.flagState{boolValue,stringValue,numberValue}"}));
}

// Every enum with its values in declaration order: the names are part of the
// wire form and keep their case. No value has a label or a deprecation.
TEST(IdentitySchema, EnumValues) {
  // Each row starts with the value 0, which is what an unset field without presence reads as: a
  // KeyType left out is P384, a MeteringTimeInterval HOUR and a RunningJobStatusType STARTED, none
  // of them an unknown. Values are scoped to the package and not to their enum, so in api.auth
  // UNKNOWN belongs to TeamType and UNDEFINED to FeatureType, and no other enum at that level can
  // use these names. CertStatus may have an UNKNOWN of its own because it lives in api.keystore.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"api.keystore.Authority",
       "SELF_SIGNED=0 ROOT=1 LOCAL=2 DEV=3 TEST=4 PROD=5 CUSTOMER=6 WEB=7 CORPORATE=8 CUSTOM=9"},
      {"api.keystore.CertificateType",
       "none=0 rootCA=1 intermediateCA=2 client=3 server=4 client_server=5"},
      {"api.keystore.KeyType", "P384=0 P224=1 P256=2 P521=3 Rsa2048=4 Rsa4096=5"},
      {"api.keystore.CertStatus", "UNKNOWN=0 VALID=1 EXPIRED=2 REVOKED=3"},
      {"api.auth.TokenType",
       "TOKEN_TYPE_UNDEFINED=0 TOKEN_TYPE_PERSONAL=1 TOKEN_TYPE_SSH=2 TOKEN_TYPE_OAUTH=3 "
       "TOKEN_TYPE_TLS_KEY=4 TOKEN_TYPE_TLS_CERTIFICATE=5 TOKEN_TYPE_BEARER=6 "
       "TOKEN_TYPE_CREDENTIALS=7"},
      {"api.auth.SubscriptionAccountProvider",
       "ACCOUNT_UNDEFINED=0 SALESFORCE=1 TOLLMARSH_INTERNAL=2 LICENSE=3 METRONOME=4 "
       "AWS_MARKETPLACE=5"},
      {"api.auth.FeatureType",
       "UNDEFINED=0 COMPONENTS=1 RUNS=2 SECURITY=3 ANALYTICS=4 CONFIGURATION=5 "
       "JENKINS_MANAGEMENT=6 APPLICATIONS=7 AUDIT_HISTORY=8 FEATURE_MANAGEMENT=9 ENVIRONMENTS=10 "
       "PROPERTIES=11 INTEGRATIONS=12 NOTIFICATIONS=13 ACTIONS=14 CONTAINERS=15 VARN_RUNNERS=16 "
       "FEATURE_TYPE_PRAVIK=17 RELEASES=18 POLICY_ENGINE=19 HOME=20 SUB_ORGS=21"},
      {"api.auth.ProductFamily",
       "PRODUCT_FAMILY_UNDEFINED=0 PRODUCT_FAMILY_PLATFORM=1 "
       "PRODUCT_FAMILY_CONTINUOUS_INTEGRATION=2 PRODUCT_FAMILY_CONTINUOUS_DELIVERY=3 "
       "PRODUCT_FAMILY_RUNNERS=4 PRODUCT_FAMILY_FEATURE_MANAGEMENT=5 "
       "PRODUCT_FAMILY_RELEASE_ORCHESTRATION=6 PRODUCT_FAMILY_ANALYTICS=7 "
       "PRODUCT_FAMILY_SECURITY=8 PRODUCT_FAMILY_COMPLIANCE=9 PRODUCT_FAMILY_SOURCE_CONTROL=10 "
       "PRODUCT_FAMILY_ARTIFACTS=11 PRODUCT_FAMILY_ENVIRONMENTS=12 PRODUCT_FAMILY_INTEGRATIONS=13"},
      {"api.auth.EntitlementType",
       "ENTITLEMENT_TYPE_UNKNOWN=0 SEAT=1 MINUTE=2 CYCLE=3 ACTIVE_USER=4 TRIAL=5 EXECUTOR=6 "
       "MANAGED_CONTROLLER=7 TEST_MANAGED_CONTROLLER=8 USER=9 PARTNER=10 UNIT_MB=11 "
       "SUBORGANIZATION=12 PARALLEL_JOB=13 FM_SDK_CLIENT=14 AUDIT_OS_INTERVAL=15 MANAGE_ROLES=16 "
       "ACCESS=17 FM_SSM=18 VARN_RUNNER=19"},
      {"api.auth.RunningJobStatusType", "STARTED=0 COMPLETED=1"},
      {"api.auth.BillingProvider",
       "BILLING_PROVIDER_UNKNOWN=0 BILLING_PROVIDER_STRIPE=1 BILLING_PROVIDER_AWS_MARKETPLACE=2"},
      {"api.auth.DefaultPlanType",
       "PLAN_TYPE_UNKNOWN=0 FREE=1 PAYG=2 PAYG_TRIAL=3 INTERNAL=4 FREE_UNVERIFIED=5 VPC=6 "
       "ENTERPRISE=7 MIRREL_PAYG=8 ZOLBEN_PAYG=9 ZOLBEN_FREE=10 TAMRIS_ADDONS=11 TAMRIS_TIER_1=12 "
       "TAMRIS_TIER_2=13 TAMRIS_TIER_3=14 VANTO_TIER_1=15 VANTO_TIER_2=16 VANTO_TIER_3=17 "
       "VANTO_ADDONS_FM=18 VANTO_ADDONS_PRAVIK=19 TOLLMARSH_VANTO_METRONOME=20 MIRREL_PAYG_2=21 "
       "TOLLMARSH_CLASSIC=22 FM_FREE=23"},
      {"api.auth.MeteringTimeInterval", "HOUR=0 DAY=1 MONTH=2"},
      {"api.auth.OAuth2Provider", "OAUTH2_UNKNOWN=0 OAUTH2_MICROSOFT=1"},
      {"api.auth.OrganizationManagementEventType",
       "ORGANIZATION_CREATED=0 ORGANIZATION_UPDATED=1 ORGANIZATION_DELETED=2 "
       "ORGANIZATION_MARKED_INTERNAL=3"},
      // Bare value names, without the enum's prefix.
      {"api.auth.TeamType", "UNKNOWN=0 PREDEFINED=1 USERDEFINED=2"},
      {"api.auth.UserType", "USER_TYPE_UNDEFINED=0 USER_TYPE_PERSON=1 USER_TYPE_MACHINE=2"},
      {"api.auth.UserStatus",
       "USER_STATUS_UNDEFINED=0 USER_STATUS_ACTIVE=1 USER_STATUS_DISABLED=2 USER_STATUS_DELETED=3"},
      {"api.auth.LoginType",
       "LOGIN_TYPE_UNDEFINED=0 LOGIN_TYPE_PASSWORD=1 LOGIN_TYPE_GOOGLE=2 LOGIN_TYPE_GITHUB=3 "
       "LOGIN_TYPE_SAML=4 LOGIN_TYPE_LDAP=5 LOGIN_TYPE_OAUTH2=6"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  // Rows are gathered in the order of kFiles and, within a schema, as Enums returns them. The
  // table is written in the same order, with the four keystore enums first, so a new enum's row
  // goes where its schema stands in the list.
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    for (const auto* e : testsupport::Enums(f)) {
      // The full name keeps the two packages apart. The values follow as name=number, so a
      // renumbered value fails even when its name is unchanged, and a renamed one even when its
      // number is. Both matter: the binary form sends the number, the JSON form by default the
      // name.
      got.emplace_back(e->full_name(), testsupport::EnumValues(e));
      // Asks the enum type itself; the values' own deprecation is gathered in the test of
      // deprecated items, whose expected list holds no enum value.
      EXPECT_FALSE(e->options().deprecated()) << e->full_name();
    }
  }
  testsupport::ExpectRows(got, want);
}

// Covers each method of the listed schemas with its request, response, HTTP bindings and access
// options. One row joins several facts: a name in braces in a path stands for the request field of
// that name, so {team_id} and {organization_id} depend on the field names of the message beside
// them. Renaming such a field in a schema means changing the path too, and with it the rows of the
// JSON name, mark and signature tables that mention it.
TEST(IdentitySchema, ServicesMethodsBindingsAndOptions) {
  // The two options that stand alone in many rows. They can also be joined with others, and such
  // texts are written out: DeleteAPIToken has bypass_rbac internal_only, GetTeams bypass_rbac
  // classic_public.
  const std::string bypass = "bypass_rbac";
  const std::string internal = "internal_only";
  // One path for three methods, told apart by the verb alone: POST goes to FlagMalicious, DELETE
  // to ClearMalicious and GET to GetMalicious. The first two need UPDATE on the organization, the
  // last READ.
  const std::string flag = "/v1/organizations/{organization_id}/flag/malicious";
  // Names an account as well as the organization, and the portal session adds /portal_session to
  // it. AddPaymentMethod's row ends in "body body": the request's field called body becomes the
  // HTTP body, where "body *" would take each field that the path does not bind.
  const std::string stripe =
      "/v1/organizations/{organization_id}/accounts/{account_id}/payment/stripe";
  // PUT writes and GET reads on this one path, under UPDATE and READ of AUTHORIZATION.
  // InternalUpdateOIDCSubClaims takes the same request as the PUT but is internal_only.
  const std::string sub_claims = "/v3/organizations/{organization_id}/oidc-sub-claims";
  // Has no slash at its end, so each row brings its own: org + "/roles" gives
  // /v1/organizations/{organization_id}/roles. Paths with {id} in that place, such as most of
  // those of OrganizationsService, do not fit the prefix and are written out.
  const std::string org = "/v1/organizations/{organization_id}";
  // Kept apart from the version 1 prefix because one service can use both: MembershipsService has
  // /v1 and /v3 paths side by side, with bypass_rbac on the first and an rbac rule on the second,
  // so the wrong prefix in a row would also suggest the wrong access option.
  const std::string org_v3 = "/v3/organizations/{organization_id}";
  // Serves the email domains, the domain verification and the connections. The three SamlService
  // paths that name no organization are written out in their rows, and those calls have
  // bypass_rbac.
  const std::string saml = org + "/saml";
  // Each of the two dashboard calls is bound twice on its path, to GET without a body and to POST
  // with one, and the row joins the bindings with a semicolon. Both bindings share the method's
  // one rule, READ on the account.
  const std::string dashboards = org + "/accounts/provider/dashboards";
  // A rule reads rbac, the action, then the type, so entitlement("READ") gives "rbac READ
  // ENTITLEMENT" and account("UPDATE") below gives "rbac UPDATE ACCOUNT". The action does not
  // follow from the HTTP verb, which is why it is stated for each method: HasCapacity is a POST
  // under READ, and ResetAccountLinks a POST under UPDATE.
  auto entitlement = [](const std::string& action) { return "rbac " + action + " ENTITLEMENT"; };
  auto account = [](const std::string& action) { return "rbac " + action + " ACCOUNT"; };
  // Rows stand in the order of the walk: by schema as in kFiles, then by service, then by method.
  // The service is part of a row because method names repeat: GetInvites, CreateInvite and
  // DeleteInvite exist in InvitesService with an rbac rule and in InternalInvitesService as
  // internal_only. Requests repeat as well: UpdateRole and UpdateRoleV2 share UpdateRoleRequest,
  // whose fields name and id serve the two paths, /roles/{name} and /v2/roles/{id}, so a change to
  // that message touches both calls.
  const std::vector<MethodRow> want = {
      {"ApiTokenService", "CreateAPIToken", "CreateAPITokenRequest", "CreateAPITokenResponse",
       "POST /v1/api-tokens body *", bypass},
      {"ApiTokenService", "GetAPIToken", "GetAPITokenRequest", "GetAPITokenResponse",
       "GET /v1/api-tokens/{id}", bypass},
      {"ApiTokenService", "ListAPIToken", "ListAPITokenRequest", "ListAPITokenResponse",
       "GET /v1/api-tokens", bypass},
      {"ApiTokenService", "DeleteAPIToken", "DeleteAPITokenRequest", "Empty",
       "DELETE /v1/api-tokens/{id}", "bypass_rbac internal_only"},
      {"APITokenExchangeService", "ExchangeAPIToken", "ExchangeAPITokenRequest",
       "ExchangeAPITokenResponse", "", bypass},
      {"BillingService", "AddPaymentMethod", "AddStripePaymentRequest", "AddStripePaymentResponse",
       "PUT " + stripe + " body body", "rbac UPDATE ACCOUNT"},
      {"BillingService", "CreateStripePortalSession", "CreateStripePortalSessionRequest",
       "CreateStripePortalSessionResponse", "POST " + stripe + "/portal_session body *",
       "rbac UPDATE ACCOUNT"},
      {"VarnTokensService", "CreateVarnRunnerToken", "CreateVarnRunnerTokenRequest",
       "VarnTokenResponse", "POST /v1/organizations/{organization_id}/varn/runner-token",
       "rbac CREATE VARN_RUNNER classic_public"},
      {"VarnTokensService", "CreateVarnJobToken", "CreateVarnJobTokenRequest", "VarnTokenResponse",
       "", internal},
      {"EntitlementsService", "GetAllEntitlementsForOrganization", "EntitlementRequest",
       "EntitlementResponse", "GET " + org + "/entitlements", entitlement("READ")},
      {"EntitlementsService", "GetAllEntitlementsForAllTeams", "TeamsEntitlementRequest",
       "EntitlementTeamMapResponse", "GET " + org + "/entitlements/teams", entitlement("READ")},
      {"EntitlementsService", "GetAllEntitlementsForSingleTeam", "TeamEntitlementRequest",
       "EntitlementResponse", "GET " + org + "/teams/{team_id}/entitlements", entitlement("READ")},
      {"EntitlementsService", "InitVpcAccount", "InitVpcAccountRequest", "InitVpcAccountResponse",
       "POST " + org + "/entitlements body *", entitlement("CREATE")},
      {"EntitlementsService", "RemoveEntitlementFromTeam", "EntitlementDeleteRequest", "Empty",
       "DELETE " + org + "/teams/{team_id}/entitlements/{id}", entitlement("DELETE")},
      {"SubscriptionsService", "AddSubscription", "SubscriptionRequest", "SubscriptionResponse",
       "POST " + org + "/subscriptions body *", entitlement("CREATE")},
      {"SubscriptionsService", "EditSubscription", "SubscriptionRequest", "SubscriptionResponse",
       "PUT " + org + "/subscriptions body *", entitlement("UPDATE")},
      {"SubscriptionsService", "RemoveTollmarshInternalSubscription", "DeleteSubscriptionRequest",
       "Empty", "DELETE " + org + "/subscriptions/{id}", entitlement("DELETE")},
      {"SubscriptionsService", "FindSkus", "FindSkusRequest", "FindSkusResponse", "GET /v1/skus",
       bypass},
      {"AccountsService", "InitMetronomeAccount", "InitMetronomeAccountRequest",
       "InitMetronomeAccountResponse", "POST " + org + "/accounts/metronome body *",
       account("CREATE")},
      {"AccountsService", "GetAllAccounts", "AccountRequest", "AccountResponse",
       "GET " + org + "/accounts", account("READ")},
      {"AccountsService", "GetAccountByProvider", "AccountGetByProviderRequest", "AccountResponse",
       "GET " + org + "/accounts/provider", account("READ")},
      {"AccountsService", "GetAccountInvoiceDashboardByProvider",
       "AccountGetByProviderWithColorsOverrideRequest", "AccountDashboardUrlResponse",
       "GET " + dashboards + "/invoice; POST " + dashboards + "/invoice body *", account("READ")},
      {"AccountsService", "GetAccountUsageDashboardByProvider",
       "AccountGetByProviderWithColorsOverrideRequest", "AccountDashboardUrlResponse",
       "GET " + dashboards + "/usage; POST " + dashboards + "/usage body *", account("READ")},
      {"AccountsService", "UpgradeAccount", "AccountChangeRequest", "AccountChangeResponse",
       "PUT " + org + "/accounts/upgrade", account("UPDATE")},
      {"AccountsService", "DowngradeAccount", "AccountChangeRequest", "AccountChangeResponse",
       "PUT " + org + "/accounts/downgrade", account("UPDATE")},
      {"AccountsService", "ChangeToInternalAccount", "AccountChangeRequest",
       "AccountChangeResponse", "PUT " + org + "/accounts/to-internal", account("UPDATE")},
      {"AccountsService", "SwitchPlan", "SwitchPlanRequest", "Empty",
       "PUT " + org + "/plans body *", account("UPDATE")},
      {"AccountsService", "LinkOrganizationToAccount", "LinkAccountRequest", "AccountResponse", "",
       internal},
      {"AccountsService", "LinkOrganizationToAccountByExternalAccountId", "LinkAccountRequest",
       "AccountResponse", "POST " + org + "/accounts body *", account("UPDATE")},
      {"AccountsService", "UnlinkOrganizationFromAccount", "AccountUnlinkRequest", "Empty",
       "DELETE " + org + "/accounts/{account_id}", account("UPDATE")},
      {"AccountsService", "ResetAccountLinks", "ResetAccountLinksRequest", "AccountResponse",
       "POST " + org + "/accounts/reset body *", account("UPDATE")},
      {"AccountsService", "RefreshAccount", "RefreshAccountRequest", "RefreshAccountResponse",
       "PUT " + org + "/accounts/refresh body *", account("UPDATE")},
      {"EnforcementService", "HasCapacity", "HasCapacityRequest", "HasCapacityResponse",
       "POST " + org + "/capacity body *", entitlement("READ")},
      {"EnforcementService", "HasCapacityBulk", "HasCapacityBulkRequest", "HasCapacityBulkResponse",
       "POST " + org + "/capacity/checkbulk body *", entitlement("READ")},
      {"EnforcementService", "ResetCacheCapacity", "ResetCacheRequest", "HasCapacityResponse",
       "POST " + org + "/resetcache body *", bypass},
      {"DefaultPlansService", "CreateDefaultPlan", "CreateDefaultRequest", "Empty",
       "POST /v1/default-plans body *", bypass},
      {"DefaultPlansService", "GetDefaultPlan", "GetDefaultPlanRequest", "GetDefaultPlanResponse",
       "GET /v1/default-plans/{plan_id}", bypass},
      {"DefaultPlansService", "ListDefaultPlan", "ListDefaultPlanRequest",
       "ListDefaultPlanResponse", "GET /v1/default-plans", bypass},
      {"DefaultPlansService", "UpdateDefaultPlan", "UpdateDefaultPlanRequest", "Empty",
       "PUT /v1/default-plans/{plan_id} body *", bypass},
      {"DefaultPlansService", "DeleteDefaultPlan", "DeleteDefaultPlanRequest", "Empty",
       "DELETE /v1/default-plans/{plan_id}", bypass},
      {"SubscriptionTemplateService", "AddSubscriptionTemplate", "SubscriptionTemplateRequest",
       "SubscriptionTemplateResponse", "POST /v1/subscription-templates body *", bypass},
      {"SubscriptionTemplateService", "DeleteSubscriptionTemplate",
       "DeleteSubscriptionTemplateRequest", "Empty", "DELETE /v1/subscription-templates/{id}",
       bypass},
      {"SubscriptionTemplateService", "GetSubscriptionTemplate", "GetSubscriptionTemplateRequest",
       "GetSubscriptionTemplateResponse", "GET /v1/subscription-templates/{id}", bypass},
      {"SubscriptionTemplateService", "ListSubscriptionTemplate", "ListSubscriptionTemplateRequest",
       "ListSubscriptionTemplateResponse", "GET /v1/subscription-templates", bypass},
      {"SubscriptionTemplateService", "UpdateSubscriptionTemplateValues",
       "UpdateSubscriptionTemplateValuesRequest", "Empty",
       "PATCH /v1/subscription-templates/{id} body *", bypass},
      {"PlanAccessService", "CheckPlanAccess", "CheckPlanAccessRequest", "CheckPlanAccessResponse",
       "", bypass},
      {"IssuersService", "TrustedIssuers", "Empty", "AuthenticationConfigurationResponse",
       "GET /.tollmarsh/authentication-configuration.json", bypass},
      {"IssuersService", "AutomationOIDCConfiguration", "Empty", "OIDCConfigurationResponse",
       "GET /.well-known/openid-configuration", bypass},
      {"IssuersService", "AutomationTokenJWKS", "Empty", "JsonWebKeySetResponse",
       "GET /.well-known/jwks.json", bypass},
      {"MembershipsService", "AddUsersToTeam", "AddUsersToTeamRequest", "Empty",
       "POST " + org + "/memberships/{team_id}/add body *", bypass},
      {"MembershipsService", "RemoveUsersFromTeam", "RemoveUsersFromTeamRequest", "Empty",
       "POST " + org + "/memberships/{team_id}/remove body *", bypass},
      {"MembershipsService", "GetMemberships", "GetMembershipsRequest", "GetMembershipsResponse",
       "GET " + org + "/teams/{team_id}/memberships", bypass},
      // The permission names no type: the first ApiType.
      {"MembershipsService", "GetOrgDefaultMembershipsV3", "GetOrgDefaultMembershipsV3Request",
       "GetOrgDefaultMembershipsResponseV3", "GET " + org_v3 + "/memberships",
       "rbac READ ORGANIZATION"},
      {"MembershipsService", "GetMembershipsV3", "GetMembershipsRequestV3",
       "GetMembershipsResponseV3", "GET " + org_v3 + "/teams/{team_id}/memberships",
       "rbac READ TEAM"},
      {"MembershipsService", "RemoveUsersFromTeamV3", "RemoveMembershipRequestV3", "Empty",
       "DELETE " + org_v3 + "/user/{user_id}", "rbac UPDATE TEAM classic_public"},
      {"MembershipsService", "GetTeamsForUser", "GetTeamsForUserRequest", "GetTeamsForUserResponse",
       "GET /v1/memberships/teams-for-user/{user_id}", bypass},
      {"MembershipsService", "GetTeamsForUserByOrgId", "GetTeamsForUserByOrgIdRequest",
       "GetTeamsForUserByOrgIdResponse", "GET /v1/memberships/teams-for-user/{org_id}/{user_id}",
       bypass},
      {"MembershipsService", "GetUsersForTeam", "GetUsersForTeamRequest", "GetUsersForTeamResponse",
       "GET /v1/memberships/users-for-team/{team_id}", bypass},
      {"MembershipsService", "GetUserNameByUserID", "GetUserNameByUserIDRequest",
       "GetUserNameByUserIDResponse", "", bypass},
      {"MeteringService", "GetUsage", "GetUsageRequest", "GetUsageResponse",
       "GET /v1/resources/{organization_id}/consumed/{resource_type}", account("READ")},
      {"MeteringService", "GetMeteringData", "GetMeteringDataRequest", "GetMeteringDataResponse",
       "GET " + org + "/meteringdata", account("READ")},
      {"MeteringService", "SendOrganizationUsersToMetronome",
       "SendOrganizationUsersToMetronomeRequest", "Empty",
       "POST " + org + "/metronome/users body *", internal},
      {"MeteringService", "SyncUsersToMetronome", "SyncUsersToMetronomeRequest", "Empty",
       "POST /v1/metering/sync-metronome-users body *", internal},
      {"MeteringService", "CleanupStaleWorkflowRuns", "Empty", "Empty",
       "DELETE /v1/metering/workflow/stale/cleanup", internal},
      {"MeteringService", "GetStaleWorkflowJobs", "Empty", "GetStaleWorkflowJobsResponse",
       "GET /v1/metering/workflow/stale", internal},
      {"MeteringService", "SendUserMetronome", "SendUserMetronomeRequest", "Empty",
       "POST " + org + "/metronome/users/{user_id} body *", internal},
      {"KeycloakService", "EnableMfaLoginAction", "EnableMfaLoginActionRequest",
       "EnableMfaLoginActionResponse", "POST /v1/account/enable-mfa-login-action body *", bypass},
      {"KeycloakService", "GetMfaCredential", "GetMfaCredentialRequest", "GetMfaCredentialResponse",
       "GET /v1/account/get-mfa-credential", bypass},
      {"KeycloakService", "DeleteMfaCredential", "DeleteMfaCredentialRequest",
       "DeleteMfaCredentialResponse", "DELETE /v1/account/delete-mfa-credential", bypass},
      {"KeycloakService", "ChangePassword", "ChangePasswordRequest", "Empty",
       "POST /v1/account/change-password body *", bypass},
      {"KWOAuth2Service", "ExchangeCodeForToken", "TokenRequest", "ExchangeCodeForTokenResponse",
       "", bypass},
      {"KWOAuth2Service", "RefreshToken", "TokenRequest", "RefreshTokenResponse", "", bypass},
      {"KWOAuth2Service", "GetToken", "TokenRequest", "RefreshTokenResponse", "", bypass},
      {"MaliciousFlagService", "FlagMalicious", "OrgFlagMaliciousRequest", "FlagStateResponse",
       "POST " + flag + " body *", "rbac UPDATE ORGANIZATION"},
      {"MaliciousFlagService", "ClearMalicious", "OrgFlagRequest", "FlagStateResponse",
       "DELETE " + flag, "rbac UPDATE ORGANIZATION"},
      {"MaliciousFlagService", "GetMalicious", "OrgFlagRequest", "FlagStateResponse", "GET " + flag,
       "rbac READ ORGANIZATION"},
      {"MaliciousFlagService", "InternalFlagMalicious", "OrgFlagMaliciousRequest",
       "FlagStateResponse", "", internal},
      // Organizations: the permissions name no type, the first ApiType.
      {"OrganizationsService", "GetOrganizations", "GetOrganizationsRequest",
       "GetOrganizationsResponse", "GET /v1/organizations", "bypass_rbac classic_public"},
      {"OrganizationsService", "GetOrganizationById", "GetOrganizationByIdRequest",
       "GetOrganizationByIdResponse", "GET /v1/organizations/{id}", "rbac READ ORGANIZATION"},
      {"OrganizationsService", "GetOrganizationByName", "GetOrganizationByNameRequest",
       "GetOrganizationByNameResponse", "GET /v1/organizations/name", "bypass_rbac classic_public"},
      {"OrganizationsService", "CreateOrganization", "CreateOrganizationRequest",
       "CreateOrganizationResponse", "POST /v1/organizations body *", bypass},
      {"OrganizationsService", "UpdateOrganization", "UpdateOrganizationRequest",
       "UpdateOrganizationResponse", "POST /v1/organizations/{id} body *",
       "rbac UPDATE ORGANIZATION"},
      {"OrganizationsService", "MarkOrganizationInternal", "UpdateOrganizationRequest",
       "UpdateOrganizationResponse", "PUT /v1/organizations/{id}/mark/internal body *",
       "rbac UPDATE ORGANIZATION"},
      {"OrganizationsService", "DeleteOrganization", "DeleteOrganizationRequest", "Empty",
       "DELETE /v1/organizations/{id}", "rbac DELETE ORGANIZATION"},
      {"OrganizationsService", "CheckOrganizationDomainUniqueness", "DomainAvailibilityRequest",
       "DomainAvailibilityResponse", "GET /v1/organizations/domains/{domain}/availability", bypass},
      {"OrganizationsService", "AutomaticOrgCreation", "AutomaticOrgCreationRequest",
       "AutomaticOrgCreationResponse", "POST /v1/organizations/automatic-org-creation body *",
       bypass},
      {"OrganizationsService", "VpcOrgCreation", "VpcOrgCreationRequest", "VpcOrgCreationResponse",
       "", bypass},
      // Access control: the catalogue's writing calls are deprecated, the
      // grant collection carries four verbs and the grant item three.
      {"RBACService", "CreatePermission", "CreatePermissionRequest", "CreatePermissionResponse",
       "POST /v1/permissions body *", "internal_only deprecated"},
      {"RBACService", "ListPermissions", "Empty", "ListPermissionsResponse", "GET /v1/permissions",
       bypass},
      {"RBACService", "UpdatePermission", "UpdatePermissionRequest", "UpdatePermissionResponse",
       "POST /v1/permissions/{id} body *", "internal_only deprecated"},
      {"RBACService", "DeletePermission", "DeletePermissionRequest", "Empty",
       "DELETE /v1/permissions/{id}", "internal_only deprecated"},
      {"RBACService", "ListAvailablePermissions", "Empty", "ListAvailablePermissionsResponse",
       "GET /v1/roles/permissions", bypass},
      {"RBACService", "CreateRole", "CreateRoleRequest", "CreateRoleResponse",
       "POST " + org + "/roles body *", bypass},
      {"RBACService", "ListRoles", "ListRolesRequest", "ListRolesResponse", "GET " + org + "/roles",
       bypass},
      {"RBACService", "GetRole", "GetRoleRequest", "GetRoleResponse", "GET /v2/roles/{id}", bypass},
      {"RBACService", "GetRoleByName", "GetRoleByNameRequest", "GetRoleByNameResponse",
       "GET " + org + "/roles/{name}", bypass},
      {"RBACService", "UpdateRole", "UpdateRoleRequest", "UpdateRoleResponse",
       "POST " + org + "/roles/{name} body *", bypass},
      {"RBACService", "UpdateRoleV2", "UpdateRoleRequest", "UpdateRoleResponse",
       "PUT /v2/roles/{id} body *", bypass},
      {"RBACService", "DeleteRole", "DeleteRoleRequest", "Empty", "DELETE " + org + "/roles/{name}",
       bypass},
      {"RBACService", "DeleteRoleV2", "DeleteRoleRequest", "Empty", "DELETE /v2/roles/{id}",
       bypass},
      {"RBACService", "CreateAuthorization", "CreateAuthorizationRequest",
       "CreateAuthorizationResponse", "POST " + org + "/authorizations body *", bypass},
      {"RBACService", "ListAuthorizations", "ListAuthorizationsRequest",
       "ListAuthorizationsResponse", "GET " + org + "/authorizations", bypass},
      {"RBACService", "GetAuthorizationById", "GetAuthorizationByIdRequest",
       "GetAuthorizationByIdResponse", "GET " + org + "/authorizations/{id}", bypass},
      {"RBACService", "GetAuthorizationRolesByUserId", "GetAuthorizationRolesByUserIdRequest",
       "GetAuthorizationRolesByUserIdResponse", "GET " + org + "/users/{user_id}/roles", bypass},
      {"RBACService", "GetAuthorizedSubOrgsByUserId", "GetAuthorizedSubOrgsByUserIdRequest",
       "GetAuthorizedSubOrgsByUserIdResponse", "GET " + org + "/users/{user_id}/suborgs",
       "rbac READ ORGANIZATION"},
      {"RBACService", "UpdateAuthorization", "UpdateAuthorizationRequest",
       "UpdateAuthorizationResponse", "POST " + org + "/authorizations/{id} body *", bypass},
      {"RBACService", "UpdateAuthorizations", "UpdateAuthorizationsRequest",
       "UpdateAuthorizationsResponse", "PUT " + org + "/authorizations body *",
       "rbac UPDATE AUTHORIZATION"},
      {"RBACService", "DeleteAuthorization", "DeleteAuthorizationRequest", "Empty",
       "DELETE " + org + "/authorizations/{id}", bypass},
      {"RBACService", "DeleteAuthorizations", "DeleteAuthorizationsRequest", "Empty",
       "DELETE " + org + "/authorizations", "rbac DELETE AUTHORIZATION"},
      {"RBACService", "IsAuthorized", "IsAuthorizedRequest", "IsAuthorizedResponse",
       "PUT " + org + "/authorizations/check body *", bypass},
      {"RBACService", "IsAuthorizedBulk", "IsAuthorizedBulkRequest", "IsAuthorizedBulkResponse",
       "PUT " + org + "/authorizations/checkbulk body *", bypass},
      {"RBACService", "IsOrgAdmin", "IsOrgAdminRequest", "IsOrgAdminResponse",
       "PUT " + org + "/authorizations/checkadmin body *", "rbac READ ROLE"},
      {"RBACService", "Authorized", "AuthorizationRequest", "AuthorizationResponse",
       "POST /v2/authorizations/check body *", bypass},
      {"RBACService", "GetZRQUserPermissions", "GetZRQUserPermissionsRequest",
       "GetZRQUserPermissionsResponse", "GET /v1/authorizations/zrq-user-permissions", bypass},
      {"RBACService", "InternalIsAuthorized", "InternalIsAuthorizedRequest",
       "InternalIsAuthorizedResponse", "", internal},
      {"RBACService", "CheckAuthorizedPermissions", "CheckRolesRequest", "CheckRolesResponse", "",
       internal},
      {"RBACService", "InternalCreateAuthorization", "InternalCreateAuthorizationRequest",
       "CreateAuthorizationResponse", "", internal},
      {"RBACService", "InternalGetAuthorizationsByUserId",
       "InternalGetAuthorizationsByUserIdRequest", "ListAuthorizationsResponse", "", internal},
      {"RBACService", "GetContextUserId", "Empty", "GetContextUserIdResponse", "", bypass},
      {"RecentOrganizationRecordService", "CreateRecentOrganizationRecord",
       "CreateRecentOrganizationRecordRequest", "CreateRecentOrganizationRecordResponse",
       "POST /v1/recent/organizations body *", internal},
      {"RecentOrganizationRecordService", "GetRecentOrganizationRecord",
       "GetRecentOrganizationRecordRequest", "GetRecentOrganizationRecordResponse",
       "GET /v1/recent/organizations/{userId}", bypass},
      {"SamlService", "GetEmailDomains", "GetEmailDomainsRequest", "GetEmailDomainsResponse",
       "GET " + saml + "/email-domains", "rbac READ AUTHORIZATION"},
      {"SamlService", "GetEmailDomainById", "GetEmailDomainByIdRequest",
       "GetEmailDomainByIdResponse", "GET " + saml + "/email-domains/{id}",
       "rbac READ AUTHORIZATION"},
      {"SamlService", "CreateEmailDomain", "CreateEmailDomainRequest", "CreateEmailDomainResponse",
       "POST " + saml + "/email-domains body *", "rbac CREATE AUTHORIZATION"},
      {"SamlService", "UpdateEmailDomain", "UpdateEmailDomainRequest", "UpdateEmailDomainResponse",
       "POST " + saml + "/email-domains/{id} body *", "rbac UPDATE AUTHORIZATION"},
      {"SamlService", "DeleteEmailDomain", "DeleteEmailDomainRequest", "Empty",
       "DELETE " + saml + "/email-domains/{id}", "rbac DELETE AUTHORIZATION"},
      {"SamlService", "VerifyEmailDomain", "VerifyEmailDomainRequest", "VerifyEmailDomainResponse",
       "POST " + saml + "/domain-verification body *", "rbac UPDATE AUTHORIZATION"},
      {"SamlService", "CheckEmailDomainAvailability", "CheckEmailDomainAvailabilityRequest",
       "CheckEmailDomainAvailabilityResponse", "GET /v1/saml/email-domains/availability", bypass},
      {"SamlService", "DomainRedirection", "DomainRedirectionRequest", "DomainRedirectionResponse",
       "GET /saml/domain-redirection/domain-name", bypass},
      {"SamlService", "GetConnections", "GetConnectionsRequest", "GetConnectionsResponse",
       "GET " + saml + "/connections", "rbac READ AUTHORIZATION"},
      {"SamlService", "GetConnectionById", "GetConnectionByIdRequest", "GetConnectionByIdResponse",
       "GET " + saml + "/connections/{id}", "rbac READ AUTHORIZATION"},
      {"SamlService", "CreateConnection", "CreateConnectionRequest", "CreateConnectionResponse",
       "POST " + saml + "/connections body *", "rbac CREATE AUTHORIZATION"},
      {"SamlService", "UpdateConnection", "UpdateConnectionRequest", "UpdateConnectionResponse",
       "POST " + saml + "/connections/{id} body *", "rbac UPDATE AUTHORIZATION"},
      {"SamlService", "DeleteConnection", "DeleteConnectionRequest", "Empty",
       "DELETE " + saml + "/connections/{id}", "rbac DELETE AUTHORIZATION"},
      {"SamlService", "SyncConnections", "SyncConnectionsRequest", "SyncConnectionsResponse",
       "POST /v1/utils/connection-synchronization body *", bypass},
      {"SamlService", "GetSamlMetadataXML", "GetSamlMetadataXMLRequest",
       "GetSamlMetadataXMLResponse", "", bypass},
      {"TeamsService", "GetTeams", "GetTeamsRequest", "GetTeamsResponse", "GET " + org + "/teams",
       "bypass_rbac classic_public"},
      {"TeamsService", "GetTeamById", "GetTeamByIdRequest", "GetTeamByIdResponse",
       "GET " + org + "/teams/{id}", "rbac READ TEAM"},
      {"TeamsService", "CreateTeam", "CreateTeamRequest", "CreateTeamResponse",
       "POST " + org + "/teams body *", "rbac CREATE TEAM"},
      {"TeamsService", "UpdateTeam", "UpdateTeamRequest", "UpdateTeamResponse",
       "POST " + org + "/teams/{id} body *", "rbac UPDATE TEAM"},
      {"TeamsService", "DeleteTeam", "DeleteTeamRequest", "Empty", "DELETE " + org + "/teams/{id}",
       "rbac DELETE TEAM"},
      {"TeamsService", "CheckTeamNameUniqueness", "NameAvailibilityRequest",
       "NameAvailibilityResponse", "GET /v1/organizations/{id}/teams/name/{name}/availability",
       "rbac READ TEAM"},
      {"InvitesService", "ProcessAllPendingInvites", "ProcessPendingInvitesRequest", "Empty",
       "POST /v1/invites/utils/process_pending_invites body *", internal},
      {"InvitesService", "ProcessSinglePendingInvite", "ProcessSinglePendingInviteRequest", "Empty",
       "POST /v2/invites/utils/process_single_pending_invite body *", internal},
      {"InvitesService", "GetInvites", "GetInvitesRequest", "GetInvitesResponse",
       "GET " + org + "/teams/{team_id}/invites", "rbac READ USER_INVITE"},
      {"InvitesService", "GetOrgInvites", "GetInvitesRequest", "GetInvitesResponse",
       "GET " + org + "/invites", "rbac READ USER_INVITE"},
      {"InvitesService", "CreateInvite", "CreateInvitesRequest", "CreateInvitesResponse",
       "POST " + org + "/teams/{team_id}/invites body *", "rbac CREATE USER_INVITE"},
      {"InvitesService", "CreateInviteV2", "CreateInvitesRequestV2", "CreateInvitesResponse",
       "POST " + org + "/teams/invites body *", "rbac CREATE USER_INVITE"},
      {"InvitesService", "CreateInviteV3", "CreateInvitesRequestV3", "CreateInvitesV3Response",
       "POST " + org_v3 + "/invite body *", "rbac CREATE USER_INVITE classic_public"},
      {"InvitesService", "DeleteInvite", "DeleteInviteRequest", "Empty",
       "DELETE " + org + "/teams/{team_id}/invites/{id}", "rbac DELETE USER_INVITE"},
      {"InternalInvitesService", "GetInvites", "GetInternalInvitesRequest", "GetInvitesResponse",
       "", internal},
      {"InternalInvitesService", "CreateInvite", "CreateInvitesRequest", "CreateInvitesResponse",
       "", internal},
      {"InternalInvitesService", "DeleteInvite", "DeleteInviteRequest", "Empty", "", internal},
      {"TokenExchangeService", "TektonTokenExchange", "TokenExchangeRequest",
       "TokenExchangeResponse",
       "POST /token-exchange/cluster-service-access-token body *; "
       "POST /token-exchange/tekton body *",
       bypass},
      {"TokenExchangeService", "CreateCustomerBuildAccessToken",
       "CreateCustomerBuildAccessTokenRequest", "CreateCustomerBuildAccessTokenResponse",
       "POST /token-exchange/customer-build-access-token body *", bypass},
      {"TokenExchangeService", "CreateAutomationIDToken", "CreateAutomationIDTokenRequest",
       "CreateAutomationIDTokenResponse", "", bypass},
      {"TokenExchangeService", "CreateWorkflowFetchToken", "CreateWorkflowFetchTokenRequest",
       "CreateWorkflowFetchTokenResponse", "", internal},
      {"TokenExchangeService", "GetOidcIdToken", "OidcIdTokenRequest", "OidcIdTokenResponse",
       "POST /token-exchange/oidc-id-token/audience/{audience}; "
       "POST /token-exchange/oidc-id-token body *",
       bypass},
      {"TokenExchangeService", "ExternalOIDCTokenExchange", "ExternalOIDCTokenExchangeRequest",
       "TokenExchangeResponse", "POST /token-exchange/external-oidc-id-token body *", bypass},
      {"TokenExchangeService", "ExternalAccessTokenExchangeChallenge",
       "TokenExchangeChallengeRequest", "TokenExchangeChallengeResponse",
       "POST /token-exchange/external-access-token-exchange/challenge body *", bypass},
      {"TokenExchangeService", "ExternalAccessTokenExchangeChallengeVerify",
       "TokenExchangeChallengeVerifyRequest", "TokenExchangeResponse",
       "POST /token-exchange/external-access-token-exchange/challenge-verify body *", bypass},
      {"TokenExchangeService", "UpdateOIDCSubClaims", "UpdateOIDCSubClaimsRequest",
       "UpdateOIDCSubClaimsResponse", "PUT " + sub_claims + " body *", "rbac UPDATE AUTHORIZATION"},
      {"TokenExchangeService", "GetOIDCSubClaims", "GetOIDCSubClaimsRequest",
       "GetOIDCSubClaimsResponse", "GET " + sub_claims, "rbac READ AUTHORIZATION"},
      {"TokenExchangeService", "InternalUpdateOIDCSubClaims", "UpdateOIDCSubClaimsRequest",
       "UpdateOIDCSubClaimsResponse", "", internal},
      {"UserService", "GetUsers", "GetUsersRequest", "GetUsersResponse",
       "GET /v1/users; GET /v3/users", bypass},
      {"UserService", "GetUsersByIds", "GetUsersByIdsRequest", "GetUsersByIdsResponse", "", bypass},
      {"UserService", "GetUsersByIdsV3", "GetUsersByIdsRequest", "GetUsersByIdsResponse",
       "POST /v3/users-by-ids body *", bypass},
      {"UserService", "GetUserById", "GetUserByIdRequest", "GetUserByIdResponse",
       "GET /v1/users/{id}; GET /v3/users/{id}", bypass},
      {"UserService", "CreateUser", "CreateUserRequest", "CreateUserResponse",
       "POST /v1/users body *", bypass},
      {"UserService", "UpdateUser", "UpdateUserRequest", "UpdateUserResponse",
       "POST /v1/users/{id} body *", bypass},
      {"UserService", "DeleteUser", "DeleteUserRequest", "Empty", "DELETE /v1/users/{id}", bypass},
      {"UserService", "UpdateUsersAsInternal", "UpdateUserInternalRequest",
       "UpdateUserInternalResponse", "PUT /v1/users/mark/internal body *", bypass},
      {"UserService", "UpdateAssociatedEmails", "UpdateAssociatedEmailsRequest",
       "UpdateAssociatedEmailsResponse", "", internal},
      {"UserService", "GetUserByIdTemp", "GetUserByIdRequest", "GetUserByIdResponse", "", bypass},
      {"UserService", "GetUserByEmail", "GetUserByEmailRequest", "GetUserByEmailResponse", "",
       internal},
      {"UserService", "GetUsersByPermission", "GetUsersByPermissionRequest", "GetUsersResponse", "",
       bypass},
      {"EmailAssociationService", "LinkEmail", "EmailAssociationRequest",
       "EmailAssociationResponse", "POST /v1/users/{id}/email-associations/add body *", internal},
      {"EmailAssociationService", "UnlinkEmail", "EmailAssociationRequest", "Empty",
       "DELETE /v1/users/{id}/email-associations/remove/{email}", internal},
      {"InternalEmailLinkService", "GetVerificationCodeForEmail", "GetVerificationCodeRequest",
       "GetVerificationCodeResponse", "", internal},
      {"InternalEmailLinkService", "CreateVerificationCodeForEmail",
       "CreateVerificationCodeRequest", "CreateVerificationCodeResponse", "", internal},
      {"InternalEmailLinkService", "RemoveVerificationCodeForEmail",
       "RemoveVerificationCodeRequest", "RemoveVerificationCodeResponse", "", internal},
  };
  std::vector<MethodRow> got;
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    for (int s = 0; s < f->service_count(); ++s) {
      // The size counts whatever is set, extensions and unknown options included, so 0 means that
      // the service carries no option at all. Access options therefore live on the methods alone,
      // where the table shows them, and an option put on a service fails here with the service's
      // name.
      EXPECT_EQ(f->service(s)->options().ByteSizeLong(), 0u) << f->service(s)->full_name();
    }
    // Each row is moved into the list, so the helper's result is spent after the loop and must not
    // be read again.
    for (MethodRow& row : testsupport::MethodRows(f)) got.push_back(std::move(row));
  }
  // got holds a row for each method found, not just for those expected, so a method added to a
  // schema shows up here as a row the table lacks until its bindings and access options are
  // written down.
  testsupport::ExpectRows(got, want);
}

// The OpenAPI operations of these schemas: tag, summary, the start of the
// description and the operation id where there is one; no responses.
TEST(IdentitySchema, OpenApiOperations) {
  // description_start is compared as a prefix and may leave off the rest of a longer text, while
  // the summary has to match in full. The tag is a single text because an operation is expected to
  // have just one. An operation id need not follow the method's name: GetOrganizations has
  // listOrganizations.
  struct Want {
    std::string method;
    std::string tag;
    std::string summary;
    std::string description_start;
    std::string operation_id;
  };
  // These six methods are the same six whose rows in the method table carry classic_public, so the
  // two tables are worth reading together when either changes. RemoveUsersFromTeamV3 is the entry
  // most easily misread: its name speaks of a team, but its texts speak of the whole organization,
  // and so does its path, which ends in /user/{user_id} and names no team.
  const std::vector<Want> want = {
      {"api.auth.VarnTokensService.CreateVarnRunnerToken", "Varn runners",
       "Create a varn runner registration token",
       "Creates a short-lived token that authorizes registering a new varn runner", ""},
      {"api.auth.MembershipsService.RemoveUsersFromTeamV3", "Users",
       "Remove a user from an organization", "Removes the user from all teams of the organization",
       ""},
      {"api.auth.OrganizationsService.GetOrganizations", "Organizations", "List organizations",
       "Returns a list of organizations accessible to the authenticated user.",
       "listOrganizations"},
      {"api.auth.OrganizationsService.GetOrganizationByName", "Organizations",
       "Get organization by name",
       "Returns the top-level organization whose name exactly matches the provided value.",
       "getOrganizationByName"},
      {"api.auth.TeamsService.GetTeams", "Teams", "List teams in an organization",
       "Lists the teams of the given organization", ""},
      {"api.auth.InvitesService.CreateInviteV3", "Users",
       "Create invites for users to join an organization",
       "Invites one or more people to the organization and its selected teams", ""},
  };
  // Identifies the operation option that the OpenAPI plugin's annotations add to a method's
  // options. The same identifier serves the search for documented methods and, further down, the
  // reading of their values.
  const auto& ext = grpc::gateway::protoc_gen_openapiv2::options::openapiv2_operation;
  std::vector<std::string> with;
  for (const char* path : kFiles) {
    const FileDescriptor* f = testsupport::SchemaFile(path);
    ASSERT_NE(f, nullptr);
    for (int s = 0; s < f->service_count(); ++s) {
      for (int m = 0; m < f->service(s)->method_count(); ++m) {
        const auto* method = f->service(s)->method(m);
        // HasExtension is the test for presence: GetExtension would return a default, empty
        // operation for a method without the option and so hide that it is missing. The walk asks
        // each method of the listed schemas, so a documented method without an entry in the table
        // is found too.
        if (method->options().HasExtension(ext)) with.push_back(method->full_name());
      }
    }
  }
  // The expected names are drawn from the table, so there is one list to keep and not two.
  std::vector<std::string> want_methods;
  for (const Want& w : want) want_methods.push_back(w.method);
  // Compares the names first, and as an assertion: if the set or the order is wrong, the test ends
  // with the two lists printed rather than with a failure for each text of each method. The order
  // is that of the walk, so the varn runner entry comes first, the organizations before the teams,
  // and the invites last.
  ASSERT_EQ(with, want_methods);
  for (const Want& w : want) {
    const auto* method =
        google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(w.method);
    // The table holds full names, with package and service, as the pool's lookup needs them. The
    // options below are read through this pointer, so a null has to end the test here.
    ASSERT_NE(method, nullptr) << w.method;
    const auto& op = method->options().GetExtension(ext);
    // The repeated field is copied into a vector so that the whole list is compared: a second tag
    // fails, not just a wrong first one.
    EXPECT_EQ(std::vector<std::string>(op.tags().begin(), op.tags().end()),
              std::vector<std::string>{w.tag})
        << w.method;
    EXPECT_EQ(op.summary(), w.summary) << w.method;
    // An absent description reads as an empty text and fails, since none of the expected starts is
    // a prefix of it. EXPECT_TRUE does not print the description, so a failure shows the method's
    // name and the text has to be looked up in the schema.
    EXPECT_TRUE(op.description().starts_with(w.description_start)) << w.method;
    EXPECT_EQ(op.operation_id(), w.operation_id) << w.method;
    // An entry under responses would be documentation the table has no column for, so it fails
    // here; to allow one, give the table a field for it first.
    EXPECT_EQ(op.responses_size(), 0) << w.method;
  }
}

}  // namespace
