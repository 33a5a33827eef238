// Start-up rows of the identity package that the golden rows do not show:
// compiled programs of sample templates, the arrays of a filter of three
// names, and which patterns a request path matches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema/startup/startup.h"
#include "schema/startup/store_testing.h"

namespace schema::startup {
namespace {

using ::testing::ElementsAre;
using testing::Started;

TEST(IdentityStartup, CompiledPrograms) {
  const Route* stripe = Started().FindRoute("/api.auth.BillingService/AddPaymentMethod");
  ASSERT_NE(stripe, nullptr);
  EXPECT_THAT(stripe->pattern.Input().pool,
              ElementsAre("v1", "organizations", "organization_id", "accounts", "account_id",
                          "payment", "stripe"));
  EXPECT_THAT(stripe->pattern.Input().ops,
              ElementsAre(2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5, 2, 6));
  EXPECT_THAT(stripe->pattern.Variables(), ElementsAre("organization_id", "account_id"));

  // A leading dot and a file extension belong to the literal words.
  const Route* issuers = Started().FindRoute("/api.auth.IssuersService/TrustedIssuers");
  ASSERT_NE(issuers, nullptr);
  EXPECT_THAT(issuers->pattern.Input().pool,
              ElementsAre(".tollmarsh", "authentication-configuration.json"));
  EXPECT_THAT(issuers->pattern.Input().ops, ElementsAre(2, 0, 2, 1));
  EXPECT_EQ(issuers->pattern.Verb(), "");

  // The literal "name" and the variable name share one pool entry.
  const Route* name = Started().FindRoute("/api.auth.TeamsService/CheckTeamNameUniqueness");
  ASSERT_NE(name, nullptr);
  EXPECT_THAT(name->pattern.Input().pool,
              ElementsAre("v1", "organizations", "id", "teams", "name", "availability"));
  EXPECT_THAT(name->pattern.Input().ops,
              ElementsAre(2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 2, 4, 1, 0, 4, 1, 5, 4, 2, 5));
  EXPECT_THAT(name->pattern.Variables(), ElementsAre("id", "name"));

  // Literal words only, the last of them the neighbour's variable name.
  const Route* by_name =
      Started().FindRoute("/api.auth.OrganizationsService/GetOrganizationByName");
  ASSERT_NE(by_name, nullptr);
  EXPECT_THAT(by_name->pattern.Input().pool, ElementsAre("v1", "organizations", "name"));
  EXPECT_THAT(by_name->pattern.Input().ops, ElementsAre(2, 0, 2, 1, 2, 2));
  EXPECT_TRUE(by_name->pattern.Variables().empty());

  // Two variables between literals: 5 literals and 2 variables, 22 numbers.
  const Route* suborgs = Started().FindRoute("/api.auth.RBACService/GetAuthorizedSubOrgsByUserId");
  ASSERT_NE(suborgs, nullptr);
  EXPECT_THAT(suborgs->pattern.Input().pool,
              ElementsAre("v1", "organizations", "organization_id", "users", "user_id", "suborgs"));
  EXPECT_THAT(suborgs->pattern.Input().ops,
              ElementsAre(2, 0, 2, 1, 1, 0, 4, 1, 5, 2, 2, 3, 1, 0, 4, 1, 5, 4, 2, 5));
}

TEST(IdentityStartup, FilterOfTheBodyFieldAndTwoVariables) {
  const Filter* f = Started().FindFilter("/api.auth.BillingService/AddPaymentMethod");
  ASSERT_NE(f, nullptr);
  EXPECT_THAT(f->filter.Fields(), ElementsAre("body", "organization_id", "account_id"));
  EXPECT_THAT(f->filter.Base(), ElementsAre(1, 1, 2, 3, 0, 0, 0));
  EXPECT_THAT(f->filter.Check(), ElementsAre(0, 1, 1, 1, 2, 3, 4));
  for (const char* skipped : {"body", "body.redirect_url", "organization_id", "account_id"}) {
    EXPECT_TRUE(f->filter.Skips(skipped)) << skipped;
  }
  EXPECT_FALSE(f->filter.Skips("upgrade"));
  // A binding whose path fills the request, or whose body is the whole
  // request, has none.
  for (const char* method :
       {"/api.auth.VarnTokensService/CreateVarnRunnerToken",
        "/api.auth.ApiTokenService/GetAPIToken", "/api.auth.TokenExchangeService/GetOidcIdToken"}) {
    EXPECT_EQ(Started().FindFilter(method), nullptr) << method;
  }
  EXPECT_EQ(Started().FindFilter("/api.auth.TokenExchangeService/GetOidcIdToken", 1), nullptr);
}

// The arrays of the empty set and of two names, written out.
TEST(IdentityStartup, FiltersOfUsersTeamsAndMemberships) {
  struct Case {
    const char* method;
    size_t binding;
    std::vector<std::string> fields;
    std::vector<int> base, check;
  };
  const Case cases[] = {
      // A path without variables gives the empty set, on both bindings.
      {"/api.auth.UserService/GetUsers", 0, {}, {}, {}},
      {"/api.auth.UserService/GetUsers", 1, {}, {}, {}},
      {"/api.auth.EmailAssociationService/UnlinkEmail",
       0,
       {"id", "email"},
       {1, 1, 2, 0, 0},
       {0, 1, 1, 2, 3}},
      {"/api.auth.MembershipsService/GetMembershipsV3",
       0,
       {"organization_id", "team_id"},
       {1, 1, 2, 0, 0},
       {0, 1, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    const Filter* f = Started().FindFilter(c.method, c.binding);
    ASSERT_NE(f, nullptr) << c.method << "#" << c.binding;
    EXPECT_EQ(f->filter.Fields(), c.fields) << c.method << "#" << c.binding;
    EXPECT_EQ(f->filter.Base(), c.base) << c.method << "#" << c.binding;
    EXPECT_EQ(f->filter.Check(), c.check) << c.method << "#" << c.binding;
  }
  const Filter* unlink = Started().FindFilter("/api.auth.EmailAssociationService/UnlinkEmail");
  ASSERT_NE(unlink, nullptr);
  EXPECT_TRUE(unlink->filter.Skips("email"));
  EXPECT_FALSE(unlink->filter.Skips("verificationCode"));
  EXPECT_FALSE(unlink->filter.Skips("organization_id"));
}

TEST(IdentityStartup, APathMatchesItsPatterns) {
  const testing::PathCase cases[] = {
      {"/v1/api-tokens/t1",
       {"ApiTokenService/GetAPIToken#0", "ApiTokenService/DeleteAPIToken#0"},
       {{"id", "t1"}}},
      {"/v1/api-tokens",
       {"ApiTokenService/CreateAPIToken#0", "ApiTokenService/ListAPIToken#0"},
       {}},
      // One template, three methods told apart by the HTTP method alone.
      {"/v1/organizations/o1/flag/malicious",
       {"MaliciousFlagService/FlagMalicious#0", "MaliciousFlagService/ClearMalicious#0",
        "MaliciousFlagService/GetMalicious#0"},
       {{"organization_id", "o1"}}},
      {"/v1/organizations/o1/accounts/a1/payment/stripe/portal_session",
       {"BillingService/CreateStripePortalSession#0"},
       {{"organization_id", "o1"}, {"account_id", "a1"}}},
      {"/token-exchange/oidc-id-token/audience/sts",
       {"TokenExchangeService/GetOidcIdToken#0"},
       {{"audience", "sts"}}},
      {"/token-exchange/oidc-id-token", {"TokenExchangeService/GetOidcIdToken#1"}, {}},
      {"/token-exchange/tekton", {"TokenExchangeService/TektonTokenExchange#1"}, {}},
      {"/.well-known/jwks.json", {"IssuersService/AutomationTokenJWKS#0"}, {}},
      {"/v1/recent/organizations/u1",
       {"RecentOrganizationRecordService/GetRecentOrganizationRecord#0"},
       {{"userId", "u1"}}},
      {"/v1/organizations/o1/varn/runner-token",
       {"VarnTokensService/CreateVarnRunnerToken#0"},
       {{"organization_id", "o1"}}},
      // Reading and initialising entitlements share a template.
      {"/v1/organizations/o1/entitlements",
       {"EntitlementsService/GetAllEntitlementsForOrganization#0",
        "EntitlementsService/InitVpcAccount#0"},
       {{"organization_id", "o1"}}},
      {"/v1/organizations/o1/teams/t1/entitlements/e1",
       {"EntitlementsService/RemoveEntitlementFromTeam#0"},
       {{"organization_id", "o1"}, {"team_id", "t1"}, {"id", "e1"}}},
      // Both bindings of a dashboard, the GET and the POST.
      {"/v1/organizations/o1/accounts/provider/dashboards/usage",
       {"AccountsService/GetAccountUsageDashboardByProvider#0",
        "AccountsService/GetAccountUsageDashboardByProvider#1"},
       {{"organization_id", "o1"}}},
      {"/v1/organizations/o1/accounts/a1",
       {"AccountsService/UnlinkOrganizationFromAccount#0"},
       {{"organization_id", "o1"}, {"account_id", "a1"}}},
      {"/v1/default-plans/p1",
       {"DefaultPlansService/GetDefaultPlan#0", "DefaultPlansService/UpdateDefaultPlan#0",
        "DefaultPlansService/DeleteDefaultPlan#0"},
       {{"plan_id", "p1"}}},
      {"/v1/resources/o1/consumed/minutes",
       {"MeteringService/GetUsage#0"},
       {{"organization_id", "o1"}, {"resource_type", "minutes"}}},
      {"/v1/organizations/o1/metronome/users/u1",
       {"MeteringService/SendUserMetronome#0"},
       {{"organization_id", "o1"}, {"user_id", "u1"}}},
      {"/v1/organizations/o1/varn/runner-token", {}, {}, "issue"},
      {"/v1/users/u1",
       {"UserService/GetUserById#0", "UserService/UpdateUser#0", "UserService/DeleteUser#0"},
       {{"id", "u1"}}},
      {"/v3/users/u1", {"UserService/GetUserById#1"}, {{"id", "u1"}}},
      {"/v1/users/u1/email-associations/remove/a@b.c",
       {"EmailAssociationService/UnlinkEmail#0"},
       {{"id", "u1"}, {"email", "a@b.c"}}},
      {"/v1/organizations/o1/teams/name/devs/availability",
       {"TeamsService/CheckTeamNameUniqueness#0"},
       {{"id", "o1"}, {"name", "devs"}}},
      {"/v1/memberships/teams-for-user/o1/u1",
       {"MembershipsService/GetTeamsForUserByOrgId#0"},
       {{"org_id", "o1"}, {"user_id", "u1"}}},
      {"/saml/domain-redirection/domain-name", {"SamlService/DomainRedirection#0"}, {}},
      {"/v1/api-tokens/t1/extra", {}, {}},
      // The name lookup's path also fits the id templates, with the id "name".
      {"/v1/organizations/name",
       {"OrganizationsService/GetOrganizationById#0",
        "OrganizationsService/GetOrganizationByName#0", "OrganizationsService/UpdateOrganization#0",
        "OrganizationsService/DeleteOrganization#0"},
       {{"id", "name"}}},
      {"/v1/organizations",
       {"OrganizationsService/GetOrganizations#0", "OrganizationsService/CreateOrganization#0"},
       {}},
      {"/v1/organizations/domains/b.c/availability",
       {"OrganizationsService/CheckOrganizationDomainUniqueness#0"},
       {{"domain", "b.c"}}},
      // The grant collection and item, and a check that fits the item too.
      {"/v1/organizations/o1/authorizations",
       {"RBACService/CreateAuthorization#0", "RBACService/ListAuthorizations#0",
        "RBACService/UpdateAuthorizations#0", "RBACService/DeleteAuthorizations#0"},
       {{"organization_id", "o1"}}},
      {"/v1/organizations/o1/authorizations/check",
       {"RBACService/GetAuthorizationById#0", "RBACService/UpdateAuthorization#0",
        "RBACService/DeleteAuthorization#0", "RBACService/IsAuthorized#0"},
       {{"organization_id", "o1"}, {"id", "check"}}},
      {"/v1/organizations/o1/roles/admin",
       {"RBACService/GetRoleByName#0", "RBACService/UpdateRole#0", "RBACService/DeleteRole#0"},
       {{"organization_id", "o1"}, {"name", "admin"}}},
      {"/v2/roles/r1",
       {"RBACService/GetRole#0", "RBACService/UpdateRoleV2#0", "RBACService/DeleteRoleV2#0"},
       {{"id", "r1"}}},
      // An empty segment still fills its variable.
      {"/v1/organizations//users/u1/suborgs",
       {"RBACService/GetAuthorizedSubOrgsByUserId#0"},
       {{"organization_id", ""}, {"user_id", "u1"}}},
  };
  const PackageTables* auth = Started().Package("api.auth");
  ASSERT_NE(auth, nullptr);
  testing::ExpectMatching(auth->files, cases);
}

TEST(IdentityStartup, PermissionLookups) {
  const MethodPermissionTable* billing = Started().FindPermissionTable("api.auth.BillingService");
  ASSERT_NE(billing, nullptr);
  const auto* add = billing->Find("/api.auth.BillingService/AddPaymentMethod");
  const auto* portal = billing->Find("/api.auth.BillingService/CreateStripePortalSession");
  ASSERT_NE(add, nullptr);
  ASSERT_NE(portal, nullptr);
  ASSERT_EQ(add->size(), 1u);
  ASSERT_EQ(portal->size(), 1u);
  EXPECT_EQ((*add)[0].action(), api::auth::permission::UPDATE);
  EXPECT_EQ((*add)[0].type(), api::auth::permission::ACCOUNT);
  EXPECT_EQ(billing->Find("/api.auth.VarnTokensService/CreateVarnRunnerToken"), nullptr);

  // An exempt method's key is present with an empty list.
  const auto* tokens = Started().FindPermissionTable("api.auth.VarnTokensService");
  ASSERT_NE(tokens, nullptr);
  const auto* job = tokens->Find("/api.auth.VarnTokensService/CreateVarnJobToken");
  ASSERT_NE(job, nullptr);
  EXPECT_TRUE(job->empty());
  // The flag service's options stay in its descriptor only.
  EXPECT_EQ(Started().FindPermissionTable("api.auth.MaliciousFlagService"), nullptr);

  // The plan catalogue's tables hold every method, the one without a binding
  // too; the entitlement, account, capacity and metering services have none.
  const auto* access = Started().FindPermissionTable("api.auth.PlanAccessService");
  ASSERT_NE(access, nullptr);
  const auto* check = access->Find("/api.auth.PlanAccessService/CheckPlanAccess");
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->empty());
  EXPECT_EQ(Started().FindRoute("/api.auth.PlanAccessService/CheckPlanAccess"), nullptr);
  // Nor do organizations and access control, whose methods are marked all the same.
  for (const char* service :
       {"api.auth.EntitlementsService", "api.auth.SubscriptionsService", "api.auth.AccountsService",
        "api.auth.EnforcementService", "api.auth.MeteringService", "api.auth.OrganizationsService",
        "api.auth.RBACService"}) {
    EXPECT_EQ(Started().FindPermissionTable(service), nullptr) << service;
  }
}

}  // namespace
}  // namespace schema::startup
